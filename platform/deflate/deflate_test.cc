/*
 * Compresses chosen and pseudo-random inputs, decodes each stream with both zlib and libdeflate,
 * and compares the result with the input. Most tests go through checkRoundTrip, which takes the
 * portable path's stream as the reference for the other paths and returns it, so that a test can
 * go on to check its size, header or checksum. Inputs are written out or come from small
 * generators with fixed seeds. The test that reuses one encoder calls Compress itself, because
 * checkRoundTrip starts a fresh encoder for each input.
 */
#include "platform/deflate/deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace flate {
namespace {

using bytes = std::vector<std::uint8_t>;

// A new Path value must be added here too, or checkRoundTrip will not compare it. Paths the
// processor lacks are skipped, so a pass on one machine says nothing about them.
const Path allPaths[] = {Path::Portable, Path::Avx2, Path::Avx512};

// zlib's inflate of a whole stream, which must end exactly where `stream`
// ends; `expected` bounds the output. Empty on any error, with the reason.
std::string inflateAll(std::span<const std::uint8_t> stream,
                       std::size_t expected, bytes& out) {
  // The spare byte lets a stream that decodes to one byte too many show up as a longer result. It
  // also keeps next_out non-null for an empty input, since inflate rejects a null output pointer.
  out.assign(expected + 1, 0);
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return "inflateInit failed";
  s.next_in = const_cast<Bytef*>(stream.data());
  s.avail_in = static_cast<uInt>(stream.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  // One call must finish the stream: Z_STREAM_END comes only after the last block has been decoded
  // and the Adler-32 has matched, so a wrong checksum is reported here too.
  const int rc = inflate(&s, Z_FINISH);
  std::string why;
  if (rc != Z_STREAM_END) {
    why = "inflate: " + std::to_string(rc) + " " + (s.msg ? s.msg : "");
  } else if (s.avail_in != 0) {
    why = "inflate: bytes after the stream";
  }
  out.resize(s.total_out);
  inflateEnd(&s);
  return why;
}

// The second, independent decoder, with the same result convention: an empty string means success.
// `out` has no spare byte here, because libdeflate itself reports an error when the data does not
// fit; a shorter result is accepted through outUsed and left for the caller's comparison to catch.
std::string libdeflateAll(std::span<const std::uint8_t> stream,
                          std::size_t expected, bytes& out) {
  out.assign(expected, 0);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t inUsed = 0;
  std::size_t outUsed = 0;
  const libdeflate_result rc =
      libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(),
                                    out.size(), &inUsed, &outUsed);
  libdeflate_free_decompressor(d);
  if (rc != LIBDEFLATE_SUCCESS) return "libdeflate: " + std::to_string(rc);
  out.resize(outUsed);
  if (inUsed != stream.size()) return "libdeflate: bytes after the stream";
  return "";
}

// Compresses `in` on every path this processor has, checks that the paths
// agree, that both decoders give `in` back and that the stream keeps its
// bound. Returns the stream.
bytes checkRoundTrip(std::span<const std::uint8_t> in) {
  Encoder e;
  const auto got = e.Compress(in, Path::Portable);
  // Copied, because the view from Compress ends with the next Compress on the same encoder, which
  // the loop below makes.
  bytes stream(got.begin(), got.end());
  // Portable is run again here, this time with scratch memory already used, so its second stream
  // must equal its first.
  for (const Path p : allPaths) {
    if (!Supported(p)) continue;
    SCOPED_TRACE(static_cast<int>(p));
    const auto other = e.Compress(in, p);
    EXPECT_TRUE(
        std::equal(other.begin(), other.end(), stream.begin(), stream.end()));
  }
  EXPECT_LE(stream.size(), MaxCompressedSize(in.size()));
  bytes out;
  EXPECT_EQ(inflateAll(stream, in.size(), out), "");
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin(), in.end()));
  EXPECT_EQ(libdeflateAll(stream, in.size(), out), "");
  EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin(), in.end()));
  return stream;
}

// Values lie in 0..top, both included; `top` must not exceed 255 or the cast would wrap. A seed
// repeats its bytes from run to run, but the distribution's algorithm is left to the standard
// library, so another library may give other bytes.
bytes randomBytes(std::size_t n, int top, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, top);
  bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(pick(gen));
  return v;
}

bytes run(std::size_t n, std::uint8_t b) { return bytes(n, b); }

bytes concat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Counts up and wraps after 255, so neighbours differ for any `n`, but values are distinct only up
// to 256.
bytes distinct(std::size_t n) {
  bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i);
  return v;
}

// Byte k appears fib(k) times, spread so that no byte repeats its
// neighbour: the unlimited Huffman code for these counts is deeper than 15.
bytes fibonacciCounts(int symbols) {
  std::vector<std::size_t> left(static_cast<std::size_t>(symbols));
  std::size_t a = 1, b = 1;
  // The pair (a, b) goes (1, 1), (1, 2), (2, 3), (3, 5), so the counts are 1, 1, 2, 3 and so on.
  // For 25 symbols they add up to 196,417 bytes, which fits in one stretch of 262,140, so a single
  // block sees all the counts.
  for (auto& n : left) {
    n = a;
    a = std::exchange(b, a + b);
  }
  bytes v;
  for (bool any = true; any;) {
    any = false;
    for (int k = 0; k < symbols; ++k) {
      if (left[k] == 0) continue;
      --left[k];
      v.push_back(static_cast<std::uint8_t>(k));
      any = true;
    }
  }
  return v;
}

// Rows like a picture's: filter byte 0, long stretches of 0 and short runs
// of a few other values.
bytes pictureLike(std::size_t width, std::size_t height, unsigned seed) {
  std::mt19937 gen(seed);
  bytes v;
  for (std::size_t y = 0; y < height; ++y) {
    v.push_back(0);
    for (std::size_t x = 0; x < width;) {
      // Capped at what is left of the row, so each row is exactly width + 1 bytes with its filter
      // byte: 240 x 80 gives 80 * 241 = 19,280.
      const std::size_t n = std::min<std::size_t>(width - x, 1 + gen() % 40);
      const auto colour = static_cast<std::uint8_t>(gen() % 3 ? 0 : gen() % 20);
      v.insert(v.end(), n, colour);
      x += n;
    }
  }
  return v;
}

TEST(EncoderTest, DecodersGiveEveryInputBack) {
  struct Case {
    const char* name;
    bytes in;
  };
  // The sizes sit on either side of three limits: 258, the longest deflate match; 65,535, the
  // largest stored block; and 262,140, the encoder's stretch, which is four such blocks. After its
  // first byte a run of 259 leaves exactly one full match, 260 leaves one byte more, and 518
  // leaves two full matches and one byte. The run that starts at 262,130 has 10 bytes before the
  // stretch's end and 290 after it.
  const Case cases[] = {
      {"empty", {}},
      {"one byte", {7}},
      {"two bytes", {7, 7}},
      {"three equal bytes", {7, 7, 7}},
      {"three distinct bytes", {1, 2, 3}},
      {"four equal bytes: a literal and a match of 3", {9, 9, 9, 9}},
      {"all zeros", run(100000, 0)},
      {"all 255", run(70000, 255)},
      {"all distinct", distinct(256)},
      {"random 0..20", randomBytes(50000, 20, 1)},
      {"random 0..255", randomBytes(200000, 255, 2)},
      {"run of 258 after its first byte", run(259, 4)},
      {"runs around 258", concat({run(257, 1),
                                  {2},
                                  run(258, 1),
                                  {2},
                                  run(259, 1),
                                  {2},
                                  run(260, 1),
                                  {2},
                                  run(516, 1),
                                  {2},
                                  run(517, 1),
                                  {2},
                                  run(518, 1)})},
      {"runs of two, never a match", concat({{1, 1, 2, 2, 3, 3, 1, 1}})},
      {"random 65,534", randomBytes(65534, 255, 3)},
      {"random 65,535", randomBytes(65535, 255, 4)},
      {"random 65,536", randomBytes(65536, 255, 5)},
      {"zeros 65,535 then random",
       concat({run(65535, 0), randomBytes(3, 255, 6)})},
      {"random 262,139", randomBytes(262139, 255, 7)},
      {"random 262,140", randomBytes(262140, 255, 8)},
      {"random 262,141", randomBytes(262141, 255, 9)},
      {"a run across a stretch's end",
       concat({randomBytes(262130, 255, 10), run(300, 5)})},
      {"random, then zeros, then random",
       concat({randomBytes(300000, 255, 11), run(300000, 0),
               randomBytes(300000, 255, 12)})},
      {"1 MB of picture rows", pictureLike(1023, 1024, 13)},
      {"code lengths beyond 15 without a limit", fibonacciCounts(25)},
      {"every byte value once, then zeros",
       concat({distinct(256), run(5000, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checkRoundTrip(c.in);
  }
}

TEST(EncoderTest, NoInputGrowsBeyondStoredBlocks) {
  struct Case {
    std::size_t size;
    std::size_t streamSize;  // MaxCompressedSize: 11 + n up to 65,535
  };
  // For 65,536 bytes two stored blocks are needed: 2 + 2 * 5 + 4 = 16 bytes on top of the input.
  // For 1,000,000 it is 16 blocks, so 2 + 80 + 4 = 86.
  const Case cases[] = {
      {0, 11},        {1, 12},          {65535, 65546},
      {65536, 65552}, {262140, 262166}, {1000000, 1000086},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(MaxCompressedSize(c.size), c.streamSize);
    // Uniform random bytes leave Huffman coding almost nothing to gain, which pushes the stream
    // towards the bound.
    const bytes stream = checkRoundTrip(randomBytes(c.size, 255, 20));
    EXPECT_LE(stream.size(), c.streamSize);
  }
}

TEST(EncoderTest, RunsAndFewValuesCompress) {
  struct Case {
    const char* name;
    bytes in;
    std::size_t atMost;
  };
  // The limits work out to 120, 11,500 and 4,820 bytes; the last is a quarter of the 19,280 bytes
  // that the picture rows hold.
  const Case cases[] = {
      // 1 literal and 387 matches of 258, a bit or two each.
      {"100,000 zeros", run(100000, 0), 120},
      // Four values: 2 bits a byte with a dynamic code, a little more for
      // the length symbols of the chance runs.
      {"random 0..3", randomBytes(40000, 3, 30), 40000 / 4 * 115 / 100},
      {"picture rows", pictureLike(240, 80, 31), 19280 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LE(checkRoundTrip(c.in).size(), c.atMost);
  }
}

TEST(EncoderTest, StartsWithTheHeaderAndEndsWithTheAdler32) {
  const bytes in = {'W', 'i', 'k', 'i', 'p', 'e', 'd', 'i', 'a'};
  const bytes stream = checkRoundTrip(in);
  // Fatal, unlike the EXPECTs: the indexing and `stream.end() - 4` below need the 2 header bytes
  // and 4 checksum bytes to exist.
  ASSERT_GE(stream.size(), 6u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1], 0x01);
  // The Adler-32 of "Wikipedia" is 0x11E60398.
  const bytes tail(stream.end() - 4, stream.end());
  // The checksum is stored most significant byte first. The extra parentheses keep the macro from
  // splitting the braced list at its commas.
  EXPECT_EQ(tail, (bytes{0x11, 0xe6, 0x03, 0x98}));
}

TEST(EncoderTest, OneEncoderServesManyStreams) {
  // Shrinking and growing inputs through one encoder: scratch memory from a
  // larger stream must not leak into a smaller one.
  Encoder e;
  // The first input is longer than one stretch; the later ones shrink to 3 bytes, grow, drop to
  // nothing and grow again.
  const bytes inputs[] = {randomBytes(300000, 255, 40),
                          {1, 2, 3},
                          pictureLike(240, 80, 41),
                          {},
                          run(1000, 9)};
  for (const bytes& in : inputs) {
    SCOPED_TRACE(in.size());
    const auto got = e.Compress(in);
    bytes out;
    EXPECT_EQ(libdeflateAll(got, in.size(), out), "");
    EXPECT_EQ(out, in);
  }
}

// Random inputs of random shapes for a bounded time; each iteration
// mixes runs, literals from a small or full alphabet, and random lengths.
TEST(EncoderTest, RandomInputsRoundTrip) {
  std::mt19937 gen(12345);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int iteration = 0;
       iteration < 20000 && std::chrono::steady_clock::now() < deadline;
       ++iteration) {
    bytes in;
    // Zero pieces is allowed and gives an empty input. With at most 11 pieces of up to 1,999
    // bytes, an input stays below 22,000 bytes, so stretch ends are left to the fixed cases.
    const std::size_t pieces = gen() % 12;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t n = gen() % (gen() % 4 == 0 ? 2000 : 300);
      const int top = gen() % 2 ? 255 : static_cast<int>(gen() % 21);
      if (gen() % 2) {
        in.insert(in.end(), n, static_cast<std::uint8_t>(gen() % (top + 1)));
      } else {
        const bytes r = randomBytes(n, top, static_cast<unsigned>(gen()));
        in.insert(in.end(), r.begin(), r.end());
      }
    }
    SCOPED_TRACE(testing::Message()
                 << "iteration " << iteration << ", " << in.size() << " bytes");
    checkRoundTrip(in);
    // Stops at the first bad input, so that the trace names one iteration instead of flooding the
    // log.
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace flate
