/*
 * Encodes header values as encoded words and folds long header lines. The two functions fit
 * together in that order: the blanks EncodeHeaderValue() puts between words are break points for
 * FoldHeader().
 */
#include "platform/mime/header.h"

#include <algorithm>
#include <cstddef>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace mime {
namespace {

constexpr std::string_view wordStart = "=?UTF-8?q?";
constexpr std::string_view wordEnd = "?=";
constexpr std::size_t maxWord = 75;
// 75 - 10 - 2 = 63 characters of encoded text per word.
constexpr std::size_t maxPayload = maxWord - wordStart.size() - wordEnd.size();
constexpr std::size_t maxLine = 76;

bool isPlain(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 || b > 0x7E) && b != '\t') return false;
  }
  return true;
}

// Q encoding as RFC 2047 section 5 (3) allows it in any header position:
// only letters, digits and "!*+-/" stand for themselves.
bool isQLiteral(unsigned char b) {
  return base::IsLetterOrDigit(static_cast<char>(b)) || b == '!' || b == '*' ||
         b == '+' || b == '-' || b == '/';
}

void appendQ(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == ' ') {
      out += '_';
    } else if (isQLiteral(b)) {
      out += c;
    } else {
      out += '=';
      out += hex[b >> 4];
      out += hex[b & 0x0F];
    }
  }
}

// In a run of blanks only the last qualifies, and a blank at the end of the line does not.
bool isBreakPoint(std::string_view line, std::size_t i) {
  return line[i] == ' ' && i + 1 < line.size() && line[i + 1] != ' ' &&
         line[i + 1] != '\t';
}

}  // namespace

std::string EncodeHeaderValue(std::string_view value) {
  if (isPlain(value)) return std::string(value);
  std::string out;
  std::string payload;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out.append(wordStart).append(payload).append(wordEnd);
    payload.clear();
  };
  for (std::size_t i = 0; i < value.size();) {
    // One character at a time, so that its escapes stay together. After 62 letters, the 6
    // characters of "=C3=A9" would make 68, so the word is closed first.
    const std::size_t size = base::DecodeUtf8(value.substr(i)).size;
    std::string unit;
    appendQ(unit, value.substr(i, size));
    if (payload.size() + unit.size() > maxPayload) flush();
    payload += unit;
    i += size;
  }
  // The last word is still pending here; an empty value has already returned as plain.
  flush();
  return out;
}

std::string FoldHeader(std::string_view name, std::string_view value) {
  std::string line;
  line.append(name).append(": ").append(value);
  const std::size_t valueStart = name.size() + 2;
  std::string out;
  std::size_t start = 0;  // where the current output line begins
  while (line.size() - start > maxLine) {
    std::size_t cut = 0;
    // Starting past `start` skips the blank that opens a continued line, which would otherwise be
    // cut again without progress; valueStart protects the blank after the colon.
    for (std::size_t i = std::max(start + 1, valueStart); i < line.size();
         ++i) {
      if (!isBreakPoint(line, i)) continue;
      // Later blanks replace the cut while the line stays within 76; beyond that, one is taken
      // only if none was found.
      if (i - start <= maxLine || cut == 0) cut = i;
      if (i - start >= maxLine) break;
    }
    if (cut == 0) break;
    out.append(line, start, cut - start).append("\r\n");
    start = cut;
  }
  out.append(line, start);
  return out;
}

}  // namespace mime
