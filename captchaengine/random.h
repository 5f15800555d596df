// Unpredictable draws from the system's random source (challenge ids and
// digits), and the process key from which every picture's seed is derived.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "captchaengine/digits.h"

namespace os {
class RandomSource;
}

namespace captchaengine {

inline constexpr std::string_view idChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t idLen = 20;
inline constexpr std::uint8_t imageSeedPurpose = 1;
// The purpose of the proof of work's key when none is configured (2 is the
// sounds', in audio.h).
inline constexpr std::uint8_t workKeyPurpose = 3;

// The process key: 32 bytes drawn before main runs. A failure of the random
// source there writes the fatal message to standard error and ends the
// process with status 2. Read only by deriveSeed; never logged.
extern const std::array<std::uint8_t, 32>& rngKey;

// `length` bytes from `source`. Throws base::FatalError
// "captcha: error reading random source: <source's text>" on failure.
// REQUIRES: length >= 1.
std::vector<std::uint8_t> randomBytes(os::RandomSource& source,
                                      std::int64_t length);
std::vector<std::uint8_t> randomBytes(std::int64_t length);

// `length` bytes each in 0..mod-1 without bias: batches of
// length + length/4 bytes, bytes above 255 - 256 % mod dropped. Length 0
// returns at once; mod 0 otherwise throws base::FatalError
// "captcha: bad mod argument for randomBytesMod".
std::vector<std::uint8_t> randomBytesMod(os::RandomSource& source,
                                         std::int64_t length, std::uint8_t mod);
std::vector<std::uint8_t> randomBytesMod(std::int64_t length, std::uint8_t mod);

// `length` digit values 0..9: randomBytesMod(length, 10).
Digits RandomDigits(std::int64_t length);
Digits RandomDigits(os::RandomSource& source, std::int64_t length);

// A challenge id: idLen characters of idChars, uniformly drawn.
std::string randomId();
std::string randomId(os::RandomSource& source);

// A new challenge's id and `length` digits: randomId(source) then
// RandomDigits(source, length), the same bytes of the source's stream in
// the same order, but with the bytes both take unless a byte is dropped
// read in one call to `source` (32 for six digits). Throws as they do.
// REQUIRES: length >= 0.
struct drawnChallenge {
  std::string id;
  Digits digits;
};
drawnChallenge randomChallenge(os::RandomSource& source, std::int64_t length);

// The first 16 bytes of HMAC-SHA-256 under rngKey (or `key`) of
// purpose || id || 0x00 || digits. Allocates nothing. Thread-safe.
std::array<std::uint8_t, 16> deriveSeed(std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits);
std::array<std::uint8_t, 16> deriveSeed(const std::array<std::uint8_t, 32>& key,
                                        std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits);

// HMAC-SHA-256 of `message` under `key` of any length, by the code
// deriveSeed uses; for its known-answer tests. Thread-safe.
std::array<std::uint8_t, 32> sha256Hmac(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> message);

}  // namespace captchaengine
