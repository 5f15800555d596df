// Proof of work bound to a challenge: the page finds a number that, hashed
// with a salt derived from the challenge's id, gives a digest starting with a
// given count of zero bits. Finding one costs the client about 2^bits hashes;
// checking it costs the server one HMAC and one hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace guard {

// The most zero bits a work may ask for: 2^32 hashes already take hours in a
// browser.
inline constexpr std::int64_t MaxWorkBits = 32;

// The most decimal digits of a solution, so that the salt and the solution
// fill one SHA-256 block (64 bytes less 9 of padding).
inline constexpr std::size_t MaxSolutionDigits = 20;

// The shortest configured key of the work's MAC: 128 bits of a random text.
inline constexpr std::size_t MinWorkKeyBytes = 16;

// What a page must solve for one challenge.
struct Work {
  std::string Salt;       // 32 lower-case hexadecimal digits
  std::int64_t Bits = 0;  // 0: no work asked
};

// The work of challenge `id` under `key` (any bytes, not empty): the salt is
// the first 16 bytes of HMAC-SHA-256(key, "contactd work\0" || id) in hex, so
// that only a holder of the key can tell the salt of an id and a solution
// for one id never serves another. Throws base::FatalError when the MAC
// cannot be computed (out of memory). Thread-safe.
Work WorkFor(std::string_view key, std::int64_t bits, std::string_view id);

// True when `solution`, 1 to MaxSolutionDigits decimal digits, solves
// `work`: SHA-256 of the salt's text followed by the solution's text begins
// with work.Bits zero bits. A solution of any other form is false. With no
// bits asked, every solution of that form is right. Thread-safe.
bool Solves(const Work& work, std::string_view solution);

// The smallest solution of `work`, counting from 0, for tests, benchmarks
// and the scripted bots; about 2^bits hashes. REQUIRES: work.Bits <=
// MaxWorkBits.
std::string Solve(const Work& work);

}  // namespace guard
