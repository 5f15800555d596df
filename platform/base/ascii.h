// ASCII character rules shared by the parsers and encoders: digits,
// hexadecimal digits and case. Bytes outside ASCII are never letters here,
// whatever the C locale says.
#pragma once

#include <string>
#include <string_view>

namespace base {

// True for '0' to '9'.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True for 'A' to 'Z' and 'a' to 'z'.
constexpr bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True for an ASCII letter or digit.
constexpr bool IsLetterOrDigit(char c) { return IsLetter(c) || IsDigit(c); }

// The value 0-15 of a hexadecimal digit of either case; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for a hexadecimal digit of either case.
constexpr bool IsHexDigit(char c) { return HexDigitValue(c) >= 0; }

// `c` with 'a'-'z' mapped to 'A'-'Z'; every other byte unchanged.
constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `c` with 'A'-'Z' mapped to 'a'-'z'; every other byte unchanged.
constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with its first byte in lower case when that is an ASCII capital: a
// system's error text as the middle of a message ("no such file or
// directory").
std::string LowerFirst(std::string text);

// `text` with every ASCII letter in capitals.
std::string ToUpper(std::string_view text);

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// True when `needle` occurs in `text`, comparing as EqualsIgnoreCase does.
// The empty needle occurs in every text.
bool ContainsIgnoreCase(std::string_view text, std::string_view needle);

}  // namespace base
