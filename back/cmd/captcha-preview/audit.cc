#include "back/cmd/captcha-preview/audit.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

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

constexpr std::size_t frame = captchaengine::AudioRate / 100;  // 10 ms
constexpr std::size_t gapFrames = 8;                           // 80 ms
constexpr std::size_t points = 16;

// Band energies of a frame, found with the Goertzel filter: a coarse
// spectrum, enough to tell the digits' vowels and fricatives apart.
constexpr std::array<double, 8> bands = {300,  600,  1000, 1500,
                                         2200, 3000, 4000, 5500};

struct frames {
  std::vector<double> loudness;  // root mean square per frame
  std::vector<std::array<double, bands.size()>> spectrum;  // log band energy
};

double bandEnergy(std::span<const float> x, double hertz) {
  const double w = 2 * M_PI * hertz / captchaengine::AudioRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (const float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

frames framesOf(std::span<const float> samples) {
  frames f;
  for (std::size_t at = 0; at + frame <= samples.size(); at += frame) {
    const auto x = samples.subspan(at, frame);
    double energy = 0;
    for (const float v : x) energy += v * v;
    f.loudness.push_back(std::sqrt(energy / frame));
    std::array<double, bands.size()> e{};
    double total = 1e-9;
    for (std::size_t b = 0; b < bands.size(); ++b) {
      e[b] = bandEnergy(x, bands[b]);
      total += e[b];
    }
    for (double& v : e) v = v / total;  // the balance, not the level
    f.spectrum.push_back(e);
  }
  return f;
}

// Frames [from, to) resampled to `points` frames: each one's loudness,
// scaled to the piece's peak, and band balance.
std::vector<double> shapeOf(const frames& f, std::size_t from, std::size_t to) {
  std::vector<double> shape;
  double peak = 1e-9;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, f.loudness[i]);
  for (std::size_t p = 0; p < points; ++p) {
    const std::size_t i = from + (to - from) * p / points;
    shape.push_back(f.loudness[i] / peak);
    for (const double v : f.spectrum[i]) shape.push_back(12 * v);
  }
  return shape;
}

// The loud runs of `f`: [from, to) frame ranges.
std::vector<std::pair<std::size_t, std::size_t>> piecesOf(const frames& f) {
  double peak = 0;
  for (const double l : f.loudness) peak = std::max(peak, l);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t quiet = gapFrames;
  for (std::size_t i = 0; i < f.loudness.size(); ++i) {
    if (f.loudness[i] < peak / 10) {
      ++quiet;
      continue;
    }
    if (quiet >= gapFrames || pieces.empty()) {
      pieces.push_back({i, i + 1});
    } else {
      pieces.back().second = i + 1;
    }
    quiet = 0;
  }
  return pieces;
}

double distance(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
  return d;
}

}  // namespace

std::string HearDigits(const captchaengine::DigitVoice& voice,
                       std::span<const std::uint8_t> wav, std::size_t length) {
  if (wav.size() <= 44) return {};
  std::vector<float> samples;
  for (const std::uint8_t b : wav.subspan(44)) {
    samples.push_back((static_cast<float>(b) - 128) / 128);
  }
  const frames heard = framesOf(samples);
  const auto pieces = piecesOf(heard);
  if (pieces.size() != length) return {};
  std::array<std::vector<double>, 10> clips;
  for (std::size_t d = 0; d < 10; ++d) {
    // Cut as the sound is, so that a quiet onset counts alike on both sides.
    const frames f = framesOf(voice.Clips[d]);
    const auto loud = piecesOf(f);
    if (loud.empty()) return {};
    clips[d] = shapeOf(f, loud.front().first, loud.back().second);
  }
  std::string digits;
  for (const auto& [from, to] : pieces) {
    const std::vector<double> shape = shapeOf(heard, from, to);
    std::size_t best = 0;
    for (std::size_t d = 1; d < 10; ++d) {
      if (distance(shape, clips[d]) < distance(shape, clips[best])) best = d;
    }
    digits += static_cast<char>('0' + best);
  }
  return digits;
}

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
