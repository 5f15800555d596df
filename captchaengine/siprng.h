// siprng: the engine's deterministic generator, SipHash-2-4 over a counter,
// keyed by a 16-byte seed. A plain value, used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace captchaengine {

// SipHash-2-4 of the 8-byte little-endian message `m` under the key made of
// `k0` then `k1`, each as 8 little-endian bytes. A pure function.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::uint64_t m);

// out[i] = siphash(k0, k1, first + i) for i in [0, count): eight messages
// at a time in vector registers where the processor has AVX-512 or AVX2,
// one at a time otherwise, the same values either way. A pure function.
void siphashRun(std::uint64_t k0, std::uint64_t k1, std::uint64_t first,
                std::uint64_t* out, std::size_t count);
// siphashRun without the vector path, for tests that compare the two.
void siphashRunPortable(std::uint64_t k0, std::uint64_t k1, std::uint64_t first,
                        std::uint64_t* out, std::size_t count);

// Every draw advances ctr by one per SipHash computation. The bounded draws
// throw base::FatalError("invalid argument to Int63n" / "... Int31n" /
// "... Intn") for a bound of 0 or less.
struct siprng {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t ctr = 0;

  // k0 = bytes 0..7 and k1 = bytes 8..15 of `k`, little-endian; ctr = 1.
  void Seed(const std::array<std::uint8_t, 16>& k);

  std::uint64_t Uint64();               // siphash(k0, k1, ctr), then ctr + 1
  std::uint32_t Uint32();               // low 32 bits of Uint64()
  std::int64_t Int63();                 // Uint64() with bit 63 cleared
  std::int32_t Int31();                 // Uint32() with bit 31 cleared
  std::int64_t Int63n(std::int64_t n);  // 0 to n-1, by rejection
  std::int32_t Int31n(std::int32_t n);  // 0 to n-1, by rejection
  std::int64_t Intn(std::int64_t n);    // Int31n for n < 2^31, else Int63n
  std::int64_t Int(std::int64_t from, std::int64_t to);  // from..to inclusive
  double Float64();                      // Int63() * 2^-63, in [0, 1]
  double Float(double from, double to);  // (to - from) * Float64() + from
};

// Draws from a siprng exactly what its own methods would, the same values
// and the same counter after each draw, but hashes the next few counters in
// one siphashRun and hands them out one by one: for the steps that make
// hundreds of draws in a row. Draws made on the siprng itself in between
// are allowed (the look-ahead is keyed by the counter). The siprng must
// outlive this value and keep its key.
class siprngAhead {
 public:
  // Hashes nothing yet: the base is set so that the first draw refills.
  explicit siprngAhead(siprng& source)
      : rng(source), base(source.ctr - ahead) {}

  // A bound of a 31-bit draw with its fair maximum and its divisor worked
  // out once, for draws that repeat one bound.
  struct Bound31 {
    std::uint32_t n = 1;
    std::uint32_t max = 0;
    std::uint64_t inverse = 0;  // 2^64 / n rounded up, modulo 2^64
  };
  // REQUIRES: 0 < n.
  static Bound31 MakeBound31(std::int32_t n);

  std::uint64_t Uint64() {
    const std::uint64_t at = rng.ctr - base;
    if (at >= ahead) {
      refill();
      return next(0);
    }
    return next(at);
  }
  // siprng::Int31n(b.n), with no division.
  std::int32_t Int31n(const Bound31& b) {
    std::uint32_t v = static_cast<std::uint32_t>(Uint64()) & 0x7fffffff;
    while (v > b.max) v = static_cast<std::uint32_t>(Uint64()) & 0x7fffffff;
    // v mod n from the fraction v / n kept in 64 bits, as the top word of
    // fraction * n: exact for every 32-bit v and n.
    const std::uint64_t fraction = b.inverse * v;
    const std::uint64_t high = (fraction >> 32) * b.n;
    const std::uint64_t low = ((fraction & 0xffffffff) * b.n) >> 32;
    return static_cast<std::int32_t>((high + low) >> 32);
  }
  // siprng::Int(from, to), its errors alike.
  std::int64_t Int(std::int64_t from, std::int64_t to);

 private:
  static constexpr std::uint64_t ahead = 8;
  std::uint64_t next(std::uint64_t at) {
    ++rng.ctr;
    return values[at];
  }
  void refill();

  siprng& rng;
  std::uint64_t base;
  std::uint64_t values[ahead] = {};  // siphash of base to base + ahead - 1
};

}  // namespace captchaengine
