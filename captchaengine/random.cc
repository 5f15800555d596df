#include "captchaengine/random.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/diag.h"
#include "platform/base/fatal_error.h"
#include "platform/os/random.h"

namespace captchaengine {
namespace {

const char* const sourceFailure = "captcha: error reading random source: ";

// Runs before main, on the one thread there is. A FatalError cannot be
// carried anywhere from here, so the message is written and the process
// ends at once, before any challenge can be made without a key.
const std::array<std::uint8_t, 32>& drawProcessKey() {
  auto* key = new std::array<std::uint8_t, 32>{};
  if (auto filled = os::SystemRandom().Fill(*key); !filled) {
    base::Report("%s%s\n", sourceFailure, filled.error().message);
    ::_exit(2);
  }
  return *key;
}

}  // namespace

const std::array<std::uint8_t, 32>& rngKey = drawProcessKey();

std::vector<std::uint8_t> randomBytes(os::RandomSource& source,
                                      std::int64_t length) {
  assert(length >= 1);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  if (auto filled = source.Fill(out); !filled) {
    throw base::FatalError(sourceFailure + filled.error().message);
  }
  return out;
}

std::vector<std::uint8_t> randomBytes(std::int64_t length) {
  return randomBytes(os::SystemRandom(), length);
}

std::vector<std::uint8_t> randomBytesMod(os::RandomSource& source,
                                         std::int64_t length,
                                         std::uint8_t mod) {
  assert(length >= 0);
  if (length == 0) return {};
  if (mod == 0)
    throw base::FatalError("captcha: bad mod argument for randomBytesMod");
  // The largest accepted byte: the accepted range 0..maxrb holds every
  // residue the same number of times, so the reduction has no bias.
  const int maxrb = 255 - 256 % mod;
  const auto wanted = static_cast<std::size_t>(length);
  std::vector<std::uint8_t> out;
  out.reserve(wanted);
  const std::int64_t batchLength = length + length / 4;
  for (;;) {
    for (const std::uint8_t b : randomBytes(source, batchLength)) {
      if (b > maxrb) continue;
      out.push_back(static_cast<std::uint8_t>(b % mod));
      if (out.size() == wanted) return out;
    }
  }
}

std::vector<std::uint8_t> randomBytesMod(std::int64_t length,
                                         std::uint8_t mod) {
  return randomBytesMod(os::SystemRandom(), length, mod);
}

Digits RandomDigits(os::RandomSource& source, std::int64_t length) {
  return randomBytesMod(source, length, 10);
}

Digits RandomDigits(std::int64_t length) {
  return RandomDigits(os::SystemRandom(), length);
}

std::string randomId(os::RandomSource& source) {
  const std::vector<std::uint8_t> picks =
      randomBytesMod(source, idLen, static_cast<std::uint8_t>(idChars.size()));
  std::string id(picks.size(), '\0');
  for (std::size_t i = 0; i < picks.size(); ++i) id[i] = idChars[picks[i]];
  return id;
}

std::string randomId() { return randomId(os::SystemRandom()); }

std::array<std::uint8_t, 16> deriveSeed(const std::array<std::uint8_t, 32>& key,
                                        std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits) {
  std::vector<std::uint8_t> message;
  message.reserve(1 + id.size() + 1 + digits.size());
  message.push_back(purpose);
  message.insert(message.end(), id.begin(), id.end());
  message.push_back(0);
  message.insert(message.end(), digits.begin(), digits.end());

  // The one-shot HMAC keeps all of its state on this call's stack, so
  // concurrent calls share nothing. It fails only when out of memory, and a
  // seed that is not a MAC of the challenge must never be handed out.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           message.data(), message.size(), mac.data(), &macLength);
  if (done == nullptr || macLength != 32)
    throw base::FatalError("captcha: HMAC-SHA-256 failed");

  std::array<std::uint8_t, 16> seed{};
  std::copy_n(mac.begin(), seed.size(), seed.begin());
  return seed;
}

std::array<std::uint8_t, 16> deriveSeed(std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits) {
  return deriveSeed(rngKey, purpose, id, digits);
}

}  // namespace captchaengine
