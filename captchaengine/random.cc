#include "captchaengine/random.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>
#include <span>

// The SHA-256 state functions are deprecated in OpenSSL 3 for the EVP
// interface, which cannot copy a state without allocating; the seed's HMAC
// starts from the key's two padded-block states, copied per call.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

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

// The bytes randomBytesMod reads in its first batch for `length` values.
std::size_t firstBatch(std::int64_t length) {
  const auto n = static_cast<std::size_t>(length);
  return n + n / 4;
}

// The stream of `source`, its first `expected` bytes (at most 128) read in
// one call when first asked for, then read on as asked: a reader gets the
// same bytes in the same order as from `source` itself.
class readAhead final : public os::RandomSource {
 public:
  readAhead(os::RandomSource& from, std::size_t expected)
      : source(from), size(std::min(expected, buffer.size())) {}

  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    if (!filled) {
      if (auto r = source.Fill(std::span(buffer).first(size)); !r) return r;
      filled = true;
    }
    const std::size_t n = std::min(out.size(), size - next);
    std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(next), n,
                out.begin());
    next += n;
    if (n == out.size()) return {};
    return source.Fill(out.subspan(n));
  }

 private:
  os::RandomSource& source;
  std::array<std::uint8_t, 128> buffer{};
  std::size_t size;
  std::size_t next = 0;
  bool filled = false;
};

// HMAC-SHA-256 (RFC 2104) of one key: the SHA-256 states after the key's
// inner and outer padded blocks. Copied, they need no allocation and hold
// nothing shared, so concurrent MACs under one key share only this.
struct hmacStates {
  SHA256_CTX inner;
  SHA256_CTX outer;
};

constexpr std::size_t sha256Block = 64;

hmacStates keyStates(std::span<const std::uint8_t> key) {
  // A key longer than a block is replaced by its digest.
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  if (key.size() > sha256Block) {
    SHA256(key.data(), key.size(), digest.data());
    key = digest;
  }
  std::array<std::uint8_t, sha256Block> inner{}, outer{};
  for (std::size_t i = 0; i < sha256Block; ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    inner[i] = k ^ 0x36;
    outer[i] = k ^ 0x5c;
  }
  hmacStates s;
  SHA256_Init(&s.inner);
  SHA256_Update(&s.inner, inner.data(), inner.size());
  SHA256_Init(&s.outer);
  SHA256_Update(&s.outer, outer.data(), outer.size());
  return s;
}

// The MAC of the parts one after another. The state functions fail only on
// a null argument, which these never pass.
std::array<std::uint8_t, SHA256_DIGEST_LENGTH> mac(
    const hmacStates& key,
    std::initializer_list<std::span<const std::uint8_t>> parts) {
  SHA256_CTX c = key.inner;
  for (const auto part : parts) SHA256_Update(&c, part.data(), part.size());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256_Final(digest.data(), &c);
  c = key.outer;
  SHA256_Update(&c, digest.data(), digest.size());
  SHA256_Final(digest.data(), &c);
  return digest;
}

// The first 16 bytes of the MAC of purpose || id || 0x00 || digits.
std::array<std::uint8_t, 16> seedOf(const hmacStates& key, std::uint8_t purpose,
                                    std::string_view id, const Digits& digits) {
  const std::uint8_t separator = 0;
  const auto full = mac(
      key,
      {std::span(&purpose, 1),
       std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()),
       std::span(&separator, 1), std::span(digits)});
  std::array<std::uint8_t, 16> seed{};
  std::copy_n(full.begin(), seed.size(), seed.begin());
  return seed;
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

drawnChallenge randomChallenge(os::RandomSource& source, std::int64_t length) {
  readAhead ahead(source, firstBatch(idLen) + firstBatch(length));
  std::string id = randomId(ahead);
  return {std::move(id), RandomDigits(ahead, length)};
}

std::array<std::uint8_t, 32> sha256Hmac(std::span<const std::uint8_t> key,
                                        std::span<const std::uint8_t> message) {
  const hmacStates states = keyStates(key);
  return mac(states, {message});
}

std::array<std::uint8_t, 16> deriveSeed(const std::array<std::uint8_t, 32>& key,
                                        std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits) {
  return seedOf(keyStates(key), purpose, id, digits);
}

std::array<std::uint8_t, 16> deriveSeed(std::uint8_t purpose,
                                        std::string_view id,
                                        const Digits& digits) {
  // rngKey is drawn before main and never changes, so its states are
  // worked out once, at the first seed.
  static const hmacStates processKey = keyStates(rngKey);
  return seedOf(processKey, purpose, id, digits);
}

}  // namespace captchaengine
