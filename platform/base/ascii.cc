/*
 * Builds the string-level case operations on the header's per-character rules, so bytes outside
 * ASCII pass through and compare only as themselves.
 */
#include "platform/base/ascii.h"

#include <algorithm>

namespace base {

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = ToLower(text[0]);
  return text;
}

std::string ToUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpper(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Passing both ends makes std::equal compare lengths too: "ab" and "abc" differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ToLower(x) == ToLower(y); });
}

bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  // An empty needle matches at i = 0, even in an empty text.
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace base
