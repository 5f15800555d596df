// The chunk container and the zlib wrapper are written here around zlib's raw
// deflate, with libdeflate's checksums: libpng's and libspng's writers take
// several times as long per picture (bench/image_bench.cc), and a
// hand-written container fixes the chunk list exactly.
#include "platform/png/png.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace png {
namespace {

constexpr std::array<std::uint8_t, 8> signature = {0x89, 'P',  'N',  'G',
                                                   '\r', '\n', 0x1a, '\n'};
constexpr std::int64_t maxSide = 0x7fffffff;
// The stream is split into IDAT chunks of at most this many bytes; a
// challenge picture needs one.
constexpr std::size_t maxIdatLength = std::size_t{1} << 20;

// Level 6, zlib's default level, with the Z_RLE strategy: these pictures are
// long runs of index 0 and a few others, on which the default strategy's
// match search takes about six times as long, for files of the same size to
// within 0.3%, some larger and some smaller (bench/image_bench.cc).
constexpr int compressionLevel = 6;
constexpr int compressionStrategy = Z_RLE;

// The header zlib itself writes for these settings: deflate with a 32 KiB
// window (0x78), and FLEVEL 0, which zlib gives every stream of the Z_RLE
// strategy, with the check bits that make the pair a multiple of 31.
constexpr std::array<std::uint8_t, 2> zlibHeader = {0x78, 0x01};

// One compressor per thread, reset between pictures: setting a z_stream up
// allocates and clears about 256 KiB, which costs more than compressing a
// picture.
class compressor {
 public:
  compressor() = default;
  compressor(const compressor&) = delete;
  compressor& operator=(const compressor&) = delete;
  ~compressor() {
    if (ready) deflateEnd(&stream);
  }

  // Compresses `in` as one zlib stream (RFC 1950) into `out`, replacing its
  // content. zlib writes the raw deflate data; the two-byte header and the
  // Adler-32 trailer are added here, the checksum by libdeflate, whose
  // vectorised Adler-32 costs a fraction of zlib's.
  base::Result<void> Compress(std::span<const std::uint8_t> in,
                              std::vector<std::uint8_t>& out) {
    if (auto r = prepare(); !r) return r;
    out.resize(2 + deflateBound(&stream, static_cast<uLong>(in.size())) + 4);
    out[0] = zlibHeader[0];
    out[1] = zlibHeader[1];
    stream.next_in = const_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(in.size());
    stream.next_out = out.data() + 2;
    stream.avail_out = static_cast<uInt>(out.size() - 6);
    const int rc = deflate(&stream, Z_FINISH);
    if (rc != Z_STREAM_END) {
      return base::Fail("png: deflate failed: " + describe(rc));
    }
    const std::uint32_t adler = libdeflate_adler32(1, in.data(), in.size());
    std::size_t at = 2 + stream.total_out;
    for (int shift = 24; shift >= 0; shift -= 8) {
      out[at++] = static_cast<std::uint8_t>(adler >> shift);
    }
    out.resize(at);
    return {};
  }

 private:
  base::Result<void> prepare() {
    if (ready) {
      deflateReset(&stream);
      return {};
    }
    stream = z_stream{};
    // The window and memory level are zlib's defaults too; a negative
    // window size asks for the raw deflate data without zlib's wrapper.
    const int rc = deflateInit2(&stream, compressionLevel, Z_DEFLATED,
                                -MAX_WBITS, 8, compressionStrategy);
    if (rc != Z_OK)
      return base::Fail("png: cannot set up deflate: " + describe(rc));
    ready = true;
    return {};
  }

  std::string describe(int rc) const {
    if (stream.msg != nullptr) return stream.msg;
    return rc == Z_MEM_ERROR ? "out of memory" : "error " + std::to_string(rc);
  }

  z_stream stream{};
  bool ready = false;
};

struct scratch {
  compressor deflater;
  std::vector<std::uint8_t> rows;  // filter byte + indexes, per row
  std::vector<std::uint8_t> compressed;
};

// Scratch sets lent to one encoding at a time, the one given back last lent
// first. With a thread per connection, a set per thread would leave each
// thread's 300 KiB cold in the cache by its next turn; the pool keeps as many
// sets as encodings ever ran at once, and the warmest serves next.
class scratchPool {
 public:
  std::unique_ptr<scratch> Take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<scratch> s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<scratch>();
  }

  void Give(std::unique_ptr<scratch> s) {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(s));
  }

 private:
  std::mutex mutex;
  std::vector<std::unique_ptr<scratch>> idle;
};

scratchPool& pool = *new scratchPool;

// A scratch set from the pool, given back when it goes out of scope.
class lentScratch {
 public:
  lentScratch() : set(pool.Take()) {}
  ~lentScratch() { pool.Give(std::move(set)); }
  lentScratch(const lentScratch&) = delete;
  lentScratch& operator=(const lentScratch&) = delete;
  scratch& operator*() { return *set; }

 private:
  std::unique_ptr<scratch> set;
};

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
  // zlib takes at most 2^32 - 1 bytes of input in one call.
  if ((w + 1) * h > 0xffffffffu) return base::Fail("png: picture too large");
  if (*std::max_element(pixels.begin(), pixels.end()) >= palette.size()) {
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

  std::vector<std::uint8_t> ihdr;
  putUint32(ihdr, static_cast<std::uint32_t>(width));
  putUint32(ihdr, static_cast<std::uint32_t>(height));
  // bit depth 8, colour type 3, compression 0, filter method 0, no interlace
  ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0});
  putChunk(out, "IHDR", ihdr);

  std::vector<std::uint8_t> plte;
  std::vector<std::uint8_t> trns;
  for (const Rgba& c : palette) {
    if (c.a == 0) {
      plte.insert(plte.end(), {0, 0, 0});
    } else {
      plte.insert(plte.end(), {c.r, c.g, c.b});
    }
    trns.push_back(c.a);
  }
  while (!trns.empty() && trns.back() == 255) trns.pop_back();
  putChunk(out, "PLTE", plte);
  if (!trns.empty()) putChunk(out, "tRNS", trns);
}

}  // namespace

base::Result<std::vector<std::uint8_t>> EncodeIndexed(
    std::int64_t width, std::int64_t height,
    std::span<const std::uint8_t> pixels, std::span<const Rgba> palette) {
  if (auto r = check(width, height, pixels, palette); !r)
    return std::move(r).error();
  lentScratch lent;
  scratch& s = *lent;
  layRows(width, height, pixels, s.rows);
  if (auto r = s.deflater.Compress(s.rows, s.compressed); !r)
    return std::move(r).error();

  std::vector<std::uint8_t> out;
  const std::size_t idatCount = s.compressed.size() / maxIdatLength + 1;
  out.reserve(8 + 25 + 12 + 3 * palette.size() + 12 + palette.size() +
              s.compressed.size() + 12 * idatCount + 12);
  putHeader(out, width, height, palette);
  std::span<const std::uint8_t> rest = s.compressed;
  do {
    const std::size_t n = std::min(rest.size(), maxIdatLength);
    putChunk(out, "IDAT", rest.first(n));
    rest = rest.subspan(n);
  } while (!rest.empty());
  putChunk(out, "IEND", {});
  return out;
}

}  // namespace png
