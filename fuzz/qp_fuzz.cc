// Quoted-printable writer: decoding what it wrote gives back the input with
// its line breaks as CR LF, and no encoded line is longer than 76 characters
// or ends in a blank.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/mime/quoted_printable.h"

namespace {

// The input with each line break (CR LF, CR or LF) written as CR LF.
std::string withCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one encoded line (without its CR LF) onto `out`; false when the
// line is not well formed.
bool decodeLine(std::string_view line, bool last, std::string& out) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (line[i] == '=') {
      if (i + 1 == line.size()) return !last;  // soft break
      if (i + 2 >= line.size()) return false;
      const int hi = hexValue(line[i + 1]);
      const int lo = hexValue(line[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if ((b >= '!' && b <= '~') || b == ' ' || b == '\t') {
      out += line[i];
    } else {
      return false;
    }
  }
  if (line.ends_with('=')) return true;
  out += last ? "" : "\r\n";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const std::string encoded = mime::EncodeQuotedPrintable(text);
  std::string decoded;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = encoded.find("\r\n", start);
    const bool last = end == std::string::npos;
    const std::string_view line =
        std::string_view(encoded).substr(start, last ? end : end - start);
    fuzz::Check(line.size() <= 76, "an encoded line is longer than 76");
    fuzz::Check(line.find_first_of("\r\n") == std::string_view::npos,
                "a bare CR or LF in the encoding");
    fuzz::Check(!line.ends_with(' ') && !line.ends_with('\t'),
                "an encoded line ends in a blank");
    fuzz::Check(decodeLine(line, last, decoded), "malformed encoding");
    if (last) break;
    start = end + 2;
  }
  fuzz::Check(decoded == withCrLf(text), "decoding does not give the input");
  return 0;
}
