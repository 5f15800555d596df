// The glyph table of the challenge pictures: one 11 x 18 bitmap per digit
// value, drawn dot by dot by the picture's drawDigit.
#pragma once

#include <array>
#include <cstdint>

namespace captchaengine {

inline constexpr int fontWidth = 11;
inline constexpr int fontHeight = 18;
inline constexpr std::uint8_t blackChar = 1;  // an ink cell; 0 is empty

// fontWidth x fontHeight cells, row-major from the top row: the cell in
// column xo and row yo is byte yo * fontWidth + xo.
using Glyph = std::array<std::uint8_t, fontWidth * fontHeight>;

// font[d] is the glyph of digit value d (0 to 9): an upright digit that
// fills the box, strokes mostly two cells thick. Read-only.
extern const std::array<Glyph, 10> font;

}  // namespace captchaengine
