/*
 * Checks the random draws and the seed derivation from outside, by byte-exact comparison wherever
 * the input can be fixed. Draw tests hand a scripted byte stream to the overloads that take a
 * source, then compare both the values returned and the size of each read. A scripted source keeps
 * its position between calls, so two draws on one source consume consecutive bytes, which the
 * challenge test relies on. Tests on the system source can check only length, range and spread.
 * Seed tests compare against a MAC computed by OpenSSL, which is itself first checked against
 * published vectors.
 */
#include "captchaengine/random.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/fatal_error.h"
#include "platform/os/random.h"

namespace captchaengine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out a fixed byte stream in order and records the size of each read.
class scriptedSource final : public os::RandomSource {
 public:
  explicit scriptedSource(Bytes script) : bytes(std::move(script)) {}

  // The size is recorded before the length check, so a read that fails for want of script still
  // appears in reads.
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    reads.push_back(out.size());
    // The subtraction cannot wrap: next grows only by amounts that passed this check, so it never
    // exceeds the script's size. A script may therefore be cut to the exact length expected, and
    // one byte too many requested becomes a failure.
    if (bytes.size() - next < out.size()) return base::Fail("script exhausted");
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(next), out.size(),
                out.begin());
    next += out.size();
    return {};
  }

  std::vector<std::size_t> reads;

 private:
  Bytes bytes;
  std::size_t next = 0;
};

// Its text must reappear unchanged after the "captcha: error reading random source: " prefix in
// the messages expected below.
class failingSource final : public os::RandomSource {
 public:
  base::Result<void> Fill(std::span<std::uint8_t>) override {
    return base::Fail("getrandom: function not implemented");
  }
};

// Only base::FatalError is caught; another exception type leaves the helper and fails the test by
// itself. A call that returns normally yields "(no error)", which matches none of the expected
// messages, so a missing failure cannot pass unnoticed.
std::string fatalMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::FatalError& e) {
    return e.what();
  }
  return "(no error)";
}

// Worked example for mod 62: 256 % 62 is 8, so 247 is the highest byte kept, and length 5 asks for
// 5 + 5/4 = 6 bytes. The first batch 248, 255, 247, 62, 0, 61 loses two bytes and gives 61, 0, 0,
// 61; the second supplies 124, which becomes 0, and its other five bytes go unused.
TEST(RandomBytesModTest, WalksBatchesAndDropsBytesAboveTheFairRange) {
  struct Case {
    const char* name;
    std::int64_t length;
    std::uint8_t mod;
    Bytes script;
    Bytes want;
    // Expected size of each Fill call in order. This pins down that later batches keep the first
    // one's size instead of shrinking to the number of values still needed.
    std::vector<std::size_t> reads;
  } cases[] = {
      {"digits accept 0..249 as value mod 10",
       6,
       10,
       {0, 9, 10, 123, 249, 5, 77},
       {0, 9, 0, 3, 9, 5},
       {7}},
      {"digits drop 250..255",
       6,
       10,
       {250, 1, 251, 2, 252, 3, 4, 253, 254, 255, 5, 6, 7, 8},
       {1, 2, 3, 4, 5, 6},
       {7, 7}},
      {"a second batch continues where the first stopped",
       6,
       10,
       {255, 255, 255, 255, 255, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {1, 2, 3, 4, 5, 6},
       {7, 7}},
      {"batches go on as long as needed",
       1,
       10,
       {250, 251, 252, 8},
       {8},
       {1, 1, 1, 1}},
      {"the rest of a batch is dropped",
       4,
       10,
       {1, 2, 3, 4, 5},
       {1, 2, 3, 4},
       {5}},
      {"mod 62 drops 248..255",
       5,
       62,
       {248, 255, 247, 62, 0, 61, 124, 250, 9, 9, 9, 9},
       {61, 0, 0, 61, 0},
       {6, 6}},
      {"mod 1 accepts every byte",
       4,
       1,
       {255, 0, 128, 7, 9},
       {0, 0, 0, 0},
       {5}},
      {"a divisor of 256 accepts 255", 2, 128, {255, 128}, {127, 0}, {2}},
      {"length 0 reads nothing, whatever mod", 0, 0, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedSource source(c.script);
    EXPECT_EQ(randomBytesMod(source, c.length, c.mod), c.want);
    EXPECT_EQ(source.reads, c.reads);
  }
}

// Every byte value through every mod: the bytes 0..maxrb come out reduced,
// in order, and the bytes above maxrb are skipped.
TEST(RandomBytesModTest, ReducesEveryAcceptedByteForEveryMod) {
  for (int mod = 1; mod <= 255; ++mod) {
    SCOPED_TRACE(mod);
    // The count of fair byte values, a multiple of mod: 250 for mod 10, 200 for mod 200, and all
    // 256 when mod divides 256.
    const int accepted = 256 - 256 % mod;
    // The largest request is 256 values, read as a batch of 256 + 64 = 320 bytes, so 512 bytes
    // cover every mod. The zeros after the first 256 only fill out the read.
    Bytes script(512, 0);
    for (int b = 0; b < 256; ++b)
      script[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(b);
    Bytes want;
    for (int b = 0; b < accepted; ++b)
      want.push_back(static_cast<std::uint8_t>(b % mod));
    scriptedSource source(script);
    ASSERT_EQ(randomBytesMod(source, accepted, static_cast<std::uint8_t>(mod)),
              want);
  }
}

TEST(RandomBytesModTest, BatchSizeIsLengthPlusAQuarter) {
  struct Case {
    std::int64_t length;
    std::size_t batch;
  } cases[] = {{1, 1}, {3, 3}, {4, 5}, {6, 7}, {20, 25}, {100, 125}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // The script holds exactly one batch, so a larger first read or any second read would fail as
    // exhausted. The quarter is an integer division: lengths 1 and 3 get no spare bytes, length 4
    // gets one.
    scriptedSource source(Bytes(c.batch, 0));
    EXPECT_EQ(randomBytesMod(source, c.length, 10).size(),
              static_cast<std::size_t>(c.length));
    EXPECT_EQ(source.reads, std::vector<std::size_t>{c.batch});
  }
}

TEST(RandomTest, FailuresAreFatalWithTheirMessages) {
  failingSource failing;
  scriptedSource unused(Bytes(10, 0));
  const std::string sourceText =
      "captcha: error reading random source: getrandom: function not "
      "implemented";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"randomBytes", [&] { randomBytes(failing, 3); }, sourceText},
      {"RandomDigits", [&] { RandomDigits(failing, 6); }, sourceText},
      {"randomId", [&] { randomId(failing); }, sourceText},
      {"mod 0", [&] { randomBytesMod(unused, 1, 0); },
       "captcha: bad mod argument for randomBytesMod"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fatalMessage(c.call), c.message);
  }
  // A zero mod must be refused before any byte is drawn. That case asks for length 1 because
  // length 0 returns before mod matters.
  EXPECT_TRUE(unused.reads.empty());
}

TEST(RandomIdTest, MapsValuesOntoTheAlphabetInOrder) {
  Bytes script = {0, 25, 26, 51, 52, 61, 62, 248, 123, 247};
  // An id's first batch is 20 + 20/4 = 25 bytes. Of the ten chosen bytes 248 is dropped, 62 wraps
  // to A, and 123 and 247 both reduce to 61, giving nine characters; eleven of the fifteen ones
  // then fill the id with B.
  script.resize(25, 1);
  scriptedSource source(script);
  EXPECT_EQ(randomId(source), "AZaz09A99BBBBBBBBBBB");
  EXPECT_EQ(source.reads, std::vector<std::size_t>{25});
}

TEST(RandomIdTest, SystemIdsHaveTwentyAlphabetCharacters) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = randomId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of(idChars), std::string::npos) << id;
    ids.insert(id);
  }
  // With 62 to the power 20 possible ids, a repeat among fifty is too unlikely to make this test
  // flaky.
  EXPECT_EQ(ids.size(), 50u);
}

TEST(RandomDigitsTest, SystemDigitsAreValues) {
  const Digits digits = RandomDigits(1000);
  ASSERT_EQ(digits.size(), 1000u);
  std::set<std::uint8_t> seen(digits.begin(), digits.end());
  // A given digit is missing from 1000 fair draws with probability 0.9 to the power 1000, so
  // seeing all ten values is a dependable check. The size assertion above also guarantees that the
  // set is not empty when its last element is read.
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_LE(*seen.rbegin(), 9);
  EXPECT_TRUE(RandomDigits(0).empty());
}

// The id and digits of a new challenge come from the bytes randomId and
// RandomDigits would read one after the other, in the same order, with the
// bytes both usually need read at once.
TEST(RandomChallengeTest, SameBytesAsIdThenDigitsInOneRead) {
  // Values wrap at 200 to stay below both limits, 247 for id characters and 249 for digits, so
  // only the positions listed in high are dropped. Those positions must be less than n.
  auto stream = [](std::size_t n, std::initializer_list<std::size_t> high) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
      b[i] = static_cast<std::uint8_t>(i % 200);
    for (const std::size_t i : high) b[i] = 251;  // above both fair ranges
    return b;
  };
  struct Case {
    const char* name;
    Bytes script;
    std::int64_t length;
    // Reads expected of the combined draw. Six digits take 25 + 7 = 32 bytes at once; 200 digits
    // need 25 + 250 = 275, split into 128 and 147.
    std::vector<std::size_t> reads;
  };
  const Case cases[] = {
      {"six digits", stream(64, {}), 6, {32}},
      {"no digits", stream(64, {}), 0, {25}},
      // Six of the id's 25 bytes dropped: it reads a second batch of 25,
      // of which the 7 read ahead are the start.
      {"id needs a second batch",
       stream(80, {1, 3, 5, 7, 9, 11}),
       6,
       {32, 18, 7}},
      // Two of the digits' 7 bytes dropped: a second batch of 7.
      {"digits need a second batch", stream(64, {26, 28}), 6, {32, 7}},
      // More than the 128 bytes read ahead.
      {"long answer", stream(400, {}), 200, {128, 147}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The separate draws run on their own copy of the script, id first, since swapping them would
    // give each other's bytes. Their read sizes are not compared, as only the combined draw reads
    // ahead.
    scriptedSource apart(c.script);
    const std::string wantId = randomId(apart);
    const Digits wantDigits = RandomDigits(apart, c.length);
    scriptedSource together(c.script);
    const drawnChallenge got = randomChallenge(together, c.length);
    EXPECT_EQ(got.id, wantId);
    EXPECT_EQ(got.digits, wantDigits);
    EXPECT_EQ(together.reads, c.reads);
  }
}

TEST(RandomChallengeTest, FailureOfTheOneReadIsFatal) {
  failingSource source;
  EXPECT_EQ(fatalMessage([&] { randomChallenge(source, 6); }),
            "captcha: error reading random source: getrandom: function not "
            "implemented");
}

Bytes hmacSha256(std::span<const std::uint8_t> key,
                 std::span<const std::uint8_t> data) {
  Bytes mac(32);
  // Starts at 0 so that a call that fails without setting it is caught by the length check.
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), mac.data(), &length);
  EXPECT_EQ(length, 32u);
  return mac;
}

// Converting char to an unsigned byte works modulo 256, so '\xdd' becomes 0xdd even where char is
// signed.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes two hex digits per byte, so "0b" gives 11. A leftover single digit at the end is ignored.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 4231 test cases 1 and 2 pin down the reference MAC used below.
TEST(DeriveSeedTest, ReferenceMacMatchesRfc4231) {
  EXPECT_EQ(
      hmacSha256(Bytes(20, 0x0b), bytesOf("Hi There")),
      fromHex(
          "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));
  EXPECT_EQ(
      hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?")),
      fromHex(
          "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

// The MAC deriveSeed runs, from the key's padded-block states: RFC 4231's
// cases for keys shorter than a block, of a block's size and longer (case
// 5 is a truncated MAC and says nothing more).
TEST(DeriveSeedTest, KeyedStatesMacMatchesRfc4231) {
  const std::string fifty(50, '\xdd');
  const std::string fiftyCd(50, '\xcd');
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    // Null means the expected value comes from hmacSha256 instead of a published vector.
    const char* mac;
  };
  const Case cases[] = {
      {"1", Bytes(20, 0x0b), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), bytesOf(fifty),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", fromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       bytesOf(fiftyCd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", Bytes(131, 0xaa),
       bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa),
       bytesOf("This is a test using a larger than block-size key and a "
               "larger than block-size data. The key needs to be hashed "
               "before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // A key of exactly one block is used as it is, not hashed.
      {"block-sized key", Bytes(64, 0x42), bytesOf("m"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = sha256Hmac(c.key, c.data);
    const Bytes want =
        c.mac != nullptr ? fromHex(c.mac) : hmacSha256(c.key, c.data);
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
  }
}

TEST(DeriveSeedTest, MacsPurposeIdZeroAndDigitsUnderTheKey) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xa0 + i);
  struct Case {
    std::uint8_t purpose;
    std::string id;
    Digits digits;
    // The exact bytes to be authenticated: digits enter as raw values, not as ASCII, and the zero
    // after the id is present even when id and digits are both empty.
    Bytes message;
  } cases[] = {
      {1, "AB", {3, 4}, {1, 65, 66, 0, 3, 4}},
      {1, "", {}, {1, 0}},
      {7, "xyz", {}, {7, 120, 121, 122, 0}},
      {0, "", {0, 9}, {0, 0, 0, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Bytes mac = hmacSha256(key, c.message);
    const auto seed = deriveSeed(key, c.purpose, c.id, c.digits);
    // The range is the seed's 16 bytes, so this compares them with the first half of the 32-byte
    // MAC.
    EXPECT_TRUE(std::equal(seed.begin(), seed.end(), mac.begin()));
  }
}

TEST(DeriveSeedTest, SameInputsSameSeedAnyChangeAnother) {
  const auto base = deriveSeed(1, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(deriveSeed(rngKey, 1, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5, 6}),
            base);
  EXPECT_EQ(deriveSeed(1, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5, 6}), base);
  // Each entry changes one input of the base call: purpose, last id character, last digit, number
  // of digits, and key.
  const std::array<std::uint8_t, 16> others[] = {
      deriveSeed(2, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5, 6}),
      deriveSeed(1, "AAAAAAAAAAAAAAAAAAAB", {1, 2, 3, 4, 5, 6}),
      deriveSeed(1, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5, 7}),
      deriveSeed(1, "AAAAAAAAAAAAAAAAAAAA", {1, 2, 3, 4, 5}),
      deriveSeed(std::array<std::uint8_t, 32>{}, 1, "AAAAAAAAAAAAAAAAAAAA",
                 {1, 2, 3, 4, 5, 6}),
  };
  for (const auto& other : others) EXPECT_NE(other, base);
}

TEST(RngKeyTest, IsDrawnBeforeMain) {
  EXPECT_NE(rngKey, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace captchaengine
