// PNG writer: a picture the input describes (width, palette, indexes) is
// written, and the file read back with libpng and zlib's inflate gives the
// same size, palette (transparent entries black) and rows, each row with
// filter type 0. An index without a palette entry fails the writing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "platform/png/png.h"
#include "platform/png/png_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 3) return 0;
  const std::int64_t width = 1 + data[0] % 128;
  const std::size_t entries = 1 + data[1];
  const bool anyIndex = (data[2] & 1) != 0;  // else indexes fit the palette
  std::span<const std::uint8_t> rest(data + 3, size - 3);
  std::vector<png::Rgba> palette;
  for (std::size_t i = 0; i < entries; ++i) {
    if (rest.size() < 4) break;
    palette.push_back({rest[0], rest[1], rest[2], rest[3]});
    rest = rest.subspan(4);
  }
  if (palette.empty()) palette.push_back({1, 2, 3, 255});
  const std::int64_t height =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(rest.size()) / width);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height));
  bool fits = true;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    const std::uint8_t b = i < rest.size() ? rest[i] : 0;
    pixels[i] = anyIndex ? b : static_cast<std::uint8_t>(b % palette.size());
    fits = fits && pixels[i] < palette.size();
  }

  auto file = png::EncodeIndexed(width, height, pixels, palette);
  fuzz::Check(file.has_value() == fits,
              "writing failed for a good picture or took a bad index");
  if (!file) return 0;
  auto decoded = png::DecodeForTest(*file);
  fuzz::Check(decoded.has_value(), "the file does not decode");
  fuzz::Check(decoded->width == width && decoded->height == height,
              "the size changed");
  fuzz::Check(decoded->bitDepth == 8 && decoded->colorType == 3 &&
                  decoded->interlace == 0,
              "not an 8-bit paletted picture");
  fuzz::Check(decoded->pixels == pixels, "the rows changed");
  fuzz::Check(decoded->palette.size() == palette.size(), "the palette size");
  for (std::size_t i = 0; i < palette.size(); ++i) {
    png::Rgba want = palette[i];
    if (want.a == 0) want = {0, 0, 0, 0};
    const png::Rgba& got = decoded->palette[i];
    fuzz::Check(got.r == want.r && got.g == want.g && got.b == want.b &&
                    got.a == want.a,
                "a palette entry changed");
  }
  fuzz::Check(std::all_of(decoded->filters.begin(), decoded->filters.end(),
                          [](std::uint8_t f) { return f == 0; }),
              "a row with a filter other than 0");
  return 0;
}
