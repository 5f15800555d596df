// For tests only: reads a PNG file back with libpng's reading API and zlib's
// inflate, independently of the writer in png.h, so that tests can check
// what a decoder sees in a written file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/png/png.h"

namespace png {

struct DecodedFile {
  std::vector<std::string> chunkTypes;  // every chunk's type, in file order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  std::vector<Rgba> palette;  // PLTE entries, alpha from tRNS (255 if unlisted)
  std::vector<std::uint8_t>
      trns;  // the tRNS chunk's bytes as libpng reports them
  std::vector<std::uint8_t> filters;  // the filter-type byte of every row
  std::vector<std::uint8_t>
      pixels;  // width x height indexes as libpng decodes them
};

// Decodes `file`. Fails on anything libpng or zlib refuses (a bad CRC, a
// truncated stream, a chunk out of order) or on a picture that is not
// paletted; the message says which.
base::Result<DecodedFile> DecodeForTest(std::span<const std::uint8_t> file);

}  // namespace png
