/*
 * Derives a salt from a challenge's id with a keyed MAC and checks that a number hashed with it
 * gives enough leading zero bits. WorkFor makes the salt, Solve searches for a number and Solves
 * checks one. Nothing is stored between the calls, so the same key and id must be given again to
 * get the same salt. Solve and Solves hash the same bytes, the salt and then the decimal text, by
 * separate routes, so a change to that message must be made in both.
 */
#include "back/pkg/guard/work.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "platform/base/ascii.h"
#include "platform/base/fatal_error.h"

namespace guard {
namespace {

// Part of the MAC's message, so that the key never yields the same bytes for
// another use.
constexpr std::string_view purpose{"contactd work\0", 14};

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Bounds the length as well as the characters: hash() relies on it for its fixed buffer.
bool decimal(std::string_view text) {
  if (text.empty() || text.size() > MaxSolutionDigits) return false;
  for (const char c : text) {
    if (!base::IsDigit(c)) return false;
  }
  return true;
}

// Whether `digest` begins with `bits` zero bits.
bool leadingZeros(const std::array<std::uint8_t, SHA256_DIGEST_LENGTH>& digest,
                  std::int64_t bits) {
  // Whole bytes first, then the rest: 12 bits need digest[0] to be zero and then the upper 4 bits
  // of digest[1], which a shift by 8 - 4 leaves alone.
  std::size_t i = 0;
  for (; bits >= 8; bits -= 8, ++i) {
    if (digest[i] != 0) return false;
  }
  // Zero is tested first, so that 256 bits, which use up all 32 bytes, do not read past the
  // digest.
  return bits == 0 || (digest[i] >> (8 - bits)) == 0;
}

// REQUIRES: salt and solution together fit the 64 bytes of `text`; nothing here checks it. Solves
// lets through at most 32 + 20 = 52.
std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash(std::string_view salt,
                                                    std::string_view solution) {
  std::array<char, 64> text{};
  const std::size_t n = salt.size() + solution.size();
  std::copy(salt.begin(), salt.end(), text.begin());
  std::copy(solution.begin(), solution.end(), text.begin() + salt.size());
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), n, digest.data());
  return digest;
}

}  // namespace

Work WorkFor(std::string_view key, std::int64_t bits, std::string_view id) {
  // `purpose` is given with its length, so its closing zero byte is copied too and parts the label
  // from the id.
  std::string message(purpose);
  message.append(id);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int macLength = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()),
           message.size(), mac.data(), &macLength);
  if (done == nullptr || macLength != 32) {
    throw base::FatalError("contact: HMAC-SHA-256 failed");
  }
  // 16 bytes give the 32 digits that Solves demands of a salt.
  return Work{hex(std::span(mac).first(16)), bits};
}

bool Solves(const Work& work, std::string_view solution) {
  if (!decimal(solution) || work.Salt.size() != 32) return false;
  return leadingZeros(hash(work.Salt, solution), work.Bits);
}

std::string Solve(const Work& work) {
  // One context for every hash: the one-shot SHA256() looks the digest up
  // anew each time, which costs more than the hash of one block.
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (sha256 == nullptr || context == nullptr) {
    throw base::FatalError("contact: SHA-256 unavailable");
  }
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  std::string solution;
  // Even the largest value of n has 20 digits, so each candidate has a form that Solves accepts.
  for (std::uint64_t n = 0;; ++n) {
    solution = std::to_string(n);
    const std::string text = work.Salt + solution;
    EVP_DigestInit_ex2(context, sha256, nullptr);
    EVP_DigestUpdate(context, text.data(), text.size());
    EVP_DigestFinal_ex(context, digest.data(), nullptr);
    if (leadingZeros(digest, work.Bits)) break;
  }
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  return solution;
}

}  // namespace guard
