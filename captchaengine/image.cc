#include "captchaengine/image.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <utility>

#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/wave.h"
#include "platform/base/cpu.h"
#include "platform/os/file.h"
#include "platform/png/png.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CONTACTD_IMAGE_X86 1
#endif

namespace captchaengine {
namespace {

// The most bytes a thread keeps for its next picture (its raster and its
// file): a challenge picture needs far less, and a large size drawn once
// does not hold its memory for the life of the thread.
constexpr std::size_t keptPerThread = std::size_t{1} << 20;

// 2π as the drawing uses it: the double nearest to it.
constexpr double twoPi = 6.283185307179586;

// Every conversion of a double to an integer in the drawing truncates
// toward zero, which is what the language's conversion does.
std::int64_t trunc64(double v) { return static_cast<std::int64_t>(v); }

std::uint8_t shifted(std::uint8_t channel, std::int64_t by) {
  return static_cast<std::uint8_t>(std::int64_t{channel} + by);
}

// One row of the warp: row[x] = pixels[rowStart + x + offset[x]] for x in
// [from, to), every index inside `pixels`. Eight pixels are gathered into
// one word and stored at once, which keeps the stores from waiting on the
// loads.
void warpRow(const std::uint8_t* pixels, std::int64_t rowStart,
             const std::int64_t* offset, std::uint8_t* row, std::int64_t from,
             std::int64_t to) {
  std::int64_t x = from;
  if constexpr (std::endian::native == std::endian::little) {
    for (; x + 8 <= to; x += 8) {
      std::uint64_t word = 0;
      for (int k = 0; k < 8; ++k) {
        word |= std::uint64_t{pixels[rowStart + x + k + offset[x + k]]}
                << (8 * k);
      }
      std::memcpy(row + x, &word, sizeof word);
    }
  }
  for (; x < to; ++x) row[x] = pixels[rowStart + x + offset[x]];
}

// The warp's source and tables for one picture. Row r of the picture is
// row pad + r of `padded`, which has `pad` rows of 0 above and below, so
// that a fetch from outside the picture reads 0 without a check.
struct warpSource {
  std::int64_t width = 0;
  std::int64_t pad = 0;
  std::vector<std::uint8_t> padded;
  std::vector<std::int64_t> columnOffset;  // a column's shift times width
  // For the vector path, when every shift fits in 8 bits: the shifts, and
  // the smallest and largest in each run of 32 columns from column 0.
  std::vector<std::int8_t> shift8;
  std::vector<std::int8_t> chunkLow;
  std::vector<std::int8_t> chunkHigh;
};

// Fills `w`, reusing its buffers: a thread draws one picture after another
// at the same few sizes, so after the first nothing is allocated. A shift
// of the picture's height or more fetches from outside for every row, and
// is taken as the height.
void makeWarpSource(warpSource& w, std::span<const std::uint8_t> pixels,
                    std::int64_t width, std::int64_t height,
                    std::span<const std::int64_t> columnShift,
                    std::int64_t reach) {
  w.width = width;
  w.pad = std::min(reach, height);
  // Every byte is written below, so the buffer is not cleared first.
  w.padded.resize(static_cast<std::size_t>((height + 2 * w.pad) * width));
  const auto padBytes = static_cast<std::size_t>(w.pad * width);
  std::memset(w.padded.data(), 0, padBytes);
  std::memcpy(w.padded.data() + padBytes, pixels.data(), pixels.size());
  std::memset(w.padded.data() + padBytes + pixels.size(), 0, padBytes);
  w.columnOffset.resize(columnShift.size());
  for (std::size_t x = 0; x < columnShift.size(); ++x)
    w.columnOffset[x] = std::clamp(columnShift[x], -w.pad, w.pad) * width;
  w.shift8.clear();
  w.chunkLow.clear();
  w.chunkHigh.clear();
  // Below 32 columns there is no run to take whole.
  if (!base::CpuHas(base::Isa::Avx2) || w.pad > 127 || width < 32) return;
  w.shift8.resize(columnShift.size());
  for (std::size_t x = 0; x < columnShift.size(); ++x)
    w.shift8[x] =
        static_cast<std::int8_t>(std::clamp(columnShift[x], -w.pad, w.pad));
  for (std::size_t x = 0; x + 32 <= w.shift8.size(); x += 32) {
    const auto [low, high] = std::minmax_element(
        w.shift8.begin() + static_cast<std::ptrdiff_t>(x),
        w.shift8.begin() + static_cast<std::ptrdiff_t>(x + 32));
    w.chunkLow.push_back(*low);
    w.chunkHigh.push_back(*high);
  }
}

#if CONTACTD_IMAGE_X86
// Row y of the warp with the horizontal shift sx, for columns [from, to)
// whose source columns lie inside, 32 at a time: in a run of 32 columns
// the vertical shift takes only a few values, and for each the source row
// it names is loaded whole and blended into the columns that have it. The
// same pixels as warpRow. REQUIRES: w.shift8 set.
__attribute__((target("avx2"))) void warpRowAvx2(
    const warpSource& w, std::int64_t y, std::int64_t sx, std::uint8_t* row,
    std::int64_t from, std::int64_t to) {
  const std::int64_t rowStart = (w.pad + y) * w.width + sx;
  const std::int64_t firstChunk = (from + 31) / 32;
  const std::int64_t endChunk = std::max(firstChunk, to / 32);
  const std::int64_t headEnd = std::min(to, firstChunk * 32);
  warpRow(w.padded.data(), rowStart, w.columnOffset.data(), row, from, headEnd);
  for (std::int64_t k = firstChunk; k < endChunk; ++k) {
    const std::int64_t x = 32 * k;
    const __m256i shifts =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&w.shift8[x]));
    __m256i out = _mm256_setzero_si256();
    for (int c = w.chunkLow[k]; c <= w.chunkHigh[k]; ++c) {
      const std::uint8_t* source = w.padded.data() + rowStart + c * w.width + x;
      const __m256i pixels =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
      const __m256i mine =
          _mm256_cmpeq_epi8(shifts, _mm256_set1_epi8(static_cast<char>(c)));
      out = _mm256_blendv_epi8(out, pixels, mine);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + x), out);
  }
  warpRow(w.padded.data(), rowStart, w.columnOffset.data(), row,
          std::max(headEnd, endChunk * 32), to);
}
#endif

// The pixel at the centre of a dot of radius 0 or 1 whose whole plus sign
// lies inside the raster; null for another radius or a dot near the edge.
[[gnu::always_inline]] inline std::uint8_t* smallDotCentre(
    PalettedRaster& raster, std::int64_t x, std::int64_t y,
    std::int64_t radius) {
  const std::int64_t width = raster.Width();
  if (static_cast<std::uint64_t>(radius) > 1 || x < 1 || y < 1 ||
      x + 1 >= width || y + 1 >= raster.Height())
    return nullptr;
  return raster.Pixels().data() + y * width + x;
}

// The dot drawCircle paints for radius 0 or 1 (one pixel, or a plus sign
// of five), when the whole plus sign lies inside: the same pixels without a
// check each, the arms written either way with their own value for radius
// 0, since a stroke dot's radius is random and a branch on it would miss
// half the time. Inlined into the callers that paint dots by the hundred.
// Returns false, painting nothing, for another radius or a dot near the
// edge.
[[gnu::always_inline]] inline bool paintSmallDot(PalettedRaster& raster,
                                                 std::int64_t x, std::int64_t y,
                                                 std::int64_t radius,
                                                 std::uint8_t colorIdx) {
  std::uint8_t* centre = smallDotCentre(raster, x, y, radius);
  if (centre == nullptr) return false;
  const std::int64_t width = raster.Width();
  centre[0] = colorIdx;
  const auto arm = static_cast<std::uint8_t>(-radius);  // 0xff or 0
  auto paint = [&](std::uint8_t& p) {
    p = static_cast<std::uint8_t>((p & ~arm) | (colorIdx & arm));
  };
  paint(centre[-1]);
  paint(centre[1]);
  paint(centre[-width]);
  paint(centre[width]);
  return true;
}

// paintSmallDot for a radius the caller fixes for many dots in a row, so
// that the branch on it is taken the same way each time: the arms are
// plain stores, with no read of the pixels under them.
[[gnu::always_inline]] inline bool paintFixedDot(PalettedRaster& raster,
                                                 std::int64_t x, std::int64_t y,
                                                 std::int64_t radius,
                                                 std::uint8_t colorIdx) {
  std::uint8_t* centre = smallDotCentre(raster, x, y, radius);
  if (centre == nullptr) return false;
  const std::int64_t width = raster.Width();
  centre[0] = colorIdx;
  if (radius == 1) {
    centre[-1] = colorIdx;
    centre[1] = colorIdx;
    centre[-width] = colorIdx;
    centre[width] = colorIdx;
  }
  return true;
}

// The bound of randomBrightness's draw: max - max3(c) taken as an 8-bit
// value.
std::int64_t brightnessBound(Color c, std::uint8_t max) {
  return static_cast<std::uint8_t>(max - std::max({c.r, c.g, c.b}));
}

// randomBrightness's colour for the value `drawn`: c shifted by drawn less
// min3(c).
Color brightened(Color c, std::int64_t drawn) {
  const std::int64_t n = drawn - std::min({c.r, c.g, c.b});
  return Color{shifted(c.r, n), shifted(c.g, n), shifted(c.b, n), c.a};
}

}  // namespace

PalettedRaster::PalettedRaster(std::int64_t columns, std::int64_t rows,
                               std::vector<Color> colors)
    : width(columns),
      height(rows),
      palette(std::move(colors)),
      pixels(static_cast<std::size_t>(columns * rows), 0) {
  assert(columns >= 0 && rows >= 0);
}

void PalettedRaster::Reset(std::int64_t columns, std::int64_t rows,
                           std::span<const Color> colors) {
  assert(columns >= 0 && rows >= 0);
  width = columns;
  height = rows;
  palette.assign(colors.begin(), colors.end());
  pixels.assign(static_cast<std::size_t>(columns * rows), 0);
}

std::uint8_t min3(std::uint8_t x, std::uint8_t y, std::uint8_t z) {
  return std::min({x, y, z});
}

std::uint8_t max3(std::uint8_t x, std::uint8_t y, std::uint8_t z) {
  return std::max({x, y, z});
}

std::array<Color, circleCount + 1> Image::getRandomPalette() {
  std::array<Color, circleCount + 1> palette;
  // Transparent white in memory; the file writes its colour as black.
  palette[0] = Color{255, 255, 255, 0};
  // The 22 draws in a row through the look-ahead reader; Int(0, n - 1)
  // is Intn(n), its error for a bound of 0 alike.
  siprngAhead ahead(rng);
  Color primary;
  primary.r = static_cast<std::uint8_t>(ahead.Int(0, 128));
  primary.g = static_cast<std::uint8_t>(ahead.Int(0, 128));
  primary.b = static_cast<std::uint8_t>(ahead.Int(0, 128));
  primary.a = 255;
  palette[1] = primary;
  // Each shade comes from the primary colour, never from the shade before:
  // randomBrightness(primary, 255) each.
  const std::int64_t bound = brightnessBound(primary, 255);
  for (int i = 2; i <= circleCount; ++i)
    palette[i] = brightened(primary, ahead.Int(0, bound - 1));
  return palette;
}

Color Image::randomBrightness(Color c, std::uint8_t max) {
  return brightened(c, rng.Intn(brightnessBound(c, max)));
}

void Image::calculateSizes(std::int64_t width, std::int64_t height,
                           std::int64_t ncount) {
  const std::int64_t border = height < width ? height / 4 : width / 4;
  const auto w = static_cast<double>(width - 2 * border);
  const auto h = static_cast<double>(height - 2 * border);
  double nw = w / static_cast<double>(ncount);
  // 18 rows of glyph against 11 columns plus one dot of spacing; the
  // product first, then the quotient.
  double nh = (nw * 18) / 12;
  if (nh > h) {
    nh = h;
    nw = 0.6666666666666666 * h;  // the double nearest to 12 / 18
  }
  dotSize = trunc64(nh / 18);
  if (dotSize < 1) dotSize = 1;
  // Not clamped: many digits in a narrow picture give 0 or less, and the
  // glyphs then overlap.
  numWidth = trunc64(nw) - dotSize;
  numHeight = trunc64(nh);
}

void Image::drawDigit(const Glyph& digit, std::int64_t x, std::int64_t y) {
  const double skf = rng.Float(-0.7, 0.7);
  const std::int64_t r = dotSize / 2;
  y += rng.Int(-r, r);
  // The slant is summed row by row in double precision, not computed as
  // row * skf, and each row starts at the truncated sum.
  auto xs = static_cast<double>(x);
  for (int yo = 0; yo < fontHeight; ++yo) {
    // The row's ink cells as bits, visited from the left: the same dots in
    // the same order as testing every cell, without a branch per cell.
    unsigned ink = 0;
    for (int xo = 0; xo < fontWidth; ++xo) {
      ink |= unsigned{digit[static_cast<std::size_t>(yo * fontWidth + xo)] ==
                      blackChar}
             << xo;
    }
    for (; ink != 0; ink &= ink - 1) {
      const int xo = std::countr_zero(ink);
      const std::int64_t cx = x + xo * dotSize, cy = y + yo * dotSize;
      if (!paintFixedDot(raster, cx, cy, r, 1)) drawCircle(cx, cy, r, 1);
    }
    xs += skf;
    x = trunc64(xs);
  }
}

void Image::drawCircle(std::int64_t x, std::int64_t y, std::int64_t radius,
                       std::uint8_t colorIdx) {
  // Nearly every disc of a picture is a dot of radius 0 or 1; the method
  // below paints those as one pixel and as a plus sign of five.
  if (radius == 0 || radius == 1) {
    if (paintSmallDot(raster, x, y, radius, colorIdx)) return;
    raster.SetColorIndex(x, y, colorIdx);
    if (radius == 0) return;
    raster.SetColorIndex(x - 1, y, colorIdx);
    raster.SetColorIndex(x + 1, y, colorIdx);
    raster.SetColorIndex(x, y - 1, colorIdx);
    raster.SetColorIndex(x, y + 1, colorIdx);
    return;
  }
  raster.SetColorIndex(x, y + radius, colorIdx);
  raster.SetColorIndex(x, y - radius, colorIdx);
  drawHorizLine(x - radius, x + radius, y, colorIdx);
  std::int64_t f = 1 - radius;
  std::int64_t dfx = 1;
  std::int64_t dfy = -2 * radius;
  std::int64_t xo = 0;
  std::int64_t yo = radius;
  while (xo < yo) {
    if (f >= 0) {
      yo--;
      dfy += 2;
      f += dfy;
    }
    xo++;
    dfx += 2;
    f += dfx;
    drawHorizLine(x - xo, x + xo, y + yo, colorIdx);
    drawHorizLine(x - xo, x + xo, y - yo, colorIdx);
    drawHorizLine(x - yo, x + yo, y + xo, colorIdx);
    drawHorizLine(x - yo, x + yo, y - xo, colorIdx);
  }
}

void Image::drawHorizLine(std::int64_t fromX, std::int64_t toX, std::int64_t y,
                          std::uint8_t colorIdx) {
  const std::int64_t width = raster.Width();
  if (y < 0 || y >= raster.Height()) return;
  // Clipping the run first sets exactly the pixels that setting each point
  // (and ignoring those outside) would.
  const std::int64_t from = std::max<std::int64_t>(fromX, 0);
  const std::int64_t to = std::min(toX, width - 1);
  if (from > to) return;
  std::memset(raster.Pixels().data() + y * width + from, colorIdx,
              static_cast<std::size_t>(to - from + 1));
}

void Image::strikeThrough() {
  const std::int64_t maxx = raster.Width();
  const std::int64_t maxy = raster.Height();
  const std::int64_t y = rng.Int(maxy / 3, maxy - maxy / 3);
  const double amplitude = rng.Float(5, 20);
  const double period = rng.Float(80, 180);
  const double dx = twoPi / period;
  // The sideways offset uses the fixed row y, so it is the same for every
  // column: the stroke moves as a whole.
  const double xo = amplitude * std::cos(static_cast<double>(y) * dx);
  // Int(0, dotSize) for every dot, with its bound worked out once.
  siprngAhead ahead(rng);
  const bool fixedBound = dotSize < 0x7fffffff;
  const auto bound = siprngAhead::MakeBound31(
      static_cast<std::int32_t>(fixedBound ? dotSize + 1 : 1));
  // The stroke's height at each column, amplitude * sin(x * dx) truncated.
  thread_local std::vector<std::int64_t> rise;
  rise.resize(static_cast<std::size_t>(maxx));
  truncatedSines(amplitude, dx, rise);
  for (std::int64_t x = 0; x < maxx; ++x) {
    for (std::int64_t yn = 0; yn < dotSize; ++yn) {
      const std::int64_t r =
          fixedBound ? ahead.Int31n(bound) : ahead.Int(0, dotSize);
      const std::int64_t cx = x + trunc64(xo);
      const std::int64_t cy = y + rise[x] + yn * dotSize;
      if (!paintSmallDot(raster, cx, cy, r / 2, 1))
        drawCircle(cx, cy, r / 2, 1);
    }
  }
}

void Image::distort(double amplitude, double period) {
  const double dx = twoPi / period;
  const std::int64_t width = raster.Width();
  const std::int64_t height = raster.Height();

  // Pixel (x, y) takes the old pixel (x + trunc(amplitude * sin(y * dx)),
  // y + trunc(amplitude * cos(x * dx))). The first shift depends on the row
  // only and the second on the column only, so each is computed once, by
  // the same double expression.
  thread_local std::vector<std::int64_t> rowShift, columnShift;
  rowShift.resize(static_cast<std::size_t>(height));
  truncatedSines(amplitude, dx, rowShift);
  columnShift.resize(static_cast<std::size_t>(width));
  truncatedCosines(amplitude, dx, columnShift);
  std::int64_t reach = 0;  // the largest vertical shift either way
  for (const std::int64_t shift : columnShift)
    reach = std::max(reach, shift < 0 ? -shift : shift);
  std::uint8_t* pixels = raster.Pixels().data();
  // One per thread, its buffers kept from picture to picture.
  thread_local warpSource source;
  makeWarpSource(source, raster.Pixels(), width, height, columnShift, reach);
  for (std::int64_t y = 0; y < height; ++y) {
    const std::int64_t sx = rowShift[y];
    // Only columns whose source column lies inside fetch anything; the rest
    // become 0.
    const std::int64_t xFrom = std::clamp<std::int64_t>(-sx, 0, width);
    const std::int64_t xTo = std::clamp<std::int64_t>(width - sx, xFrom, width);
    std::uint8_t* row = pixels + y * width;
    std::memset(row, 0, static_cast<std::size_t>(xFrom));
    std::memset(row + xTo, 0, static_cast<std::size_t>(width - xTo));
#if CONTACTD_IMAGE_X86
    if (!source.shift8.empty()) {
      warpRowAvx2(source, y, sx, row, xFrom, xTo);
      continue;
    }
#endif
    warpRow(source.padded.data(), (source.pad + y) * width + sx,
            source.columnOffset.data(), row, xFrom, xTo);
  }
}

void Image::fillWithCircles(std::int64_t n, std::int64_t maxradius) {
  const std::int64_t width = raster.Width();
  const std::int64_t height = raster.Height();
  siprngAhead ahead(rng);
  for (std::int64_t i = 0; i < n; ++i) {
    // Colours 1 to 19: entry 20 of the palette is never painted.
    const std::int64_t colour = ahead.Int(1, circleCount - 1);
    const std::int64_t r = ahead.Int(1, maxradius);
    const std::int64_t cx = ahead.Int(r, width - r);
    const std::int64_t cy = ahead.Int(r, height - r);
    drawCircle(cx, cy, r, static_cast<std::uint8_t>(colour));
  }
}

namespace {

base::Result<void> encodeInto(const PalettedRaster& raster,
                              std::vector<std::uint8_t>& out) {
  std::array<png::Rgba, 256> palette;
  const std::vector<Color>& colors = raster.Palette();
  if (colors.size() > palette.size())
    return base::Fail("png: a palette has 1 to 256 entries");
  for (std::size_t i = 0; i < colors.size(); ++i)
    palette[i] = {colors[i].r, colors[i].g, colors[i].b, colors[i].a};
  return png::EncodeIndexedInto(out, raster.Width(), raster.Height(),
                                raster.Pixels(),
                                std::span(palette).first(colors.size()));
}

}  // namespace

base::Result<std::vector<std::uint8_t>> Image::encodedPNG() const {
  std::vector<std::uint8_t> file;
  if (auto r = encodeInto(raster, file); !r) return std::move(r).error();
  return file;
}

base::Result<std::int64_t> Image::WriteTo(os::Writer& w) const {
  // One buffer per thread, kept from picture to picture.
  thread_local std::vector<std::uint8_t> file;
  auto encoded = encodeInto(raster, file);
  base::Result<std::int64_t> written =
      encoded ? w.Write(file) : std::move(encoded).error();
  if (file.capacity() > keptPerThread) std::vector<std::uint8_t>().swap(file);
  return written;
}

namespace {

// Draws the picture into `m`, whose raster's memory it reuses.
void drawInto(Image& m, const std::array<std::uint8_t, 16>& seed,
              const Digits& digits, std::int64_t width, std::int64_t height) {
  m.rng.Seed(seed);
  m.raster.Reset(width, height, m.getRandomPalette());
  const auto n = static_cast<std::int64_t>(digits.size());
  m.calculateSizes(width, height, n);

  // The placement border is a fifth of the smaller side, not the quarter
  // that calculateSizes keeps free.
  const std::int64_t border = std::min(width, height) / 5;
  const std::int64_t maxx = width - n * (m.numWidth + m.dotSize) - m.dotSize;
  const std::int64_t maxy = height - m.numHeight - 2 * m.dotSize;
  std::int64_t x = m.rng.Int(border, maxx - border);
  const std::int64_t y = m.rng.Int(border, maxy - border);
  for (const std::uint8_t d : digits) {
    assert(d < font.size());
    m.drawDigit(font[d], x, y);
    x += m.numWidth + m.dotSize;
  }

  m.strikeThrough();
  const double amplitude = m.rng.Float(5, 10);
  const double period = m.rng.Float(100, 200);
  m.distort(amplitude, period);
  m.fillWithCircles(circleCount, m.dotSize);
}

}  // namespace

Image newImageFromSeed(const std::array<std::uint8_t, 16>& seed,
                       const Digits& digits, std::int64_t width,
                       std::int64_t height) {
  Image m;
  drawInto(m, seed, digits, width, height);
  return m;
}

Image NewImage(std::string_view id, const Digits& digits, std::int64_t width,
               std::int64_t height) {
  return newImageFromSeed(deriveSeed(imageSeedPurpose, id, digits), digits,
                          width, height);
}

base::Result<void> WriteImage(os::Writer& w, std::string_view id,
                              std::int64_t width, std::int64_t height) {
  // Below this size some bounds of the drawing's random draws fall below 1.
  if (width < MinImageSide || height < MinImageSide) {
    return base::Fail("captcha: image size below 16x16");
  }
  const Digits digits = globalStore->Get(id, false);
  if (digits.empty()) return ErrNotFound;
  // One picture per thread, its raster kept from picture to picture.
  thread_local Image m;
  drawInto(m, deriveSeed(imageSeedPurpose, id, digits), digits, width, height);
  auto written = m.WriteTo(w);
  if (m.raster.PixelCapacity() > keptPerThread) m = Image{};
  if (!written) return std::move(written).error();
  return {};
}

}  // namespace captchaengine
