// The drawing's sine waves, truncated to whole pixels: the stroke's path
// and the warp's shifts. A pure function of its arguments.
#pragma once

#include <cstdint>
#include <span>

namespace captchaengine {

// How far from a whole number (other than 0) the vector path's product may
// lie before it is recomputed through libm. Its own error is below 1e-13
// for every argument the drawing makes (wave_test.cc measures it), so a
// product this far from a whole number truncates as libm's does.
inline constexpr double waveMargin = 1e-9;

// out[i] = static_cast<std::int64_t>(amplitude *
// std::sin(static_cast<double>(i) * step)) for i in [0, out.size()), or with
// std::cos, exactly: every value is the one that expression gives. Where
// base::CpuHas(Avx2), four at a time by polynomials, falling back to libm
// for a value within waveMargin of a whole number; all through libm unless
// 0 < step, |amplitude| <= 64 and out.size() * step <= 2^20, the range in
// which the reduction to a quarter turn is exact and the error bound holds.
void truncatedSines(double amplitude, double step, std::span<std::int64_t> out);
void truncatedCosines(double amplitude, double step,
                      std::span<std::int64_t> out);

// The vector path's products amplitude * sin(i * step) (or cos) before
// truncation, for the tests that bound their error. Empty-handed (out
// untouched, false) where the processor has no vector path.
bool approximateWave(double amplitude, double step, bool cosine,
                     std::span<double> out);

}  // namespace captchaengine
