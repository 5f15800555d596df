/*
 * Tests the PNG writer by decoding its files with DecodeForTest and comparing chunk list, header,
 * palette, filters and pixels with the input. Further tests cover refused input and the encoder
 * state that each thread keeps: output must be the same after other pictures, on a new thread and
 * with several threads at work. Pictures are seeded noise, so a repeated call with the same
 * arguments gives the same input.
 */
#include "platform/png/png.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/png/png_testing.h"

namespace png {
namespace {

// Gives `n` indexes from 0 to colours - 1, so a palette needs at least `colours` entries to cover
// them. Both ends of the range can occur.
std::vector<std::uint8_t> noise(std::size_t n, int colours, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, colours - 1);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(pick(gen));
  return v;
}

// Red rises while green falls, so entry 3 is (3, 252, 7): shifted entries or swapped channels show
// up in a comparison. With n = 257 the last entry wraps round to red 0, which does not matter as
// that palette is refused for its size.
std::vector<Rgba> opaque(int n) {
  std::vector<Rgba> p;
  for (int i = 0; i < n; ++i) {
    p.push_back({static_cast<std::uint8_t>(i),
                 static_cast<std::uint8_t>(255 - i), 7, 255});
  }
  return p;
}

// Works on its own copy of the palette; `at` must be below its size, as it is not checked.
std::vector<Rgba> withAlpha(std::vector<Rgba> p, std::size_t at,
                            std::uint8_t alpha) {
  p[at].a = alpha;
  return p;
}

TEST(EncodeIndexedTest, DecodesToTheSameLayoutAndPixels) {
  struct Case {
    const char* name;
    std::int64_t width, height;
    std::vector<Rgba> palette;
    std::vector<std::uint8_t> trns;  // expected tRNS bytes; none when empty
    std::size_t idatChunks;
  };
  // Expected tRNS bytes stop at the last entry that is not opaque: alpha 128 at index 3 of 6 gives
  // four bytes, and the two opaque entries after it are left out. The last case has rows of 1100
  // indexes and a filter byte, 1101 x 1000 = 1,101,000 bytes. Noise over all 256 values does not
  // compress, so the stream passes the 1,048,576 bytes of one IDAT chunk and needs a second.
  const Case cases[] = {
      {"one pixel, one opaque colour", 1, 1, opaque(1), {}, 1},
      {"transparent entry 0", 7, 3, withAlpha(opaque(21), 0, 0), {0}, 1},
      {"translucent entry in the middle",
       5,
       4,
       withAlpha(opaque(6), 3, 128),
       {255, 255, 255, 128},
       1},
      {"last entry transparent",
       4,
       4,
       withAlpha(opaque(3), 2, 0),
       {255, 255, 0},
       1},
      {"full palette", 16, 16, opaque(256), {}, 1},
      {"stream over several IDAT chunks", 1100, 1000, opaque(256), {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pixels = noise(static_cast<std::size_t>(c.width * c.height),
                              static_cast<int>(c.palette.size()), 1);
    auto file = EncodeIndexed(c.width, c.height, pixels, c.palette);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    auto got = DecodeForTest(*file);
    ASSERT_TRUE(got.has_value()) << got.error().message;

    std::vector<std::string> chunks = {"IHDR", "PLTE"};
    if (!c.trns.empty()) chunks.push_back("tRNS");
    // Inserts the name idatChunks times, so the comparison fixes the number of chunks as well as
    // their order.
    chunks.insert(chunks.end(), c.idatChunks, "IDAT");
    chunks.push_back("IEND");
    EXPECT_EQ(got->chunkTypes, chunks);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->bitDepth, 8);
    EXPECT_EQ(got->colorType, 3);
    EXPECT_EQ(got->interlace, 0);
    EXPECT_EQ(got->trns, c.trns);
    ASSERT_EQ(got->palette.size(), c.palette.size());
    for (std::size_t i = 0; i < c.palette.size(); ++i) {
      const Rgba& want = c.palette[i];
      const Rgba& have = got->palette[i];
      EXPECT_EQ(have.a, want.a) << i;
      if (want.a == 0) {  // an invisible colour is written black
        EXPECT_EQ(have.r + have.g + have.b, 0) << i;
      } else {
        EXPECT_EQ(have.r, want.r) << i;
        EXPECT_EQ(have.g, want.g) << i;
        EXPECT_EQ(have.b, want.b) << i;
      }
    }
    // One filter byte per row, each 0.
    EXPECT_EQ(got->filters,
              std::vector<std::uint8_t>(static_cast<std::size_t>(c.height), 0));
    EXPECT_EQ(got->pixels, pixels);
  }
}

TEST(EncodeIndexedTest, RefusesWhatAPngCannotHold) {
  struct Case {
    const char* name;
    std::int64_t width, height;
    std::size_t pixels;
    int colours;
    std::uint8_t index;  // the value of every pixel
    const char* message;
  };
  // Each case gets past the checks that run before the one it names. Zero width comes with 0
  // pixels, so the count 0 x 4 would match and only the size check can refuse it. Eight and ten
  // pixels lie on either side of 3 x 3 = 9, and index 2 is the first one beyond a palette of two.
  const Case cases[] = {
      {"zero width", 0, 4, 0, 2, 0, "png: picture size out of range"},
      {"negative height", 4, -1, 0, 2, 0, "png: picture size out of range"},
      {"width past 2^31 - 1", 0x80000000, 1, 1, 2, 0,
       "png: picture size out of range"},
      {"empty palette", 2, 2, 4, 0, 0, "png: a palette has 1 to 256 entries"},
      {"palette of 257", 2, 2, 4, 257, 0,
       "png: a palette has 1 to 256 entries"},
      {"too few pixels", 3, 3, 8, 2, 0,
       "png: pixel count does not match the picture size"},
      {"too many pixels", 3, 3, 10, 2, 0,
       "png: pixel count does not match the picture size"},
      {"index without an entry", 2, 2, 4, 2, 2,
       "png: pixel index beyond the palette"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> pixels(c.pixels, c.index);
    auto file = EncodeIndexed(c.width, c.height, pixels, opaque(c.colours));
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, c.message);
  }
}

// The compressor state is reused and reset between pictures: a picture's
// bytes must not depend on what was encoded before, here or elsewhere.
TEST(EncodeIndexedTest, SamePictureGivesSameBytesWhateverCameBefore) {
  const auto palette = withAlpha(opaque(21), 0, 0);
  // The two pictures differ in size and in number of colours, so state left over from `b` would be
  // likely to change the second encoding of `a`. Both stay within the 21 palette entries.
  const auto a = noise(240 * 80, 3, 1);
  const auto b = noise(64 * 64, 21, 2);
  auto first = EncodeIndexed(240, 80, a, palette);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(EncodeIndexed(64, 64, b, palette).has_value());
  auto again = EncodeIndexed(240, 80, a, palette);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);

  // A new thread starts with fresh scratch memory, unlike this one. If encoding fails there, the
  // vector stays empty and the comparison below fails.
  std::vector<std::uint8_t> elsewhere;
  std::thread([&] {
    auto r = EncodeIndexed(240, 80, a, palette);
    if (r) elsewhere = *r;
  }).join();
  EXPECT_EQ(elsewhere, *first);
}

// Encodings running at once each get a compressor of their own from the
// pool: every thread's pictures come out as they do alone.
TEST(EncodeIndexedConcurrencyTest, ThreadsEncodingAtOnceGetTheirOwnBytes) {
  const auto palette = withAlpha(opaque(21), 0, 0);
  constexpr int threads = 4;
  constexpr int rounds = 20;
  std::vector<std::vector<std::uint8_t>> pictures;
  std::vector<std::vector<std::uint8_t>> alone;
  for (int t = 0; t < threads; ++t) {
    // Each thread gets its own number of colours, 2 to 5, and its own seed, 10 to 13, so bytes
    // that strayed from one thread's picture into another's would be noticed.
    pictures.push_back(noise(120 * 40, 2 + t, static_cast<unsigned>(10 + t)));
    auto file = EncodeIndexed(120, 40, pictures.back(), palette);
    ASSERT_TRUE(file.has_value());
    alone.push_back(*file);
  }
  // Each thread writes only its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> mismatches(threads, 0);
  std::vector<std::thread> encoders;
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    encoders.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        auto file = EncodeIndexed(120, 40, pictures[t], palette);
        // The failure test comes first, so an error is counted as a mismatch and never
        // dereferenced.
        if (!file || *file != alone[t]) ++mismatches[t];
      }
    });
  }
  for (auto& e : encoders) e.join();
  EXPECT_EQ(mismatches, std::vector<int>(threads, 0));
}

}  // namespace
}  // namespace png
