#include "captchaengine/wave.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CONTACTD_WAVE_X86 1
#endif

namespace captchaengine {
namespace {

std::int64_t trunc64(double v) { return static_cast<std::int64_t>(v); }

// The expression the drawing's values are defined by.
std::int64_t libmValue(double amplitude, double step, bool cosine,
                       std::size_t i) {
  const double t = static_cast<double>(i) * step;
  return trunc64(amplitude * (cosine ? std::cos(t) : std::sin(t)));
}

void libmWave(double amplitude, double step, bool cosine,
              std::span<std::int64_t> out, std::size_t from) {
  for (std::size_t i = from; i < out.size(); ++i)
    out[i] = libmValue(amplitude, step, cosine, i);
}

#if CONTACTD_WAVE_X86

// π/2 as the sum of a 33-bit head, so that q * head is exact for every
// quadrant count q below 2^20, and the rest of it as a double (Cody and
// Waite's reduction).
constexpr double halfPiHead = 1.57079632673412561417e+00;
constexpr double halfPiTail = 6.07710050650619224932e-11;
constexpr double twoOverPi = 6.36619772367581382433e-01;

// Taylor coefficients, 1/n! with alternating signs, in powers of r^2: on
// |r| <= π/4 the first term left out (r^17 / 17! for the sine, r^16 / 16!
// for the cosine) is below 1e-15.
constexpr double sinCoeff[] = {
    -1.0 / 6,        1.0 / 120,        -1.0 / 5040,         1.0 / 362880,
    -1.0 / 39916800, 1.0 / 6227020800, -1.0 / 1307674368000};
constexpr double cosCoeff[] = {
    -1.0 / 2,       1.0 / 24,        -1.0 / 720,        1.0 / 40320,
    -1.0 / 3628800, 1.0 / 479001600, -1.0 / 87178291200};

[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d plusTimes(
    double c0, double c1, __m256d z) {
  return _mm256_add_pd(_mm256_set1_pd(c0),
                       _mm256_mul_pd(_mm256_set1_pd(c1), z));
}

// c[0] + c[1] z + ... + c[6] z^6 in Estrin's order: pairs whose chains
// run side by side, instead of one chain of six steps.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d
polynomial(__m256d z, const double (&c)[7]) {
  const __m256d z2 = _mm256_mul_pd(z, z);
  const __m256d low = plusTimes(c[0], c[1], z);
  const __m256d mid = plusTimes(c[2], c[3], z);
  const __m256d high = plusTimes(c[4], c[5], z);
  const __m256d top =
      _mm256_add_pd(high, _mm256_mul_pd(z2, _mm256_set1_pd(c[6])));
  return _mm256_add_pd(
      low, _mm256_mul_pd(z2, _mm256_add_pd(mid, _mm256_mul_pd(z2, top))));
}

// amplitude * sin(t) (cos when `cosine`) for the four t = (i + 0..3) * step,
// each within about 2e-15 * |amplitude| of the true product.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256d waveAt(
    double amplitude, double step, bool cosine, std::size_t i) {
  const __m256d index = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(i)),
                                      _mm256_setr_pd(0, 1, 2, 3));
  // The same product the scalar expression forms.
  const __m256d t = _mm256_mul_pd(index, _mm256_set1_pd(step));
  const __m256d q =
      _mm256_round_pd(_mm256_mul_pd(t, _mm256_set1_pd(twoOverPi)),
                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d r = _mm256_sub_pd(
      _mm256_sub_pd(t, _mm256_mul_pd(q, _mm256_set1_pd(halfPiHead))),
      _mm256_mul_pd(q, _mm256_set1_pd(halfPiTail)));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d sinR = _mm256_add_pd(
      r, _mm256_mul_pd(_mm256_mul_pd(r, r2), polynomial(r2, sinCoeff)));
  const __m256d cosR = _mm256_add_pd(
      _mm256_set1_pd(1.0), _mm256_mul_pd(r2, polynomial(r2, cosCoeff)));
  // Quadrant n of t: sin t is sin r, cos r, -sin r, -cos r for n mod 4 =
  // 0 to 3, and cos t is sin t one quadrant on.
  __m256i n = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(q));
  if (cosine) n = _mm256_add_epi64(n, _mm256_set1_epi64x(1));
  const __m256i odd = _mm256_cmpeq_epi64(
      _mm256_and_si256(n, _mm256_set1_epi64x(1)), _mm256_set1_epi64x(1));
  const __m256d value = _mm256_blendv_pd(sinR, cosR, _mm256_castsi256_pd(odd));
  const __m256i sign =
      _mm256_slli_epi64(_mm256_and_si256(n, _mm256_set1_epi64x(2)), 62);
  const __m256d signedValue = _mm256_xor_pd(value, _mm256_castsi256_pd(sign));
  return _mm256_mul_pd(_mm256_set1_pd(amplitude), signedValue);
}

// Lanes whose product lies within waveMargin of a whole number other than
// 0: there the truncation of the approximation might differ from libm's.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline int nearBoundary(
    __m256d p) {
  const __m256d a = _mm256_andnot_pd(_mm256_set1_pd(-0.0), p);
  const __m256d k =
      _mm256_round_pd(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m256d d = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(a, k));
  const __m256d close =
      _mm256_and_pd(_mm256_cmp_pd(d, _mm256_set1_pd(waveMargin), _CMP_LE_OQ),
                    _mm256_cmp_pd(k, _mm256_set1_pd(1.0), _CMP_GE_OQ));
  return _mm256_movemask_pd(close);
}

__attribute__((target("avx2"))) void vectorWave(double amplitude, double step,
                                                bool cosine,
                                                std::span<std::int64_t> out) {
  std::size_t i = 0;
  for (; i + 4 <= out.size(); i += 4) {
    const __m256d p = waveAt(amplitude, step, cosine, i);
    const __m256i whole = _mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(p));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + i), whole);
    for (int lanes = nearBoundary(p); lanes != 0; lanes &= lanes - 1) {
      const std::size_t at =
          i +
          static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(lanes)));
      out[at] = libmValue(amplitude, step, cosine, at);
    }
  }
  libmWave(amplitude, step, cosine, out, i);
}

__attribute__((target("avx2"))) void vectorProducts(double amplitude,
                                                    double step, bool cosine,
                                                    std::span<double> out) {
  for (std::size_t i = 0; i < out.size(); i += 4) {
    double four[4];
    _mm256_storeu_pd(four, waveAt(amplitude, step, cosine, i));
    std::memcpy(out.data() + i, four,
                sizeof(double) * std::min<std::size_t>(4, out.size() - i));
  }
}

#endif

void wave(double amplitude, double step, bool cosine,
          std::span<std::int64_t> out) {
#if CONTACTD_WAVE_X86
  const bool inRange = step > 0 && std::fabs(amplitude) <= 64 &&
                       static_cast<double>(out.size()) * step <= 0x1p20;
  if (inRange && base::CpuHas(base::Isa::Avx2)) {
    vectorWave(amplitude, step, cosine, out);
    return;
  }
#endif
  libmWave(amplitude, step, cosine, out, 0);
}

}  // namespace

void truncatedSines(double amplitude, double step,
                    std::span<std::int64_t> out) {
  wave(amplitude, step, false, out);
}

void truncatedCosines(double amplitude, double step,
                      std::span<std::int64_t> out) {
  wave(amplitude, step, true, out);
}

bool approximateWave(double amplitude, double step, bool cosine,
                     std::span<double> out) {
#if CONTACTD_WAVE_X86
  if (!base::CpuHas(base::Isa::Avx2)) return false;
  vectorProducts(amplitude, step, cosine, out);
  return true;
#else
  (void)amplitude, (void)step, (void)cosine, (void)out;
  return false;
#endif
}

}  // namespace captchaengine
