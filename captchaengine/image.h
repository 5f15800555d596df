// The challenge picture: the digits as dotted, slanted glyphs with a wavy
// stroke, a sine warp and scattered circles, on a transparent background,
// written as an indexed-colour PNG. A pure function of the process key, the
// challenge id, the digits and the size.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "captchaengine/digits.h"
#include "captchaengine/font.h"
#include "captchaengine/siprng.h"
#include "platform/base/result.h"

namespace os {
class Writer;
}

namespace captchaengine {

inline constexpr int circleCount =
    20;  // the palette has circleCount + 1 entries
inline constexpr std::int64_t StdWidth = 240;
inline constexpr std::int64_t StdHeight = 80;
// The smallest width and height for which the drawing is defined.
inline constexpr std::int64_t MinImageSide = 16;

// A palette entry, not premultiplied: alpha 255 is opaque, 0 transparent.
struct Color {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// The pixel store of a picture: width x height palette indexes, row after
// row from the top (stride = width), and the palette they index. A plain
// value, used by one thread at a time.
class PalettedRaster {
 public:
  PalettedRaster() = default;
  // Every pixel is index 0. REQUIRES: width >= 0, height >= 0.
  PalettedRaster(std::int64_t width, std::int64_t height,
                 std::vector<Color> colors);

  // Makes this a width x height raster of index 0 with the palette
  // `colors`, reusing the memory it holds. REQUIRES: width >= 0,
  // height >= 0.
  void Reset(std::int64_t width, std::int64_t height,
             std::span<const Color> colors);

  // The capacity of the pixel store, which Reset keeps.
  std::size_t PixelCapacity() const { return pixels.capacity(); }

  std::int64_t Width() const { return width; }
  std::int64_t Height() const { return height; }
  const std::vector<Color>& Palette() const { return palette; }
  std::span<const std::uint8_t> Pixels() const { return pixels; }
  std::span<std::uint8_t> Pixels() { return pixels; }

  // True when (x, y) lies in the rectangle (0, 0) to (width, height).
  bool Contains(std::int64_t x, std::int64_t y) const {
    return x >= 0 && x < width && y >= 0 && y < height;
  }
  // Sets the pixel at (x, y); a point outside the rectangle is ignored.
  void SetColorIndex(std::int64_t x, std::int64_t y, std::uint8_t index) {
    if (Contains(x, y)) pixels[static_cast<std::size_t>(y * width + x)] = index;
  }
  // The index at (x, y); a point outside the rectangle reads as 0.
  std::uint8_t ColorIndexAt(std::int64_t x, std::int64_t y) const {
    return Contains(x, y) ? pixels[static_cast<std::size_t>(y * width + x)] : 0;
  }

 private:
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<Color> palette;
  std::vector<std::uint8_t> pixels;
};

// The picture while it is drawn, and after. Made by NewImage; the drawing
// steps below are its internals, public for this folder's tests and
// benchmarks. Every random choice comes from `rng`, in a fixed order.
struct Image {
  PalettedRaster raster;
  std::int64_t numWidth = 0;   // width allotted to one digit less one dot
  std::int64_t numHeight = 0;  // height allotted to one digit
  std::int64_t dotSize = 1;    // side of one glyph cell, at least 1
  siprng rng;

  // Encodes the picture with encodedPNG and hands all the bytes to `w` in
  // one Write. Returns the writer's count of bytes taken, or its error
  // unchanged (or the encoder's error, in which case nothing is written).
  base::Result<std::int64_t> WriteTo(os::Writer& w) const;

  // The PNG file of the picture: 8-bit indexed colour, the palette's 21
  // entries with entry 0 written black, tRNS holding the one byte 0, the
  // rows unfiltered in one zlib stream (png::EncodeIndexed). Fails only
  // when the raster is empty; throws std::bad_alloc when out of memory.
  base::Result<std::vector<std::uint8_t>> encodedPNG() const;

  // The 21 colours: 0 transparent, 1 a random dark primary, 2 to 20 shades
  // of it. Draws 3 + 19 values.
  std::array<Color, circleCount + 1> getRandomPalette();
  // `c` with the same random shift on red, green and blue, staying in 0 to
  // 254. Draws one value. REQUIRES: max - max3(c) is not 0 as an 8-bit value.
  Color randomBrightness(Color c, std::uint8_t max);
  // Sets dotSize, numWidth and numHeight so that `ncount` digits fit a
  // width x height picture. Draws nothing. REQUIRES: width, height >= 1.
  void calculateSizes(std::int64_t width, std::int64_t height,
                      std::int64_t ncount);
  // Draws `digit` with its top-left cell at (x, y), slanted and jittered.
  void drawDigit(const Glyph& digit, std::int64_t x, std::int64_t y);
  // A filled disc (midpoint circle method), clipped to the picture.
  void drawCircle(std::int64_t x, std::int64_t y, std::int64_t radius,
                  std::uint8_t colorIdx);
  // Pixels fromX to toX inclusive on row y, clipped; nothing if fromX > toX.
  void drawHorizLine(std::int64_t fromX, std::int64_t toX, std::int64_t y,
                     std::uint8_t colorIdx);
  // The wavy stroke in colour 1.
  void strikeThrough();
  // Replaces the raster by its sine-warped copy; pixels fetched from outside
  // the picture become 0. Draws nothing.
  void distort(double amplitude, double period);
  // `n` filled circles of random colour 1 to 19 and radius 1 to `maxradius`.
  // REQUIRES: 1 <= maxradius <= half the width and half the height, which
  // holds for maxradius = dotSize.
  void fillWithCircles(std::int64_t n, std::int64_t maxradius);
};

std::uint8_t min3(std::uint8_t x, std::uint8_t y, std::uint8_t z);
std::uint8_t max3(std::uint8_t x, std::uint8_t y, std::uint8_t z);

// Draws the picture of the challenge `id` with `digits` (values 0 to 9) at
// width x height pixels, its generator seeded with
// deriveSeed(imageSeedPurpose, id, digits). The same arguments give the same
// picture within one process. Checks no size: below 16 pixels a side some
// sizes end in base::FatalError from the generator. Thread-safe.
Image NewImage(std::string_view id, const Digits& digits, std::int64_t width,
               std::int64_t height);

// NewImage with the generator seeded from `seed` instead; for tests and
// benchmarks that need a fixed picture.
Image newImageFromSeed(const std::array<std::uint8_t, 16>& seed,
                       const Digits& digits, std::int64_t width,
                       std::int64_t height);

// Looks the digits of `id` up in globalStore without consuming them, draws
// the picture and writes it to `w` with WriteTo. Errors: ErrNotFound when
// the store has no digits for `id` (nothing is written), "captcha: image
// size below 16x16" when a side is below 16 pixels (nothing is written), and
// otherwise the writer's error unchanged. Thread-safe.
base::Result<void> WriteImage(os::Writer& w, std::string_view id,
                              std::int64_t width, std::int64_t height);

}  // namespace captchaengine
