// How the endpoints match the JSON keys of a body to the keys they know.
#pragma once

#include <string_view>

namespace api {

// True when `written`, a key as a client wrote it, names `key` without regard
// to letter case under Unicode simple case folding: besides the ASCII letters
// in either case, the long s (U+017F) reads as "s" and the Kelvin sign
// (U+212A) as "k", the only other characters that fold to ASCII letters.
// Callers first look for the exact key and fall back to this.
// REQUIRES: `key` is ASCII and `written` valid UTF-8.
bool SameKey(std::string_view written, std::string_view key);

}  // namespace api
