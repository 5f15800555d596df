#include "captchaengine/random.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <span>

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
    base::Report("captcha: error reading random source: %s\n",
                 filled.error().message);
    ::_exit(2);
  }
  return *key;
}

void fillFrom(os::RandomSource& source, std::span<std::uint8_t> out) {
  if (auto filled = source.Fill(out); !filled) {
    throw base::FatalError(sourceFailure + filled.error().message);
  }
}

// Fills all of `out` (not empty) with bytes in 0..mod-1. Batches of
// size + size/4 bytes are read and walked in order; a byte above maxrb is
// dropped, and what is left of a batch once `out` is full is thrown away.
void fillMod(os::RandomSource& source, std::span<std::uint8_t> out,
             std::uint8_t mod) {
  if (mod == 0) {
    throw base::FatalError("captcha: bad mod argument for randomBytesMod");
  }
  // The largest accepted byte: the accepted range 0..maxrb holds every
  // residue the same number of times, so the reduction has no bias.
  const int maxrb = 255 - 256 % mod;
  const std::size_t batchLength = out.size() + out.size() / 4;
  // The batches the service reads (25 bytes for an id, 7 for six digits)
  // stay on the stack.
  std::array<std::uint8_t, 128> small;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> batch;
  if (batchLength <= small.size()) {
    batch = std::span(small).first(batchLength);
  } else {
    large.resize(batchLength);
    batch = large;
  }
  std::size_t next = 0;
  for (;;) {
    fillFrom(source, batch);
    for (const std::uint8_t b : batch) {
      if (b > maxrb) continue;
      out[next++] = static_cast<std::uint8_t>(b % mod);
      if (next == out.size()) return;
    }
  }
}

}  // namespace

const std::array<std::uint8_t, 32>& rngKey = drawProcessKey();

std::vector<std::uint8_t> randomBytes(os::RandomSource& source,
                                      std::int64_t length) {
  assert(length >= 1);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  fillFrom(source, out);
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
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  fillMod(source, out, mod);
  return out;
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
  std::string id(idLen, '\0');
  const std::span<std::uint8_t> picks(
      reinterpret_cast<std::uint8_t*>(id.data()), id.size());
  fillMod(source, picks, static_cast<std::uint8_t>(idChars.size()));
  for (std::uint8_t& c : picks) c = static_cast<std::uint8_t>(idChars[c]);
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
