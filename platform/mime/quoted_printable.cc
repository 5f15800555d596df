/*
 * Encodes in one pass over the text, writing each byte as itself or as an escape and breaking the
 * line first if it would overrun.
 */
#include "platform/mime/quoted_printable.h"

#include <cstddef>

namespace mime {
namespace {

// A line holds at most this many characters before its soft break "=".
constexpr std::size_t maxContent = 75;

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

void appendEscape(std::string& out, unsigned char byte) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '=';
  out += hex[byte >> 4];
  out += hex[byte & 0x0F];
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  std::size_t lineLength = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isLineBreak(c)) {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
      lineLength = 0;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    // Only the text's own breaks count here: a blank before a soft break stays literal, as the "="
    // then ends the line.
    const bool endsLine = i + 1 == text.size() || isLineBreak(text[i + 1]);
    const bool literal = (byte >= '!' && byte <= '~' && byte != '=') ||
                         ((byte == ' ' || byte == '\t') && !endsLine);
    const std::size_t width = literal ? 1 : 3;
    // An escape moves to the next line whole: after 73 characters its three make 76, after 72 they
    // fit.
    if (lineLength + width > maxContent) {
      out += "=\r\n";
      lineLength = 0;
    }
    if (literal) {
      out += c;
    } else {
      appendEscape(out, byte);
    }
    lineLength += width;
  }
  return out;
}

}  // namespace mime
