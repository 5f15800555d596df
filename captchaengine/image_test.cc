/*
 * Checks the captcha picture from its geometry up to the finished PNG: digit sizes, discs, glyphs,
 * the warp, the palette, whole pictures, the encoded file and the path that writes it to a stream.
 * Steps are tested alone on a blank raster; whole pictures are drawn from a seed made with a known
 * key, so their pixels, generator calls and hashes repeat from run to run. Faster code paths are
 * compared with plain ones, and the file is read back by independent decoders. The stream tests
 * share the global store, which their fixture replaces before each test and puts back afterwards.
 */
#include "captchaengine/image.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "captchaengine/captcha.h"
#include "captchaengine/font.h"
#include "captchaengine/random.h"
#include "captchaengine/store.h"
#include "platform/base/cpu.h"
#include "platform/deflate/deflate.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/png/png_testing.h"

namespace captchaengine {
namespace {

// The id behind most pictures here. Tests that need another id change one or two of its letters,
// so the length stays at twenty.
constexpr std::string_view someId = "ABCDEFGHIJKLMNOPQRST";

// Consecutive bytes counting up from `first`: 0 gives 0..31, 1 gives 1..32. Two different starts
// therefore give keys that differ in every position.
std::array<std::uint8_t, 32> fixedKey(std::uint8_t first = 0) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// Passes a key to deriveSeed itself instead of using the process key, which is drawn afresh at
// each start. The pinned hashes and the counted generator calls hold only because of this.
Image drawFixed(std::string_view id, const Digits& digits, std::int64_t width,
                std::int64_t height, std::uint8_t keyStart = 0) {
  return newImageFromSeed(
      deriveSeed(fixedKey(keyStart), imageSeedPurpose, id, digits), digits,
      width, height);
}

// An image with an empty raster of the engine's palette size, for the
// drawing steps on their own.
Image blank(std::int64_t width, std::int64_t height, std::int64_t dotSize = 1) {
  Image m;
  m.raster = PalettedRaster(width, height, std::vector<Color>(circleCount + 1));
  m.dotSize = dotSize;
  // Seeding with a constant makes any step that draws from the generator do the same in every run.
  m.rng.Seed({});
  return m;
}

// Collects the coordinates of every pixel whose index is not 0, the background. Comparing two such
// sets catches missing pixels and stray ones alike.
std::set<std::pair<std::int64_t, std::int64_t>> inked(const PalettedRaster& r) {
  std::set<std::pair<std::int64_t, std::int64_t>> points;
  for (std::int64_t y = 0; y < r.Height(); ++y) {
    for (std::int64_t x = 0; x < r.Width(); ++x) {
      if (r.ColorIndexAt(x, y) != 0) points.insert({x, y});
    }
  }
  return points;
}

// The 64-bit FNV-1a hash: xor the byte in, then multiply by the prime. Unsigned overflow wraps
// modulo 2^64, which the hash relies on, and the order of the bytes matters.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3;
  return h;
}

TEST(CalculateSizesTest, FitsTheDigitsIntoThePicture) {
  struct Case {
    std::int64_t width, height, digits;
    std::int64_t dotSize, numWidth, numHeight;
  };
  // In each row dotSize is numHeight divided by the glyph's 18 rows, rounded down and at least 1:
  // 40 / 18 gives 2, 500 / 18 gives 27, and 8 / 18 would give 0, so the smallest picture gets 1.
  const Case cases[] = {
      {240, 80, 6, 2, 24, 40},  // too tall from the width alone: height decides
      {240, 80, 10, 1, 19, 30},   // the width decides
      {16, 16, 1, 1, 4, 8},       // the smallest picture
      {480, 160, 10, 3, 37, 60},  //
      {80, 240, 6, 1, 5,
       10},  // taller than wide: the border comes from the width
      {240, 80, 250, 1, -1,
       1},  // glyphs overlap; nothing is clamped but dotSize
      {1000, 1000, 1, 27, 306, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " with " << c.digits);
    Image m;
    m.calculateSizes(c.width, c.height, c.digits);
    EXPECT_EQ(m.dotSize, c.dotSize);
    EXPECT_EQ(m.numWidth, c.numWidth);
    EXPECT_EQ(m.numHeight, c.numHeight);
  }
}

TEST(DrawCircleTest, DiscsHaveTheirPixelCountsAndShape) {
  const std::size_t counts[] = {1, 5, 21, 37};
  for (std::int64_t radius = 0; radius <= 3; ++radius) {
    SCOPED_TRACE(radius);
    // With its centre at 7 the largest disc, radius 3, spans 4 to 10, so nothing is cut off and
    // the counts are those of whole discs.
    Image m = blank(15, 15);
    m.drawCircle(7, 7, radius, 3);
    const auto points = inked(m.raster);
    EXPECT_EQ(points.size(), counts[radius]);
    for (const auto& [x, y] : points) {
      EXPECT_EQ(m.raster.ColorIndexAt(x, y), 3);
      const std::int64_t dx = x - 7, dy = y - 7;
      // For radius 2 the bound is 6: the offset (2,1) gives 5 and passes, (2,2) gives 8 and fails.
      // Exactly 21 offsets lie within 6 and 37 within 12, so for radii 2 and 3 the count and the
      // bound together fix the shape. For radius 1 the bound of 2 would admit nine pixels, and it
      // is the count of 5 that excludes the diagonals.
      EXPECT_LE(dx * dx + dy * dy, radius * radius + radius) << x << "," << y;
    }
  }
  // radius 2: rows y and y +- 1 from x - 2 to x + 2, rows y +- 2 from x - 1 to
  // x + 1
  Image m = blank(5, 5);
  m.drawCircle(2, 2, 2, 1);
  for (std::int64_t y = 0; y < 5; ++y) {
    for (std::int64_t x = 0; x < 5; ++x) {
      // The disc of radius 2 fills the 5x5 raster except for its four corners: 25 - 4 = 21, the
      // count expected above.
      const bool corner = (y == 0 || y == 4) && (x == 0 || x == 4);
      EXPECT_EQ(m.raster.ColorIndexAt(x, y), corner ? 0 : 1) << x << "," << y;
    }
  }
}

TEST(DrawCircleTest, DiscsAreCutAtTheEdgesWithoutNotice) {
  // The disc drawn whole in the middle of a large raster gives the offsets
  // that a clipped disc must keep, pixel for pixel.
  struct Case {
    std::int64_t x, y, radius;
  };
  // Centres lie inside, on the border and outside. The disc at (5,-2) with radius 3 still reaches
  // row 1, those at (-40,-40) and (60,60) miss the picture, so the wanted set is empty, and radius
  // 40 covers all 96 pixels.
  const Case cases[] = {
      {0, 0, 3},
      {11, 0, 2},
      {0, 7, 3},
      {11, 7, 3},
      {5, -2, 3},
      {-3, 3, 3},
      {14, 3, 3},
      {5, 10, 3},
      {-1, -1, 1},
      {-40, -40, 3},
      {60, 60, 2},
      {5, 3, 40},
      // Dots in the corners and on the sides, where nothing may be touched
      // beyond the picture.
      {0, 0, 0},
      {11, 7, 0},
      {0, 7, 1},
      {11, 0, 1},
      {5, 0, 0},
      {0, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " r" << c.radius);
    // The largest radius is 40, so around the centre 100 the disc spans 60 to 140 and is never
    // clipped here. A case with a radius above 100 would need a larger raster.
    Image whole = blank(201, 201);
    whole.drawCircle(100, 100, c.radius, 1);
    std::set<std::pair<std::int64_t, std::int64_t>> want;
    for (const auto& [x, y] : inked(whole.raster)) {
      // Moves the offset from the centre (100,100) to the case's centre. For the disc at (0,0),
      // the pixel (100,103) becomes (0,3) and is kept, while (99,100) becomes (-1,0) and is
      // dropped.
      const std::int64_t px = c.x + x - 100, py = c.y + y - 100;
      if (px >= 0 && px < 12 && py >= 0 && py < 8) want.insert({px, py});
    }
    // The 12x8 size must match the bounds used for the wanted set. Rows lie end to end in the
    // raster, so a write past the right edge would show up as a stray pixel at the start of the
    // next row.
    Image m = blank(12, 8);
    m.drawCircle(c.x, c.y, c.radius, 1);
    EXPECT_EQ(inked(m.raster), want);
  }
}

TEST(DrawDigitTest, EachInkCellIsOneDotAndTheFirstRowStartsAtX) {
  for (std::uint8_t d = 0; d < 10; ++d) {
    SCOPED_TRACE(static_cast<int>(d));
    Image m = blank(40, 40);  // dotSize 1: every dot is one pixel, no jitter
    m.drawDigit(font[d], 12, 9);
    const auto points = inked(m.raster);
    // One pixel per dot makes the number of inked pixels equal the number of ink cells, for
    // instance 61 for the digit 1. Two dots falling on the same pixel would make the count too
    // small.
    EXPECT_EQ(points.size(), static_cast<std::size_t>(std::count(
                                 font[d].begin(), font[d].end(), blackChar)));
    // The first row alone is compared column by column. For the rows below, the test fixes the
    // total count and the vertical range, which leaves them free to be shifted sideways.
    for (int xo = 0; xo < fontWidth; ++xo) {
      EXPECT_EQ(points.count({12 + xo, 9}), font[d][xo] == blackChar ? 1u : 0u)
          << xo;
    }
    for (const auto& p : points)
      EXPECT_TRUE(p.second >= 9 && p.second < 9 + fontHeight);
  }
}

// The warp as written pixel by pixel, trigonometry and all, against which
// the table-driven one must agree exactly.
PalettedRaster distortedReference(const PalettedRaster& old, double amplitude,
                                  double period) {
  // The angle for one pixel's step, 2 pi / period. The exact match depends on rounding, so the
  // index is multiplied by this quotient rather than divided by the period each time.
  const double dx = 6.283185307179586 / period;
  PalettedRaster out(old.Width(), old.Height(), old.Palette());
  for (std::int64_t x = 0; x < old.Width(); ++x) {
    for (std::int64_t y = 0; y < old.Height(); ++y) {
      // The row sets the sideways shift and the column the vertical one, so each can be worked out
      // once per row or column, which is what makes a table possible.
      const double xo = amplitude * std::sin(static_cast<double>(y) * dx);
      const double yo = amplitude * std::cos(static_cast<double>(x) * dx);
      // The casts cut towards zero, so a shift of -0.9 is none at all. With amplitude 7.3 the
      // pixel (0,0) has shifts 0 and 7 and takes its colour from (0,7). A source outside the
      // picture reads as 0.
      out.SetColorIndex(x, y,
                        old.ColorIndexAt(x + static_cast<std::int64_t>(xo),
                                         y + static_cast<std::int64_t>(yo)));
    }
  }
  return out;
}

TEST(DistortTest, MatchesThePixelByPixelWarp) {
  struct Case {
    std::int64_t width, height;
    double amplitude, period;
  };
  const Case cases[] = {
      {240, 80, 7.3, 150.2},
      {16, 16, 5.0, 100.0},
      {16, 16, 10.0, 199.9},
      {33, 250, 9.99, 120.5},
      {60, 20, 30.0, 40.0},  // shifts beyond the
                             // picture's sides
      // Vertical shifts beyond 127 rows, which the 32-column path cannot
      // hold, and widths that leave a few columns after the last 32.
      {70, 150, 140.0, 90.0},
      {100, 40, 8.5, 110.0},
  };
  // The standard fixes the output of mt19937 for a given seed, so the rasters are the same on
  // every platform.
  std::mt19937 gen(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " a" << c.amplitude);
    Image m = blank(c.width, c.height);
    // Indexes run from 1 to 19 and never take 0, which keeps 0 free to mark pixels fetched from
    // outside the picture.
    for (auto& px : m.raster.Pixels())
      px = static_cast<std::uint8_t>(1 + gen() % 19);
    // The reference has to be worked out first, because distort replaces the raster it reads from.
    const PalettedRaster want =
        distortedReference(m.raster, c.amplitude, c.period);
    m.distort(c.amplitude, c.period);
    ASSERT_EQ(m.raster.Width(), c.width);
    ASSERT_EQ(m.raster.Height(), c.height);
    EXPECT_TRUE(std::equal(m.raster.Pixels().begin(), m.raster.Pixels().end(),
                           want.Pixels().begin(), want.Pixels().end()));
    // Every pixel was painted, so a 0 can only come from outside the picture.
    EXPECT_NE(std::count(m.raster.Pixels().begin(), m.raster.Pixels().end(), 0),
              0);
  }
}

TEST(FontTest, GlyphOfOneIsTheTableOne) {
  struct Run {
    int fromRow, toRow;
    std::vector<std::pair<int, int>> columns;
  };
  // Rows and columns are inclusive at both ends. Rows 0 to 5 hold 2+3+4+5+4+3 = 21 ink cells, rows
  // 6 to 15 hold 20 and the two rows of the foot 20, which makes the 61 checked below.
  const Run runs[] = {
      {0, 0, {{5, 6}}},  {1, 1, {{4, 6}}},         {2, 2, {{3, 6}}},
      {3, 3, {{2, 6}}},  {4, 4, {{2, 3}, {5, 6}}}, {5, 5, {{2, 2}, {5, 6}}},
      {6, 15, {{5, 6}}}, {16, 17, {{1, 10}}},
  };
  Glyph want{};
  for (const Run& r : runs) {
    for (int yo = r.fromRow; yo <= r.toRow; ++yo) {
      for (auto [from, to] : r.columns) {
        for (int xo = from; xo <= to; ++xo)
          want[yo * fontWidth + xo] = blackChar;
      }
    }
  }
  // Comparing whole glyphs checks the blank cells too, since `want` starts out as zeros.
  EXPECT_EQ(font[1], want);
  EXPECT_EQ(std::count(font[1].begin(), font[1].end(), blackChar), 61);
}

TEST(FontTest, GlyphsAreDistinctAndFillTheBox) {
  std::set<Glyph> distinct(font.begin(), font.end());
  EXPECT_EQ(distinct.size(), 10u);
  for (int d = 0; d < 10; ++d) {
    SCOPED_TRACE(d);
    // The bounds start inside out, so the first ink cell sets all four. A glyph without ink would
    // keep top at fontHeight and fail.
    int left = fontWidth, right = -1, top = fontHeight, bottom = -1;
    for (int yo = 0; yo < fontHeight; ++yo) {
      for (int xo = 0; xo < fontWidth; ++xo) {
        const std::uint8_t cell = font[d][yo * fontWidth + xo];
        ASSERT_TRUE(cell == 0 || cell == blackChar);
        if (cell != blackChar) continue;
        left = std::min(left, xo), right = std::max(right, xo);
        top = std::min(top, yo), bottom = std::max(bottom, yo);
      }
    }
    EXPECT_EQ(top, 0);
    EXPECT_EQ(bottom, fontHeight - 1);
    // One blank column is tolerated at either side, but none of the rows at the top or bottom. The
    // digit 1 needs this, as its ink starts in column 1.
    EXPECT_LE(left, 1);
    EXPECT_GE(right, fontWidth - 2);
  }
}

TEST(PaletteTest, ShadesShiftThePrimaryColourEvenly) {
  for (std::uint8_t keyStart = 0; keyStart < 40; ++keyStart) {
    SCOPED_TRACE(static_cast<int>(keyStart));
    const Image m = drawFixed(someId, {1, 2, 3}, 64, 32, keyStart);
    const std::vector<Color>& p = m.raster.Palette();
    ASSERT_EQ(p.size(), 21u);
    EXPECT_EQ(p[0], (Color{255, 255, 255, 0}));
    const Color primary = p[1];
    EXPECT_EQ(primary.a, 255);
    EXPECT_LE(max3(primary.r, primary.g, primary.b), 128);
    for (std::size_t i = 2; i < p.size(); ++i) {
      // The subtraction is done in int, so darker shades give a negative shift. A channel that
      // wrapped past 0 or 255 would be off by 256 against the other two and fail.
      const int shift = p[i].r - primary.r;
      EXPECT_EQ(p[i].g - primary.g, shift) << i;
      EXPECT_EQ(p[i].b - primary.b, shift) << i;
      EXPECT_LE(max3(p[i].r, p[i].g, p[i].b), 254) << i;
      EXPECT_EQ(p[i].a, 255) << i;
    }
  }
}

TEST(NewImageTest, SameChallengeGivesTheSamePictureAndOthersDiffer) {
  const Digits digits = {3, 1, 4, 1, 5, 9};
  const Image first = drawFixed(someId, digits, 240, 80);
  const Image again = drawFixed(someId, digits, 240, 80);
  auto firstFile = first.encodedPNG();
  auto againFile = again.encodedPNG();
  ASSERT_TRUE(firstFile.has_value() && againFile.has_value());
  EXPECT_EQ(*firstFile, *againFile);

  struct Case {
    const char* name;
    std::string_view id;
    Digits digits;
    std::uint8_t keyStart;
  };
  // Each case changes one input by a single step: the last letter of the id, the last digit, or
  // the start of the key.
  const Case others[] = {
      {"another id", "ABCDEFGHIJKLMNOPQRSU", digits, 0},
      {"another digit", someId, {3, 1, 4, 1, 5, 8}, 0},
      {"another key", someId, digits, 1},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    const Image other = drawFixed(c.id, c.digits, 240, 80, c.keyStart);
    // Palette indexes are compared, not colours, so a different palette alone would not pass; the
    // drawing itself must differ.
    EXPECT_FALSE(
        std::equal(other.raster.Pixels().begin(), other.raster.Pixels().end(),
                   first.raster.Pixels().begin(), first.raster.Pixels().end()));
  }

  // Through the process key as well: the same id and digits, the same file.
  auto viaKey = NewImage(someId, digits, 240, 80).encodedPNG();
  // The process key changes from run to run, so this file can be compared with another from the
  // same process but not with a pinned one.
  auto viaKeyAgain = NewImage(someId, digits, 240, 80).encodedPNG();
  ASSERT_TRUE(viaKey.has_value() && viaKeyAgain.has_value());
  EXPECT_EQ(*viaKey, *viaKeyAgain);
}

TEST(NewImageTest, DrawsEverySizeFromSixteen) {
  // The loops give 25 x 25 sizes with four digit counts each, 2500 pictures; the list after them
  // adds extreme shapes and a digit count far beyond what fits.
  std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>> sizes;
  for (std::int64_t w = 16; w <= 40; ++w) {
    for (std::int64_t h = 16; h <= 40; ++h) {
      for (std::size_t n : {1, 4, 6, 10}) sizes.emplace_back(w, h, n);
    }
  }
  for (auto [w, h, n] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::size_t>>{
           {16, 400, 6},
           {400, 16, 6},
           {240, 80, 250},
           {1024, 512, 8},
           {97, 61, 3}}) {
    sizes.emplace_back(w, h, n);
  }
  for (auto [w, h, n] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " with " << n);
    // One digit repeated, chosen by the size, so that every glyph gets its turn as the sizes
    // change: 16x16 gives 32 % 10 = 2.
    const Digits digits(n, static_cast<std::uint8_t>((w + h) % 10));
    const Image m = drawFixed(someId, digits, w, h);
    ASSERT_EQ(m.raster.Width(), w);
    ASSERT_EQ(m.raster.Height(), h);
    const auto px = m.raster.Pixels();
    // The largest index allowed is 19, although the palette has 21 entries; the last entry is
    // never used by a pixel.
    ASSERT_LE(*std::max_element(px.begin(), px.end()), circleCount - 1);
  }
}

// Which generator calls the drawing makes is what fixes every pixel: the
// palette (22), the row's x and y (2), two per digit, the stroke (3, then
// dotSize per column), the warp (2) and four per circle. For these fixed
// seeds no bounded draw rejects a value, so each call is one counter step.
TEST(NewImageTest, MakesTheGeneratorCallsOfTheSteps) {
  struct Case {
    std::int64_t width, height;
    std::size_t digits;
    std::int64_t dotSize;
  };
  const Case cases[] = {
      {240, 80, 6, 2}, {240, 80, 10, 1}, {16, 16, 1, 1}, {480, 160, 10, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " with " << c.digits);
    const Image m = drawFixed(someId, Digits(c.digits, 7), c.width, c.height);
    // Checked first because the number of stroke calls depends on it; a wrong dotSize would
    // otherwise look like a wrong count of calls.
    ASSERT_EQ(m.dotSize, c.dotSize);
    // For 240x80 with six digits: 22 + 2 + 12 + 3 + 2 * 240 + 2 + 80 = 601 calls. For 16x16 with
    // one digit it is 127.
    const auto calls = static_cast<std::uint64_t>(
        22 + 2 + 2 * static_cast<std::int64_t>(c.digits) + 3 +
        c.dotSize * c.width + 2 + 4 * circleCount);
    // The counter stands one above the number of calls made since seeding, hence the subtraction.
    EXPECT_EQ(m.rng.ctr - 1, calls);
  }
}

// Pinned pictures: any change to the drawing, its order of draws or its
// arithmetic changes these hashes.
TEST(NewImageTest, FixedKeyGivesThePinnedPicture) {
  struct Case {
    std::int64_t width, height;
    Digits digits;
    std::uint64_t pixels;
  };
  const Case cases[] = {
      {240, 80, {1, 2, 3, 4, 5, 6}, 16867995544400122225u},
      {16, 16, {7}, 1051770670860668085u},
      {480, 160, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 926350444456728548u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Image m = drawFixed(someId, c.digits, c.width, c.height);
    // The hash covers the indexes and not the palette, so a change to the colours alone goes
    // unnoticed here.
    EXPECT_EQ(fnv1a(m.raster.Pixels()), c.pixels);
  }
}

// The vector paths (generator, waves, warp; with AVX-512 and with AVX2
// alone) and the portable ones draw the same pixels, over many challenges
// at sizes from the smallest to wide.
TEST(NewImageTest, VectorAndPortablePathsDrawTheSamePictures) {
  struct Case {
    std::int64_t width, height;
    std::size_t digits;
  };
  // The width 65 is two blocks of 32 columns and one column more, so the leftover handling is
  // exercised as well as the full blocks.
  const Case cases[] = {
      {240, 80, 6}, {16, 16, 1}, {480, 160, 10}, {1000, 90, 6}, {65, 300, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    for (int n = 0; n < 40; ++n) {
      std::string id(someId);
      // The first two letters count through the ids: n = 27 gives "BB" at the front. All 40 ids
      // differ, so each has a seed of its own.
      id[0] = static_cast<char>('A' + n % 26);
      id[1] = static_cast<char>('A' + n / 26);
      const Digits digits(c.digits, static_cast<std::uint8_t>(n % 10));
      auto drawn = [&](unsigned allowed) {
        // The restriction must stay in force until the picture is drawn and hashed. `cpu` is
        // destroyed after the return value has been worked out, so both happen under it.
        base::ScopedCpu cpu(allowed);
        return fnv1a(drawFixed(id, digits, c.width, c.height).raster.Pixels());
      };
      const std::uint64_t portable = drawn(0);
      ASSERT_EQ(drawn(base::AllIsas), portable) << id;
      ASSERT_EQ(drawn(static_cast<unsigned>(base::Isa::Avx2)), portable) << id;
    }
  }
}

TEST(EncodedPngTest, LibpngReadsTheLayoutAndThePixels) {
  struct Case {
    std::int64_t width, height;
    std::size_t digits;
  };
  for (const Case& c :
       {Case{240, 80, 6}, Case{16, 16, 1}, Case{480, 160, 10}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const Image m = drawFixed(someId, Digits(c.digits, 8), c.width, c.height);
    auto file = m.encodedPNG();
    ASSERT_TRUE(file.has_value()) << file.error().message;
    auto got = png::DecodeForTest(*file);
    ASSERT_TRUE(got.has_value()) << got.error().message;

    // Five is the least possible: the three header chunks, one IDAT and IEND. It is asserted
    // because the indexing below depends on it.
    ASSERT_GE(got->chunkTypes.size(), 5u);
    EXPECT_EQ(got->chunkTypes[0], "IHDR");
    EXPECT_EQ(got->chunkTypes[1], "PLTE");
    EXPECT_EQ(got->chunkTypes[2], "tRNS");
    for (std::size_t i = 3; i + 1 < got->chunkTypes.size(); ++i) {
      EXPECT_EQ(got->chunkTypes[i], "IDAT");
    }
    EXPECT_EQ(got->chunkTypes.back(), "IEND");
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->bitDepth, 8);
    EXPECT_EQ(got->colorType, 3);
    EXPECT_EQ(got->interlace, 0);
    // In a palette PNG, entries beyond the end of tRNS are opaque. The single byte 0 thus makes
    // entry 0 transparent and leaves the other twenty at alpha 255.
    EXPECT_EQ(got->trns, std::vector<std::uint8_t>{0});
    ASSERT_EQ(got->palette.size(), 21u);
    // The file holds entry 0 as zeros throughout, whereas the raster's is white with alpha 0, so
    // the comparison with the raster's palette starts at 1. The sum is 0 only if all four parts
    // are.
    EXPECT_EQ(got->palette[0].r + got->palette[0].g + got->palette[0].b +
                  got->palette[0].a,
              0);
    for (std::size_t i = 1; i < 21; ++i) {
      const Color& want = m.raster.Palette()[i];
      const png::Rgba& have = got->palette[i];
      EXPECT_EQ((Color{have.r, have.g, have.b, have.a}), want) << i;
    }
    // One filter byte per row, each 0 for no filtering, so the stored rows are the raster's rows
    // unchanged.
    EXPECT_EQ(got->filters,
              std::vector<std::uint8_t>(static_cast<std::size_t>(c.height), 0));
    EXPECT_TRUE(std::equal(got->pixels.begin(), got->pixels.end(),
                           m.raster.Pixels().begin(), m.raster.Pixels().end()));
    EXPECT_LE(*std::max_element(got->pixels.begin(), got->pixels.end()), 19);
  }
}

// The rows of the pictures of every size these tests draw, through the run
// encoder on each path the processor has: the paths agree byte for byte,
// and zlib's inflate and libdeflate's decoder both give the rows back.
TEST(EncodedPngTest, RowsOfEveryTestSizeRoundTripOnEveryPath) {
  struct Case {
    std::int64_t width, height;
    std::size_t digits;
  };
  const Case cases[] = {
      {240, 80, 6},   {240, 80, 10}, {16, 16, 1},     {480, 160, 10},
      {80, 240, 6},   {16, 400, 6},  {400, 16, 6},    {240, 80, 250},
      {1024, 512, 8}, {97, 61, 3},   {1000, 1000, 1},
  };
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " with " << c.digits);
    const Image m = drawFixed(someId, Digits(c.digits, 5), c.width, c.height);
    std::vector<std::uint8_t> rows;
    const auto px = m.raster.Pixels();
    const auto w = static_cast<std::size_t>(c.width);
    for (std::size_t at = 0; at < px.size(); at += w) {
      // Builds what a PNG compresses: a filter byte 0 before each row. A 240x80 picture gives 241
      // * 80 = 19280 bytes.
      rows.push_back(0);
      rows.insert(rows.end(), px.begin() + static_cast<std::ptrdiff_t>(at),
                  px.begin() + static_cast<std::ptrdiff_t>(at + w));
    }
    flate::Encoder e;
    const auto first = e.Compress(rows, flate::Path::Portable);
    // The portable result is copied because the same encoder compresses again below, and the copy
    // is also what both decoders read.
    const std::vector<std::uint8_t> stream(first.begin(), first.end());
    for (const flate::Path p : {flate::Path::Avx2, flate::Path::Avx512}) {
      if (!flate::Supported(p)) continue;
      const auto other = e.Compress(rows, p);
      EXPECT_TRUE(
          std::equal(other.begin(), other.end(), stream.begin(), stream.end()))
          << static_cast<int>(p);
    }

    // The spare byte lets a stream that decodes to one byte too many show up as a wrong length
    // rather than as a full buffer.
    std::vector<std::uint8_t> back(rows.size() + 1);
    // Holds the capacity going in and the decoded length coming out.
    uLongf n = static_cast<uLongf>(back.size());
    ASSERT_EQ(uncompress(back.data(), &n, stream.data(),
                         static_cast<uLong>(stream.size())),
              Z_OK);
    back.resize(n);
    EXPECT_EQ(back, rows);
    // Overwrites zlib's output, so the comparison after libdeflate cannot pass on bytes left from
    // the first decoding.
    std::fill(back.begin(), back.end(), 0xee);
    std::size_t got = 0;
    // Given a place for the length, libdeflate also accepts output shorter than the buffer, so
    // `got` has to be checked separately.
    ASSERT_EQ(libdeflate_zlib_decompress(d, stream.data(), stream.size(),
                                         back.data(), back.size(), &got),
              LIBDEFLATE_SUCCESS);
    EXPECT_EQ(got, rows.size());
    EXPECT_EQ(back, rows);
  }
  libdeflate_free_decompressor(d);
}

// Keeps every Write it is given, or fails each with `failure`.
class memoryWriter final : public os::Writer {
 public:
  base::Result<std::int64_t> Write(
      std::span<const std::uint8_t> data) override {
    // Recorded before the failure is looked at, so failed attempts are counted too.
    writes.emplace_back(data.begin(), data.end());
    if (failure) return *failure;
    return static_cast<std::int64_t>(data.size());
  }
  std::vector<std::vector<std::uint8_t>> writes;
  std::optional<base::Error> failure;
};

class WriteImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = globalStore;
    SetCustomStore(NewMemoryStore(CollectNum, Expiration, clock, scheduler));
  }
  // Runs before the fixture's members are destroyed, so the global store is no longer the one
  // built on this clock and scheduler by the time they go.
  void TearDown() override { SetCustomStore(saved); }

  // Must be declared before the scheduler, which is constructed from it.
  os::FakeClock clock;
  os::FakeScheduler scheduler{clock};
  std::shared_ptr<Store> saved;
};

TEST_F(WriteImageTest,
       WritesTheChallengesPictureInOneWriteAndKeepsTheChallenge) {
  const Digits digits = {2, 7, 1, 8, 2, 8};
  globalStore->Set(someId, digits);
  memoryWriter w;
  auto r = WriteImage(w, someId, StdWidth, StdHeight);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(w.writes.size(), 1u);
  // The process key is the same throughout the run, so drawing the same id and digits directly
  // gives the bytes that WriteImage must have sent.
  auto want = NewImage(someId, digits, StdWidth, StdHeight).encodedPNG();
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(w.writes[0], *want);
  memoryWriter direct;
  auto n = NewImage(someId, digits, StdWidth, StdHeight).WriteTo(direct);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, static_cast<std::int64_t>(want->size()));

  // Writing does not use the challenge up: a second request gets the same picture. It is the check
  // of the answer that removes it, after which the id is unknown and nothing is written.
  memoryWriter again;
  ASSERT_TRUE(WriteImage(again, someId, StdWidth, StdHeight).has_value());
  EXPECT_EQ(again.writes, w.writes);
  EXPECT_TRUE(VerifyString(someId, "271828"));
  memoryWriter afterCheck;
  auto gone = WriteImage(afterCheck, someId, StdWidth, StdHeight);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "captcha: id not found");
  EXPECT_TRUE(afterCheck.writes.empty());
}

// Each thread keeps its last picture's memory for the next: a picture
// after a larger or a smaller one, or after one too large to keep, is the
// picture NewImage draws, byte for byte.
TEST_F(WriteImageTest, PictureAfterAnotherIsItsOwn) {
  struct Case {
    std::int64_t width, height;
    Digits digits;
  };
  // The order matters, since each picture follows the one before on the same thread. The digits 1
  // to 6 at 240x80 come both early and straight after the oversized picture, and must look the
  // same both times.
  const Case cases[] = {
      {480, 160, {9, 9, 9, 9, 9, 9, 9, 9}},
      {240, 80, {1, 2, 3, 4, 5, 6}},
      {16, 16, {7}},
      {240, 80, {6, 5, 4, 3, 2, 1}},
      {1200, 1000, {3, 1, 4}},  // past what a thread keeps
      {240, 80, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    // Replaces the digits held under the same id, so each case asks for a new challenge without a
    // new id.
    globalStore->Set(someId, c.digits);
    memoryWriter w;
    ASSERT_TRUE(WriteImage(w, someId, c.width, c.height).has_value());
    const auto want =
        NewImage(someId, c.digits, c.width, c.height).encodedPNG();
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(w.writes.size(), 1u);
    EXPECT_TRUE(w.writes[0] == *want);
  }
}

TEST_F(WriteImageTest, RefusesWithoutWriting) {
  globalStore->Set("empty", {});
  globalStore->Set(someId, {1, 2, 3});
  struct Case {
    const char* name;
    std::string_view id;
    std::int64_t width, height;
    base::Code code;
    std::string message;
  };
  // A challenge stored without digits is reported just like an unknown id. The sizes 15x80 and
  // 240x15 are one pixel short in one direction, so each side is checked separately.
  const Case cases[] = {
      {"unknown id", "nope", 240, 80, base::Code::NotFound,
       "captcha: id not found"},
      {"no digits", "empty", 240, 80, base::Code::NotFound,
       "captcha: id not found"},
      {"narrow", someId, 15, 80, base::Code::Failed,
       "captcha: image size below 16x16"},
      {"low", someId, 240, 15, base::Code::Failed,
       "captcha: image size below 16x16"},
      {"nothing", someId, 0, 0, base::Code::Failed,
       "captcha: image size below 16x16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memoryWriter w;
    auto r = WriteImage(w, c.id, c.width, c.height);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST_F(WriteImageTest, PassesTheWritersErrorOnUnchanged) {
  globalStore->Set(someId, {4, 2});
  // Two errors with different codes, so that neither the code nor the message can be replaced by a
  // general one along the way.
  for (const base::Error& e :
       {base::Fail("write /img/x.png: no space left on device"),
        base::Error{base::Code::Closed, "stream closed"}}) {
    SCOPED_TRACE(e.message);
    memoryWriter w;
    w.failure = e;
    auto r = WriteImage(w, someId, 100, 40);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, e.code);
    EXPECT_EQ(r.error().message, e.message);
    // Exactly one attempt: a failed write is not tried again.
    EXPECT_EQ(w.writes.size(), 1u);
  }
}

}  // namespace
}  // namespace captchaengine
