/*
 * Turns a list file into trimmed entries in two steps: the whole text is gathered under a size
 * bound, then cut at line feeds. A failed open, a failed read or an oversize file returns its
 * error before the cutting starts, so a caller gets the full list or none.
 */
#include "back/pkg/guard/list_file.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace guard {
namespace {

std::string_view trimmed(std::string_view line) {
  // '\r' counts as a blank, so files with CRLF line ends give the same entries.
  const std::size_t first = line.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const std::size_t last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

// The whole file, refused once it passes MaxListBytes.
base::Result<std::string> readBounded(os::FileSystem& files,
                                      const std::string& path) {
  auto reader = files.Open(path);
  if (!reader) return std::move(reader).error();
  std::string text;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  while (true) {
    auto n = (*reader)->Read(buffer);
    if (!n) return std::move(n).error();
    if (*n == 0) return text;
    // Checked before the append, so `text` never grows past the bound; a file of exactly
    // MaxListBytes is accepted.
    if (text.size() + *n > MaxListBytes) {
      return base::Fail(path + ": larger than " + std::to_string(MaxListBytes) +
                        " bytes");
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

}  // namespace

base::Result<std::vector<std::string>> ReadList(os::FileSystem& files,
                                                const std::string& path) {
  auto text = readBounded(files, path);
  if (!text) return std::move(text).error();
  std::vector<std::string> entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // Without a further line feed, `lf` is npos and substr takes all that is left, so an
    // unterminated last line still counts.
    const std::string_view entry = trimmed(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // Tested after the trimming, so an indented '#' also starts a comment; a '#' later in the line
    // stays part of the entry.
    if (!entry.empty() && entry.front() != '#') entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace guard
