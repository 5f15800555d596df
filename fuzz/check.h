// What the fuzz harnesses share: a check that ends the run loudly, so that
// both libFuzzer and the corpus driver report the input that broke it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/base/utf8.h"

// Every harness defines this entry point; it returns 0 for every input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size);

namespace fuzz {

// Aborts with `what` on standard error when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Whether `text` is well-formed UTF-8 throughout.
inline bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(text);
    if (!c.valid) return false;
    text.remove_prefix(c.size);
  }
  return true;
}

}  // namespace fuzz
