// The chunk container is written here around the run encoder of
// platform/deflate, with libdeflate's CRC-32: libpng's and libspng's writers
// take several times as long per picture (bench/micro/image_bench.cc), and a
// hand-written container fixes the chunk list exactly.
#include "platform/png/png.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/deflate/deflate.h"

namespace png {
namespace {

constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P',  'N',  'G',
                                                   '\r', '\n', 0x1a, '\n'};
constexpr std::int64_t maxSide = 0x7fffffff;
// The stream is split into IDAT chunks of at most this many bytes; a
// challenge picture needs one.
constexpr std::size_t maxIdatLength = std::size_t{1} << 20;

struct scratch {
  flate::Encoder deflater;
  std::vector<std::uint8_t> rows;  // filter byte + indexes, per row
};

// The rows' bytes past which a thread lets its scratch set go after an
// encoding: the encoder's memory is about seven times the rows', so a
// thread keeps at most about 2 MiB, which holds pictures up to 512 x 500
// (a challenge picture's rows are 19 kB).
constexpr std::size_t keptRowBytes = std::size_t{256} << 10;

// One scratch set per thread: the pictures are encoded on the event loops,
// and a set shared between them would put a lock on every picture. The set
// a thread used last is the one most likely still in its cache.
scratch& threadScratch() {
  thread_local scratch s;
  return s;
}

void putUint32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends length, type, data and the CRC of type and data.
void putChunk(std::vector<std::uint8_t>& out, std::string_view type,
              std::span<const std::uint8_t> data) {
  putUint32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  putUint32(out, libdeflate_crc32(0, out.data() + typeAt, out.size() - typeAt));
}

base::Result<void> check(std::int64_t width, std::int64_t height,
                         std::span<const std::uint8_t> pixels,
                         std::span<const Rgba> palette) {
  if (width < 1 || width > maxSide || height < 1 || height > maxSide) {
    return base::Fail("png: picture size out of range");
  }
  if (palette.empty() || palette.size() > 256) {
    return base::Fail("png: a palette has 1 to 256 entries");
  }
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  if (w * h != pixels.size()) {
    return base::Fail("png: pixel count does not match the picture size");
  }
  // At most 2^32 - 1 bytes of rows, which bounds the memory the rows and
  // the encoder's scratch take.
  if ((w + 1) * h > 0xffffffffu) return base::Fail("png: picture too large");
  // A plain reduction, which the compiler vectorises; max_element's
  // position is not needed.
  std::uint8_t highest = 0;
  for (const std::uint8_t p : pixels) highest = std::max(highest, p);
  if (highest >= palette.size()) {
    return base::Fail("png: pixel index beyond the palette");
  }
  return {};
}

// Every row gets filter type 0 (none) before its indexes.
void layRows(std::int64_t width, std::int64_t height,
             std::span<const std::uint8_t> pixels,
             std::vector<std::uint8_t>& rows) {
  const auto w = static_cast<std::size_t>(width);
  rows.resize((w + 1) * static_cast<std::size_t>(height));
  std::uint8_t* dst = rows.data();
  for (const std::uint8_t* src = pixels.data();
       src != pixels.data() + pixels.size(); src += w) {
    *dst++ = 0;
    std::memcpy(dst, src, w);
    dst += w;
  }
}

void putHeader(std::vector<std::uint8_t>& out, std::int64_t width,
               std::int64_t height, std::span<const Rgba> palette) {
  out.insert(out.end(), signature.begin(), signature.end());

  std::array<std::uint8_t, 13> ihdr{};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  // bit depth 8, colour type 3, compression 0, filter method 0, no interlace
  ihdr[8] = 8;
  ihdr[9] = 3;
  putChunk(out, "IHDR", ihdr);

  std::array<std::uint8_t, 3 * 256> plte{};
  std::array<std::uint8_t, 256> trns{};
  std::size_t trnsLength = 0;
  for (std::size_t i = 0; i < palette.size(); ++i) {
    const Rgba& c = palette[i];
    if (c.a != 0) {
      plte[3 * i] = c.r;
      plte[3 * i + 1] = c.g;
      plte[3 * i + 2] = c.b;
    }
    trns[i] = c.a;
    if (c.a != 255) trnsLength = i + 1;
  }
  putChunk(out, "PLTE", std::span(plte).first(3 * palette.size()));
  if (trnsLength != 0) putChunk(out, "tRNS", std::span(trns).first(trnsLength));
}

}  // namespace

base::Result<void> EncodeIndexedInto(std::vector<std::uint8_t>& out,
                                     std::int64_t width, std::int64_t height,
                                     std::span<const std::uint8_t> pixels,
                                     std::span<const Rgba> palette) {
  out.clear();
  if (auto r = check(width, height, pixels, palette); !r)
    return std::move(r).error();
  scratch& s = threadScratch();
  layRows(width, height, pixels, s.rows);
  const std::span<const std::uint8_t> compressed = s.deflater.Compress(s.rows);

  const std::size_t idatCount = compressed.size() / maxIdatLength + 1;
  out.reserve(8 + 25 + 12 + 3 * palette.size() + 12 + palette.size() +
              compressed.size() + 12 * idatCount + 12);
  putHeader(out, width, height, palette);
  std::span<const std::uint8_t> rest = compressed;
  do {
    const std::size_t n = std::min(rest.size(), maxIdatLength);
    putChunk(out, "IDAT", rest.first(n));
    rest = rest.subspan(n);
  } while (!rest.empty());
  putChunk(out, "IEND", {});
  if (s.rows.capacity() > keptRowBytes) s = scratch{};
  return {};
}

base::Result<std::vector<std::uint8_t>> EncodeIndexed(
    std::int64_t width, std::int64_t height,
    std::span<const std::uint8_t> pixels, std::span<const Rgba> palette) {
  std::vector<std::uint8_t> out;
  if (auto r = EncodeIndexedInto(out, width, height, pixels, palette); !r)
    return std::move(r).error();
  return out;
}

}  // namespace png
