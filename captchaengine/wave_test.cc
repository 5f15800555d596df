#include "captchaengine/wave.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/cpu.h"

namespace captchaengine {
namespace {

constexpr double twoPi = 6.283185307179586;
// The drawing's widest side, and its waves' amplitudes and periods: the
// stroke takes amplitude 5 to 20 and period 80 to 180, the warp 5 to 10 and
// 100 to 200.
constexpr std::size_t widest = 4096;
constexpr double largestAmplitude = 20;

std::int64_t expected(double amplitude, double step, bool cosine,
                      std::size_t i) {
  const double t = static_cast<double>(i) * step;
  return static_cast<std::int64_t>(amplitude *
                                   (cosine ? std::cos(t) : std::sin(t)));
}

std::vector<std::int64_t> wave(double amplitude, double step, bool cosine,
                               std::size_t n) {
  std::vector<std::int64_t> out(n);
  if (cosine) {
    truncatedCosines(amplitude, step, out);
  } else {
    truncatedSines(amplitude, step, out);
  }
  return out;
}

// The margin's soundness: the vector path's product stays within a
// thousandth of waveMargin of libm's over the arguments the drawing makes,
// so that a product farther than waveMargin from a whole number lies on
// the same side of it as libm's and truncates alike. The error grows with
// the amplitude, so the largest one is taken.
TEST(WaveTest, ApproximationErrorIsFarBelowTheMargin) {
  std::vector<double> got(widest);
  if (!approximateWave(1, 0.1, false, got)) GTEST_SKIP() << "no vector path";
  double worst = 0;
  for (double period = 80; period <= 200; period += 0.37) {
    const double step = twoPi / period;
    for (const bool cosine : {false, true}) {
      ASSERT_TRUE(approximateWave(largestAmplitude, step, cosine, got));
      for (std::size_t i = 0; i < widest; ++i) {
        const double t = static_cast<double>(i) * step;
        const double want =
            largestAmplitude * (cosine ? std::cos(t) : std::sin(t));
        worst = std::max(worst, std::fabs(got[i] - want));
      }
    }
  }
  EXPECT_LT(worst, waveMargin / 1000) << worst;
}

// Products a few units in the last place from a whole number, where an
// approximation alone truncates the wrong way: for a column i and a
// period, the amplitude k / sin(i * step) and its neighbouring doubles.
TEST(WaveTest, ProductsAtAWholeNumberTruncateAsLibmDoes) {
  struct Case {
    double period;
    std::size_t column;
    int whole;
  };
  const Case cases[] = {
      {80.0, 17, 5},  {80.0, 21, 19},   {123.4, 30, 7},    {180.0, 44, 12},
      {199.9, 51, 9}, {100.0, 2000, 6}, {150.5, 4090, 17}, {97.25, 613, 10},
  };
  for (const bool vector : {true, false}) {
    base::ScopedCpu cpu(vector ? base::AllIsas : 0);
    for (const Case& c : cases) {
      for (const bool cosine : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << c.period << " " << c.column << " " << c.whole
                     << (cosine ? " cos" : " sin") << (vector ? "" : " libm"));
        const double step = twoPi / c.period;
        const double t = static_cast<double>(c.column) * step;
        const double at = std::fabs(cosine ? std::cos(t) : std::sin(t));
        double amplitude = c.whole / at;
        for (int k = 0; k < 4; ++k) amplitude = std::nextafter(amplitude, 0.0);
        for (int k = 0; k < 9; ++k) {
          const auto got = wave(amplitude, step, cosine, c.column + 3);
          EXPECT_EQ(got[c.column], expected(amplitude, step, cosine, c.column))
              << amplitude;
          amplitude = std::nextafter(amplitude, 100.0);
        }
      }
    }
  }
}

// Outside the range the vector path is made for, the values still are
// libm's: an amplitude whose product the approximation misses by far more
// than the margin, and a wave too long for the exact reduction.
TEST(WaveTest, OutsideTheVectorRangeEveryValueIsLibms) {
  struct Case {
    const char* name;
    double amplitude, step;
    std::size_t length;
  };
  const Case cases[] = {
      {"amplitude 1e12", 1e12, 0.05, 4096},
      {"a wave far past 2^20", 19.5, 1e9, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool cosine : {false, true}) {
      const auto got = wave(c.amplitude, c.step, cosine, c.length);
      for (std::size_t i = 0; i < c.length; ++i) {
        if (got[i] != expected(c.amplitude, c.step, cosine, i)) {
          ADD_FAILURE() << "at " << i << (cosine ? " cos" : " sin");
          break;
        }
      }
    }
  }
}

// Every value, on both paths, over random waves of the drawing's ranges.
TEST(WaveTest, EveryValueIsTheLibmExpression) {
  std::mt19937_64 gen(28);
  std::uniform_real_distribution<double> amplitude(5, largestAmplitude);
  std::uniform_real_distribution<double> period(80, 200);
  for (const bool vector : {true, false}) {
    base::ScopedCpu cpu(vector ? base::AllIsas : 0);
    for (int n = 0; n < 200; ++n) {
      const double a = amplitude(gen);
      const double step = twoPi / period(gen);
      const bool cosine = n % 2 == 1;
      // Lengths that leave 0 to 3 values after the last four.
      const std::size_t length = widest - static_cast<std::size_t>(n % 4);
      const auto got = wave(a, step, cosine, length);
      for (std::size_t i = 0; i < length; ++i) {
        if (got[i] != expected(a, step, cosine, i)) {
          ADD_FAILURE() << "amplitude " << a << " step " << step << " at " << i
                        << (vector ? "" : " libm");
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace captchaengine
