#include "back/cmd/captcha-preview/audit.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cmath>

#include "platform/base/ascii.h"

namespace audit {
namespace {

// `text` as one word for /bin/sh.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool onPath(std::string_view program) {
  const char* path = getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    const std::string candidate =
        (dir.empty() ? "." : dir) + "/" + std::string(program);
    if (access(candidate.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Interval Wilson95(std::int64_t solved, std::int64_t tried) {
  constexpr double z = 1.959963984540054;  // the 97.5 % normal quantile
  const double n = static_cast<double>(tried);
  const double p = static_cast<double>(solved) / n;
  const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double half =
      z * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

std::vector<Attacker> Attackers(std::string_view solverCommand) {
  std::vector<Attacker> found;
  if (onPath("tesseract")) {
    found.push_back(
        {"tesseract",
         "tesseract --psm 7 -c tessedit_char_whitelist=0123456789 stdin "
         "stdout <"});
  }
  if (!solverCommand.empty()) {
    found.push_back({"solver-cmd", std::string(solverCommand)});
  }
  return found;
}

std::string Solve(std::string_view command, std::string_view picture) {
  const std::string line =
      std::string(command) + " " + quoted(picture) + " 2>/dev/null";
  FILE* out = popen(line.c_str(), "r");
  if (out == nullptr) return {};
  std::array<char, 256> buffer{};
  const std::size_t n = fread(buffer.data(), 1, buffer.size(), out);
  // Whatever the command prints beyond the bound is left unread; closing
  // the pipe ends it (SIGPIPE) and pclose waits for it.
  pclose(out);
  std::string digits;
  for (std::size_t i = 0; i < n; ++i) {
    if (base::IsDigit(buffer[i])) digits += buffer[i];
  }
  return digits;
}

}  // namespace audit
