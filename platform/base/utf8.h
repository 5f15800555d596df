// UTF-8: decoding one sequence and encoding one code point, shared by the
// quoting, the configuration loader, the form decoder and the mail encoders.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

struct Utf8Char {
  char32_t code = 0;     // the code point, or U+FFFD when invalid
  std::size_t size = 1;  // bytes taken: 1 to 4; an invalid byte takes 1
  bool valid = false;
};

// Decodes the sequence at the start of `text`. Overlong forms, surrogates and
// values above U+10FFFF are invalid. REQUIRES: !text.empty().
Utf8Char DecodeUtf8(std::string_view text);

// Appends the UTF-8 form of `c` to `out`. REQUIRES: c <= U+10FFFF.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace base
