// siprng: the engine's deterministic generator, SipHash-2-4 over a counter,
// keyed by a 16-byte seed. A plain value, used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>

namespace captchaengine {

// SipHash-2-4 of the 8-byte little-endian message `m` under the key made of
// `k0` then `k1`, each as 8 little-endian bytes. A pure function.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::uint64_t m);

// Every draw advances ctr by one per SipHash computation. The bounded draws
// throw base::FatalError("invalid argument to Int63n" / "... Int31n" /
// "... Intn") for a bound of 0 or less.
struct siprng {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t ctr = 0;

  // k0 = bytes 0..7 and k1 = bytes 8..15 of `k`, little-endian; ctr = 1.
  void Seed(const std::array<std::uint8_t, 16>& k);

  std::uint64_t Uint64();  // siphash(k0, k1, ctr), then ctr + 1
  std::uint32_t Uint32();  // low 32 bits of Uint64()
  std::int64_t Int63();    // Uint64() with bit 63 cleared
  std::int32_t Int31();    // Uint32() with bit 31 cleared
  std::int64_t Int63n(std::int64_t n);  // 0 to n-1, by rejection
  std::int32_t Int31n(std::int32_t n);  // 0 to n-1, by rejection
  std::int64_t Intn(std::int64_t n);    // Int31n for n < 2^31, else Int63n
  std::int64_t Int(std::int64_t from, std::int64_t to);  // from..to inclusive
  double Float64();                     // Int63() * 2^-63, in [0, 1]
  double Float(double from, double to);  // (to - from) * Float64() + from
};

}  // namespace captchaengine
