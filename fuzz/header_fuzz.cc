// Header writers: the encoded words of a value decode to the value, each word
// at most 75 characters and, for valid UTF-8, each word valid UTF-8 on its
// own; folding a header line and unfolding it gives the line back, and a
// line is longer than 76 characters only where it had no blank to break at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/mime/header.h"

namespace {

bool plain(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7F) || b == '\t')) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes of one Q-encoded word (RFC 2047, section 4.2).
std::string decodeWord(std::string_view word) {
  constexpr std::string_view head = "=?UTF-8?q?";
  fuzz::Check(word.size() <= 75, "an encoded word is longer than 75");
  fuzz::Check(word.starts_with(head) && word.ends_with("?=") &&
                  word.size() >= head.size() + 2,
              "not an encoded word");
  const std::string_view body =
      word.substr(head.size(), word.size() - head.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const auto b = static_cast<unsigned char>(c);
    fuzz::Check(b > 0x20 && b < 0x7F && c != '?', "a bad byte in a word");
    if (c == '_') {
      out += ' ';
    } else if (c == '=') {
      fuzz::Check(i + 2 < body.size(), "a cut escape in a word");
      const int hi = hexValue(body[i + 1]);
      const int lo = hexValue(body[i + 2]);
      fuzz::Check(hi >= 0 && lo >= 0, "a bad escape in a word");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void checkEncodedWords(std::string_view value) {
  const std::string encoded = mime::EncodeHeaderValue(value);
  if (plain(value)) {
    fuzz::Check(encoded == value, "a plain value was changed");
    return;
  }
  const bool utf8 = fuzz::ValidUtf8(value);
  std::string decoded;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = encoded.find(' ', start);
    const std::string word =
        decodeWord(std::string_view(encoded).substr(start, blank - start));
    fuzz::Check(!utf8 || fuzz::ValidUtf8(word), "a word splits a UTF-8 sequence");
    decoded += word;
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  fuzz::Check(decoded == value, "the words do not decode to the value");
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A folded line over 76 characters may hold no blank before a non-blank
// within its first 76, the name's own blank aside.
void checkLength(std::string_view line, std::size_t from) {
  if (line.size() <= 76) return;
  for (std::size_t i = from; i <= 76 && i + 1 < line.size(); ++i) {
    fuzz::Check(!(line[i] == ' ' && !isBlank(line[i + 1])),
                "a long folded line kept a break point");
  }
}

void checkFolding(std::string_view value) {
  constexpr std::string_view name = "Subject";
  const std::string folded = mime::FoldHeader(name, value);
  std::string unfolded;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = folded.find("\r\n", start);
    const std::string_view line =
        std::string_view(folded).substr(start, end - start);
    if (!first) {
      fuzz::Check(line.size() >= 2 && line[0] == ' ' && !isBlank(line[1]),
                  "a folded line is blank or does not start with one blank");
    }
    checkLength(line, first ? name.size() + 2 : 1);
    unfolded += line;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  fuzz::Check(unfolded == std::string(name) + ": " + std::string(value),
              "unfolding does not give the line back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view value = fuzz::Text(data, size);
  checkEncodedWords(value);
  // Folding is for values without line breaks, as the composer gives it.
  if (value.find_first_of("\r\n") == std::string_view::npos)
    checkFolding(value);
  return 0;
}
