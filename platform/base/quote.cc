#include "platform/base/quote.h"

#include <cstdio>

#include "platform/base/utf8.h"

namespace base {
namespace {

// Code points above U+007F that are written as escapes: controls, format
// characters, separators other than the ASCII blank, private use and
// non-characters. Printable text in any script is kept as it is.
bool isPrintable(char32_t c) {
  struct Range {
    char32_t from, to;
  };
  static constexpr Range hidden[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& r : hidden) {
    if (c >= r.from && c <= r.to) return false;
  }
  return (c & 0xFFFE) != 0xFFFE;
}

void appendHex(std::string& out, const char* format, unsigned long value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  out += buf;
}

// The short escape of a control character that has one: \a \b \f \n \r
// \t \v.
const char* namedEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return nullptr;
  }
}

// Appends `text` to `out` with the escapes of Quote; double quotes and
// backslashes get a backslash only when `quotes` is set.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  while (!text.empty()) {
    const Utf8Char ch = DecodeUtf8(text);
    const auto byte = static_cast<unsigned char>(text[0]);
    const std::string_view raw = text.substr(0, ch.size);
    text.remove_prefix(ch.size);
    if (!ch.valid) {
      appendHex(out, "\\x%02x", byte);
      continue;
    }
    const char32_t c = ch.code;
    if (quotes && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && isPrintable(c)) {
      out += raw;
    } else if (const char* named = namedEscape(c)) {
      out += named;
    } else if (c < 0x80) {
      appendHex(out, "\\x%02x", c);
    } else if (c < 0x10000) {
      appendHex(out, "\\u%04x", c);
    } else {
      appendHex(out, "\\U%08x", c);
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, false);
  return out;
}

}  // namespace base
