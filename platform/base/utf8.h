// Decoding of one UTF-8 sequence, shared by the quoting and the mail encoders.
#pragma once

#include <cstddef>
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

}  // namespace base
