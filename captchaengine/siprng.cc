#include "captchaengine/siprng.h"

#include <bit>

#include "platform/base/cpu.h"
#include "platform/base/fatal_error.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CONTACTD_SIPRNG_X86 1
#endif

namespace captchaengine {
namespace {

std::uint64_t readLittleEndian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void sipRound(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2,
                     std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

#if CONTACTD_SIPRNG_X86
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i rotl4(
    __m256i v, int by) {
  return _mm256_or_si256(_mm256_slli_epi64(v, by),
                         _mm256_srli_epi64(v, 64 - by));
}

// v in every lane.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i all(
    std::uint64_t v) {
  return _mm256_set1_epi64x(static_cast<long long>(v));
}

// The state of four SipHash computations, lane i of each word belonging to
// the i-th.
struct sipState4 {
  __m256i v0, v1, v2, v3;
};

[[gnu::always_inline]] __attribute__((target("avx2"))) inline void sipRound4(
    sipState4& s) {
  // Rotating a 64-bit lane by 32 swaps its halves, and by 16 moves its
  // bytes up two places.
  constexpr int swapHalves = 0xb1;
  const __m256i upTwoBytes =
      _mm256_setr_epi8(6, 7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13, 6,
                       7, 0, 1, 2, 3, 4, 5, 14, 15, 8, 9, 10, 11, 12, 13);
  s.v0 = _mm256_add_epi64(s.v0, s.v1);
  s.v1 = rotl4(s.v1, 13);
  s.v1 = _mm256_xor_si256(s.v1, s.v0);
  s.v0 = _mm256_shuffle_epi32(s.v0, swapHalves);
  s.v2 = _mm256_add_epi64(s.v2, s.v3);
  s.v3 = _mm256_shuffle_epi8(s.v3, upTwoBytes);
  s.v3 = _mm256_xor_si256(s.v3, s.v2);
  s.v0 = _mm256_add_epi64(s.v0, s.v3);
  s.v3 = rotl4(s.v3, 21);
  s.v3 = _mm256_xor_si256(s.v3, s.v0);
  s.v2 = _mm256_add_epi64(s.v2, s.v1);
  s.v1 = rotl4(s.v1, 17);
  s.v1 = _mm256_xor_si256(s.v1, s.v2);
  s.v2 = _mm256_shuffle_epi32(s.v2, swapHalves);
}

// siphash of the eight messages first to first + 7 into out[0] to out[7],
// as two sets of four lanes whose rounds interleave, since one set alone
// leaves the processor waiting on each round's chain of steps.
__attribute__((target("avx2"))) void siphash8(std::uint64_t k0,
                                              std::uint64_t k1,
                                              std::uint64_t first,
                                              std::uint64_t* out) {
  const __m256i firstFour =
      _mm256_add_epi64(all(first), _mm256_set_epi64x(3, 2, 1, 0));
  const __m256i m[2] = {firstFour, _mm256_add_epi64(firstFour, all(4))};
  sipState4 s[2];
  for (int g = 0; g < 2; ++g) {
    s[g].v0 = all(k0 ^ 0x736f6d6570736575);
    s[g].v1 = all(k1 ^ 0x646f72616e646f6d);
    s[g].v2 = all(k0 ^ 0x6c7967656e657261);
    s[g].v3 = _mm256_xor_si256(all(k1 ^ 0x7465646279746573), m[g]);
  }
  for (int r = 0; r < 2; ++r) sipRound4(s[0]), sipRound4(s[1]);
  const __m256i last = all(std::uint64_t{8} << 56);
  for (int g = 0; g < 2; ++g) {
    s[g].v0 = _mm256_xor_si256(s[g].v0, m[g]);
    s[g].v3 = _mm256_xor_si256(s[g].v3, last);
  }
  for (int r = 0; r < 2; ++r) sipRound4(s[0]), sipRound4(s[1]);
  for (int g = 0; g < 2; ++g) {
    s[g].v0 = _mm256_xor_si256(s[g].v0, last);
    s[g].v2 = _mm256_xor_si256(s[g].v2, all(0xff));
  }
  for (int r = 0; r < 4; ++r) sipRound4(s[0]), sipRound4(s[1]);
  for (int g = 0; g < 2; ++g) {
    const __m256i h = _mm256_xor_si256(_mm256_xor_si256(s[g].v0, s[g].v1),
                                       _mm256_xor_si256(s[g].v2, s[g].v3));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), h);
  }
}

// siphash8 with eight lanes in one register each, rotations included:
// half the instructions, in one chain of rounds.

// The lanes rotated left by `by`. The masked form with every lane kept:
// g++ 12's header for the plain one warns of an uninitialised value.
template <int by>
[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512i rol8(
    __m512i v) {
  return _mm512_maskz_rol_epi64(0xff, v, by);
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline void sipRound8(
    __m512i& v0, __m512i& v1, __m512i& v2, __m512i& v3) {
  v0 = _mm512_add_epi64(v0, v1);
  v1 = rol8<13>(v1);
  v1 = _mm512_xor_si512(v1, v0);
  v0 = rol8<32>(v0);
  v2 = _mm512_add_epi64(v2, v3);
  v3 = rol8<16>(v3);
  v3 = _mm512_xor_si512(v3, v2);
  v0 = _mm512_add_epi64(v0, v3);
  v3 = rol8<21>(v3);
  v3 = _mm512_xor_si512(v3, v0);
  v2 = _mm512_add_epi64(v2, v1);
  v1 = rol8<17>(v1);
  v1 = _mm512_xor_si512(v1, v2);
  v2 = rol8<32>(v2);
}

[[gnu::always_inline]] __attribute__((target("avx512f"))) inline __m512i all8(
    std::uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}

__attribute__((target("avx512f"))) void siphash8Avx512(std::uint64_t k0,
                                                       std::uint64_t k1,
                                                       std::uint64_t first,
                                                       std::uint64_t* out) {
  const __m512i m =
      _mm512_add_epi64(all8(first), _mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0));
  __m512i v0 = all8(k0 ^ 0x736f6d6570736575);
  __m512i v1 = all8(k1 ^ 0x646f72616e646f6d);
  __m512i v2 = all8(k0 ^ 0x6c7967656e657261);
  __m512i v3 = _mm512_xor_si512(all8(k1 ^ 0x7465646279746573), m);
  for (int r = 0; r < 2; ++r) sipRound8(v0, v1, v2, v3);
  const __m512i last = all8(std::uint64_t{8} << 56);
  v0 = _mm512_xor_si512(v0, m);
  v3 = _mm512_xor_si512(v3, last);
  for (int r = 0; r < 2; ++r) sipRound8(v0, v1, v2, v3);
  v0 = _mm512_xor_si512(v0, last);
  v2 = _mm512_xor_si512(v2, all8(0xff));
  for (int r = 0; r < 4; ++r) sipRound8(v0, v1, v2, v3);
  const __m512i h =
      _mm512_xor_si512(_mm512_xor_si512(v0, v1), _mm512_xor_si512(v2, v3));
  _mm512_storeu_si512(out, h);
}
#endif

// Int63n's draw for a bound `n` >= 1 from anything with Uint64(): by
// rejection above the largest multiple of n below 2^63.
template <typename Draws>
std::uint64_t draw63n(Draws& d, std::uint64_t n) {
  constexpr std::uint64_t low63 = 0x7fffffffffffffff;
  const std::uint64_t max = low63 - (std::uint64_t{1} << 63) % n;
  std::uint64_t v = d.Uint64() & low63;
  while (v > max) v = d.Uint64() & low63;
  return v % n;
}

// The count of values from..to. It is computed with wrap-around, so a range
// too wide for a signed bound gives 0 or less and fails as a bound, as an
// empty range (0) does, instead of overflowing.
std::int64_t rangeSize(std::int64_t from, std::int64_t to) {
  if (to < from) return 0;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(to) -
                                   static_cast<std::uint64_t>(from) + 1);
}

// from + drawn, wrapping as the unsigned sum does.
std::int64_t offset(std::int64_t from, std::int64_t drawn) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(from) +
                                   static_cast<std::uint64_t>(drawn));
}

}  // namespace

// The message is always one 8-byte word, so the general byte loop collapses
// to one compression of `m` and one of the final word, which holds only the
// message length (8) in its top byte.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::uint64_t m) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6d;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261;
  std::uint64_t v3 = k1 ^ 0x7465646279746573;

  v3 ^= m;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= m;

  constexpr std::uint64_t last = std::uint64_t{8} << 56;
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;

  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void siphashRunPortable(std::uint64_t k0, std::uint64_t k1, std::uint64_t first,
                        std::uint64_t* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = siphash(k0, k1, first + i);
}

void siphashRun(std::uint64_t k0, std::uint64_t k1, std::uint64_t first,
                std::uint64_t* out, std::size_t count) {
  std::size_t i = 0;
#if CONTACTD_SIPRNG_X86
  if (base::CpuHas(base::Isa::Avx512bw)) {
    for (; i + 8 <= count; i += 8) siphash8Avx512(k0, k1, first + i, out + i);
  } else if (base::CpuHas(base::Isa::Avx2)) {
    for (; i + 8 <= count; i += 8) siphash8(k0, k1, first + i, out + i);
  }
#endif
  siphashRunPortable(k0, k1, first + i, out + i, count - i);
}

void siprng::Seed(const std::array<std::uint8_t, 16>& k) {
  k0 = readLittleEndian(k.data());
  k1 = readLittleEndian(k.data() + 8);
  // The first draw after seeding hashes counter 1; counter 0 is never used.
  ctr = 1;
}

std::uint64_t siprng::Uint64() { return siphash(k0, k1, ctr++); }

std::uint32_t siprng::Uint32() { return static_cast<std::uint32_t>(Uint64()); }

std::int64_t siprng::Int63() {
  return static_cast<std::int64_t>(Uint64() & 0x7fffffffffffffff);
}

std::int32_t siprng::Int31() {
  return static_cast<std::int32_t>(Uint32() & 0x7fffffff);
}

std::int64_t siprng::Int63n(std::int64_t n) {
  if (n <= 0) throw base::FatalError("invalid argument to Int63n");
  return static_cast<std::int64_t>(
      draw63n(*this, static_cast<std::uint64_t>(n)));
}

std::int32_t siprng::Int31n(std::int32_t n) {
  if (n <= 0) throw base::FatalError("invalid argument to Int31n");
  const auto un = static_cast<std::uint32_t>(n);
  const std::uint32_t max = 0x7fffffff - (std::uint32_t{1} << 31) % un;
  std::uint32_t v = static_cast<std::uint32_t>(Int31());
  while (v > max) v = static_cast<std::uint32_t>(Int31());
  return static_cast<std::int32_t>(v % un);
}

std::int64_t siprng::Intn(std::int64_t n) {
  if (n <= 0) throw base::FatalError("invalid argument to Intn");
  if (n <= 0x7fffffff) return Int31n(static_cast<std::int32_t>(n));
  return Int63n(n);
}

std::int64_t siprng::Int(std::int64_t from, std::int64_t to) {
  return offset(from, Intn(rangeSize(from, to)));
}

// The conversion rounds to nearest, ties to even, so values from 2^63 - 512
// upward become 2^63 and the result is exactly 1.0.
double siprng::Float64() { return static_cast<double>(Int63()) * 0x1p-63; }

double siprng::Float(double from, double to) {
  const double span = to - from;
  const double scaled = span * Float64();
  return scaled + from;
}

siprngAhead::Bound31 siprngAhead::MakeBound31(std::int32_t n) {
  Bound31 b;
  b.n = static_cast<std::uint32_t>(n);
  b.max = 0x7fffffff - (std::uint32_t{1} << 31) % b.n;
  b.inverse = ~std::uint64_t{0} / b.n + 1;
  return b;
}

std::int64_t siprngAhead::Int(std::int64_t from, std::int64_t to) {
  const std::int64_t n = rangeSize(from, to);
  if (n <= 0) throw base::FatalError("invalid argument to Intn");
  if (n <= 0x7fffffff)
    return offset(from, Int31n(MakeBound31(static_cast<std::int32_t>(n))));
  return offset(from, static_cast<std::int64_t>(
                          draw63n(*this, static_cast<std::uint64_t>(n))));
}

void siprngAhead::refill() {
  base = rng.ctr;
  siphashRun(rng.k0, rng.k1, base, values, ahead);
}

}  // namespace captchaengine
