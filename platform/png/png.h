// Indexed-colour PNG writer: one 8-bit paletted picture with its palette and
// transparency, encoded into memory in one call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/result.h"

namespace png {

// One palette entry, not premultiplied: alpha 255 is opaque, 0 transparent.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
};

// Encodes `width` x `height` palette indexes (`pixels`, row after row from
// the top, stride `width`) as a PNG file: signature, IHDR (bit depth 8,
// colour type 3, no interlace), PLTE with every entry of `palette`, tRNS
// with the alphas up to the last entry that is not opaque (no tRNS when all
// are opaque), IDAT holding one zlib stream from flate::Encoder with filter
// type 0 on every row, IEND; no other chunk. An entry whose alpha is 0 is
// written as black, since its colour never shows.
//
// Fails when a side is not 1 to 2^31 - 1, (width + 1) x height exceeds
// 2^32 - 1, the palette does not have 1 to 256 entries, `pixels` does not
// hold width x height indexes, or an index has no palette entry. Throws
// std::bad_alloc when out of memory. Thread-safe: each thread keeps its
// encoder and scratch buffers for its next call (at most about 2 MiB).
base::Result<std::vector<std::uint8_t>> EncodeIndexed(
    std::int64_t width, std::int64_t height,
    std::span<const std::uint8_t> pixels, std::span<const Rgba> palette);

// EncodeIndexed into `out`, which it empties first and keeps the capacity
// of: a caller that encodes picture after picture into one buffer
// allocates nothing once it is large enough. On failure `out` is empty.
base::Result<void> EncodeIndexedInto(std::vector<std::uint8_t>& out,
                                     std::int64_t width, std::int64_t height,
                                     std::span<const std::uint8_t> pixels,
                                     std::span<const Rgba> palette);

}  // namespace png
