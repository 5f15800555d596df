/*
 * Checks the SipHash functions, the generator and its look-ahead reader against independent
 * references. The hash is compared with a fixed vector and with OpenSSL, and once it is trusted as
 * a yardstick the draws are checked against direct calls to it. Most generator tests also compare
 * the counter, because a draw that returns the right value but consumes a different number of
 * hashes would change every later draw. Tests of rejection, scaling and look-ahead run two equally
 * seeded generators side by side and require them to stay in step. Vector code is run under
 * several processor restrictions and must match the one-at-a-time result.
 */
#include "captchaengine/siprng.h"

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "platform/base/cpu.h"
#include "platform/base/fatal_error.h"

namespace captchaengine {
namespace {

// Masks for the bits a 63-bit or 31-bit draw keeps of a hash, spelled out here so that expected
// values do not come from the generator's own methods.
constexpr std::uint64_t low63 = 0x7fffffffffffffff;
constexpr std::uint64_t low31 = 0x7fffffff;

// Takes the low byte before each shift, so 0x0102 becomes 02 01 followed by six zero bytes,
// whatever the byte order of the machine.
std::array<std::uint8_t, 8> littleEndian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (auto& b : out) b = static_cast<std::uint8_t>(v), v >>= 8;
  return out;
}

// SipHash-2-4 with an 8-byte tag through OpenSSL, a separate implementation.
std::uint64_t opensslSiphash(std::uint64_t k0, std::uint64_t k1,
                             std::uint64_t m) {
  // The key bytes are k0 then k1, each low byte first, the same layout that Seed reads.
  std::array<std::uint8_t, 16> key{};
  const auto lo = littleEndian(k0);
  const auto hi = littleEndian(k1);
  std::copy(lo.begin(), lo.end(), key.begin());
  std::copy(hi.begin(), hi.end(), key.begin() + 8);
  const auto message = littleEndian(m);

  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // OpenSSL's SipHash gives a 16-byte tag unless told otherwise, and the 16-byte variant is a
  // different function, not a longer form of this one. The parameter holds a pointer to this
  // variable, so it must live until EVP_MAC_init has read it.
  unsigned int size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("size", &size),
                               OSSL_PARAM_construct_end()};
  std::array<std::uint8_t, 8> tag{};
  std::size_t tagLength = 0;
  const bool ok = EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx, tag.data(), &tagLength, tag.size()) == 1;
  // The results are kept in locals, so both objects can be freed before anything is reported. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  EXPECT_TRUE(ok);
  EXPECT_EQ(tagLength, 8u);
  // Reads the tag from its last byte down, so that tag[0] ends up as the lowest byte, matching the
  // integer siphash returns.
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | tag[static_cast<std::size_t>(i)];
  return v;
}

// A fixed seed makes every test repeatable: k0 is 0xfedcba9876543210, k1 is 0xefcdab8967452301 and
// the counter starts at 1, which the absolute counter values expected below rely on.
siprng seeded() {
  siprng g;
  g.Seed({0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45,
          0x67, 0x89, 0xab, 0xcd, 0xef});
  return g;
}

TEST(SiphashTest, PublishedVectorForKeyAndMessageOfCountingBytes) {
  // Key bytes 00..0f, message bytes 00..07: output bytes 62 24 93 9a 79 f5
  // f5 93.
  EXPECT_EQ(siphash(0x0706050403020100, 0x0f0e0d0c0b0a0908, 0x0706050403020100),
            0x93f5f5799a932462u);
}

TEST(SiphashTest, AgreesWithOpenSsl) {
  struct Case {
    std::uint64_t k0, k1, m;
  } cases[] = {
      {0, 0, 0},
      {0, 0, 1},
      {~0ull, ~0ull, ~0ull},
      {0x0706050403020100, 0x0f0e0d0c0b0a0908, 0},
      {0xfedcba9876543210, 0x0123456789abcdef, 0x8000000000000000},
      {1, 0, 0xdeadbeefcafef00d},
      {0, 1, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.k0 << " " << c.k1 << " " << c.m);
    EXPECT_EQ(siphash(c.k0, c.k1, c.m), opensslSiphash(c.k0, c.k1, c.m));
  }
}

TEST(SiprngTest, SeedReadsTwoLittleEndianHalvesAndStartsAtCounterOne) {
  siprng g;
  // A stale counter, to show that Seed resets it and does not merely leave a fresh one alone.
  g.ctr = 77;
  g.Seed({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(g.k0, 0x0706050403020100u);
  EXPECT_EQ(g.k1, 0x0f0e0d0c0b0a0908u);
  EXPECT_EQ(g.ctr, 1u);
  EXPECT_EQ(g.Uint64(), siphash(g.k0, g.k1, 1));
  EXPECT_EQ(g.Uint64(), siphash(g.k0, g.k1, 2));
  EXPECT_EQ(g.ctr, 3u);
}

TEST(SiprngTest, UnboundedDrawsTakeOneHashEachFromItsLowBits) {
  struct Case {
    const char* name;
    std::uint64_t ctr;
  } cases[] = {{"first", 1}, {"later", 1000}, {"wraps to zero", ~0ull}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siprng g = seeded();
    const std::uint64_t v = siphash(g.k0, g.k1, c.ctr);
    const std::uint64_t next = c.ctr + 1;  // modulo 2^64

    // The counter is put back before each kind of draw, so all four use the same hash v and differ
    // only in which bits they keep. In the last case the counter goes from 2^64 - 1 to 0.
    g.ctr = c.ctr;
    EXPECT_EQ(g.Uint32(), static_cast<std::uint32_t>(v));
    EXPECT_EQ(g.ctr, next);
    g.ctr = c.ctr;
    EXPECT_EQ(static_cast<std::uint64_t>(g.Int63()), v & low63);
    EXPECT_EQ(g.ctr, next);
    g.ctr = c.ctr;
    EXPECT_EQ(static_cast<std::uint64_t>(g.Int31()), v & low31);
    EXPECT_EQ(g.ctr, next);
    g.ctr = c.ctr;
    EXPECT_EQ(
        g.Float64(),
        static_cast<double>(static_cast<std::int64_t>(v & low63)) * 0x1p-63);
    EXPECT_EQ(g.ctr, next);
  }
}

// For a bound of 1 the remainder is 0 whatever the hash, but skipping the hash as a shortcut would
// shift all later draws by one counter.
TEST(SiprngTest, IntnOfOneIsZeroAndStillDraws) {
  siprng g = seeded();
  for (std::uint64_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(g.Intn(1), 0);
    EXPECT_EQ(g.ctr, i + 1);
  }
}

TEST(SiprngTest, IntnTakes31BitsUpTo2To31MinusOneAnd63BitsAbove) {
  struct Case {
    std::int64_t n;
    std::uint64_t bits;  // the part of the hash the draw must use
  } cases[] = {
      {10, low31},
      {2147483647, low31},
      {2147483648, low63},
      {3000000000, low63},
      {std::numeric_limits<std::int64_t>::max(), low63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    siprng g = seeded();
    g.ctr = 5;
    const std::uint64_t v = siphash(g.k0, g.k1, 5) & c.bits;
    // With these bounds a rejection has a chance of 2^-30 or less; this
    // seed's hash at counter 5 is accepted on both paths.
    EXPECT_EQ(g.Intn(c.n),
              static_cast<std::int64_t>(v % static_cast<std::uint64_t>(c.n)));
    EXPECT_EQ(g.ctr, 6u);
  }
}

// A bound just above a power of two rejects almost half of the values, so a
// few dozen draws show rejected values being skipped, one counter step each.
TEST(SiprngTest, BoundedDrawsRejectValuesAboveTheLargestFairOne) {
  struct Case {
    const char* name;
    std::uint64_t bits;
    std::uint64_t n;
    // For Int31n, 2^31 mod (2^30 + 1) is 2^30 - 1, and 2^31 - 1 less that is 2^30.
    std::uint64_t max;  // (2^k - 1) - 2^k mod n
  } cases[] = {
      {"Int31n", low31, (1ull << 30) + 1, (1ull << 30)},
      {"Int63n", low63, (1ull << 62) + 1, (1ull << 62)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siprng g = seeded();
    // A copy has the same key and counter but advances separately. It makes raw draws and applies
    // the rejection rule here, in the test's own loop.
    siprng reference = g;
    int rejected = 0;
    for (int i = 0; i < 40; ++i) {
      std::uint64_t v = reference.Uint64() & c.bits;
      while (v > c.max) ++rejected, v = reference.Uint64() & c.bits;
      const std::int64_t got = c.bits == low31
                                   ? g.Int31n(static_cast<std::int32_t>(c.n))
                                   : g.Int63n(static_cast<std::int64_t>(c.n));
      ASSERT_EQ(static_cast<std::uint64_t>(got), v % c.n);
      ASSERT_EQ(g.ctr, reference.ctr);
    }
    // Without a rejected value the loop above would have proved nothing about skipping.
    EXPECT_GT(rejected, 0);
  }
}

TEST(SiprngTest, IntCoversBothEnds) {
  siprng g = seeded();
  EXPECT_EQ(g.Int(5, 5), 5);
  // A range of one value still costs one draw, taking the counter from 1 to 2.
  EXPECT_EQ(g.ctr, 2u);

  std::set<std::int64_t> seen;
  for (int i = 0; i < 500; ++i) {
    const std::int64_t v = g.Int(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(g.ctr, 502u);  // the bound 7 rejects with a chance of 2^-29

  // The lowest bound checks that the size (2) and the final addition come out right at the edge of
  // the signed range.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t v = g.Int(lowest, lowest + 1);
  EXPECT_TRUE(v == lowest || v == lowest + 1);
}

// Int reports Intn's message because it passes its range size on as a bound. Reversed ends give
// size 0; lowest to highest holds 2^64 values, which wraps to 0; 0 to highest holds 2^63, which
// becomes negative. The lambdas capture nothing, as conversion to a plain function pointer
// requires, so the limits they use must be constexpr.
TEST(SiprngTest, BadBoundsAreFatal) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    void (*draw)(siprng&);
    std::string message;
  } cases[] = {
      {"Int63n(0)", [](siprng& g) { g.Int63n(0); },
       "invalid argument to Int63n"},
      {"Int63n(-1)", [](siprng& g) { g.Int63n(-1); },
       "invalid argument to Int63n"},
      {"Int31n(0)", [](siprng& g) { g.Int31n(0); },
       "invalid argument to Int31n"},
      {"Int31n(min)", [](siprng& g) { g.Int31n(-2147483647 - 1); },
       "invalid argument to Int31n"},
      {"Intn(0)", [](siprng& g) { g.Intn(0); }, "invalid argument to Intn"},
      {"Intn(min)", [](siprng& g) { g.Intn(lowest); },
       "invalid argument to Intn"},
      {"Int(5, 4)", [](siprng& g) { g.Int(5, 4); }, "invalid argument to Intn"},
      {"Int(max, min)", [](siprng& g) { g.Int(highest, lowest); },
       "invalid argument to Intn"},
      {"Int(min, max)", [](siprng& g) { g.Int(lowest, highest); },
       "invalid argument to Intn"},
      {"Int(0, max)", [](siprng& g) { g.Int(0, highest); },
       "invalid argument to Intn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siprng g = seeded();
    try {
      c.draw(g);
      ADD_FAILURE() << "no error";
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(g.ctr, 1u) << "a refused bound draws nothing";
  }
}

TEST(SiprngTest, FloatScalesOneDrawIntoTheRange) {
  siprng g = seeded();
  // Equality is exact, so the twin must repeat the same floating-point steps in the same order;
  // another grouping could round differently.
  siprng twin = g;
  for (int i = 0; i < 200; ++i) {
    const double v = g.Float(-0.7, 0.7);
    // The difference first, then the product, then the sum.
    ASSERT_EQ(v, (0.7 - -0.7) * twin.Float64() + -0.7);
    ASSERT_GE(v, -0.7);
    ASSERT_LE(v, 0.7);
  }
  EXPECT_EQ(g.ctr, 201u);
}

// The vector loops take eight counters at a time, so counts 0, 3 and 4 are hashed singly, 13 is
// one block and a tail of 5, and 64 is eight blocks with no tail. The wrapping case starts at 2^64
// - 6, so lanes 6 and 7 of its only block hold counters 0 and 1.
TEST(SiphashRunTest, EachValueIsTheSiphashOfItsCounterOnBothPaths) {
  struct Case {
    const char* name;
    std::uint64_t k0, k1, first;
    std::size_t count;
  } cases[] = {
      {"none", 1, 2, 1, 0},
      {"fewer than one vector", 0x0706050403020100, 0x0f0e0d0c0b0a0908, 1, 3},
      {"one vector", 0x0706050403020100, 0x0f0e0d0c0b0a0908, 1, 4},
      {"vectors and a tail", ~0ull, 0x8000000000000001, 12345, 13},
      {"counters wrap past 2^64", 0xdeadbeef, 0xfeedface, ~0ull - 5, 11},
      {"zero key from counter 0", 0, 0, 0, 64},
  };
  // Every vector path this processor has: AVX-512, AVX2 alone, none.
  const unsigned restrictions[] = {base::AllIsas,
                                   static_cast<unsigned>(base::Isa::Avx2), 0};
  for (const unsigned allowed : restrictions) {
    base::ScopedCpu cpu(allowed);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " sets " << allowed);
      // One element more than asked for, filled with a marker that must survive the run.
      std::vector<std::uint64_t> fast(c.count + 1, 0x5a5a), plain(c.count + 1);
      siphashRun(c.k0, c.k1, c.first, fast.data(), c.count);
      siphashRunPortable(c.k0, c.k1, c.first, plain.data(), c.count);
      for (std::size_t i = 0; i < c.count; ++i) {
        ASSERT_EQ(fast[i], siphash(c.k0, c.k1, c.first + i)) << i;
        ASSERT_EQ(plain[i], fast[i]) << i;
      }
      EXPECT_EQ(fast[c.count], 0x5a5au) << "wrote past the end";
    }
  }
}

// The look-ahead reader is a drop-in for the generator's own draws: every
// value and every counter step the same, through rejections, wide bounds,
// fixed bounds and draws made on the generator in between.
TEST(SiprngAheadTest, DrawsWhatTheGeneratorDraws) {
  siprng g = seeded();
  siprng reference = seeded();
  // The reader shares g and advances its counter. Its base starts at 1 - 8 modulo 2^64, so the
  // first draw sees a distance of 8 and refills.
  siprngAhead ahead(g);
  const auto three = siprngAhead::MakeBound31(3);
  const auto wide = siprngAhead::MakeBound31(0x7fffffff);
  const auto rejecting = siprngAhead::MakeBound31((1 << 30) + 1);
  // For a bound of 1 the stored inverse wraps to 0, which still gives the right remainder, 0.
  const auto one = siprngAhead::MakeBound31(1);
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    switch (i % 9) {
      case 0:
        ASSERT_EQ(ahead.Uint64(), reference.Uint64());
        break;
      case 1:
        ASSERT_EQ(ahead.Int31n(three), reference.Int31n(3));
        break;
      case 2:
        ASSERT_EQ(ahead.Int31n(wide), reference.Int31n(0x7fffffff));
        break;
      case 3:
        ASSERT_EQ(ahead.Int31n(rejecting), reference.Int31n((1 << 30) + 1));
        break;
      case 4:
        ASSERT_EQ(ahead.Int31n(one), reference.Int31n(1));
        break;
      case 5:
        ASSERT_EQ(ahead.Int(-20, 20), reference.Int(-20, 20));
        break;
      case 6:  // above 2^31: the 63-bit draw, rejecting about half
        ASSERT_EQ(ahead.Int(0, (std::int64_t{1} << 62)),
                  reference.Int(0, (std::int64_t{1} << 62)));
        break;
      case 7:
        ASSERT_EQ(ahead.Int(lowest, lowest + 1),
                  reference.Int(lowest, lowest + 1));
        break;
      case 8:  // on the generator itself, past the reader's look-ahead
        // The reader finds its place from the counter, so its next draw must skip the value used
        // here, or refill if the block is used up.
        ASSERT_EQ(g.Uint64(), reference.Uint64());
        break;
    }
    ASSERT_EQ(g.ctr, reference.ctr);
  }
  // With no rejection, 300 draws from counter 1 would end at exactly 301.
  EXPECT_GT(g.ctr, 300u + 1) << "no draw rejected a value";
}

TEST(SiprngAheadTest, BadBoundsAreFatalAndDrawNothing) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {5, 4}, {highest, lowest}, {lowest, highest}, {0, highest}};
  // Int must refuse these sizes before it prepares a bound, since MakeBound31 divides by n.
  for (auto [from, to] : cases) {
    SCOPED_TRACE(testing::Message() << from << " to " << to);
    siprng g = seeded();
    siprngAhead ahead(g);
    try {
      ahead.Int(from, to);
      ADD_FAILURE() << "no error";
    } catch (const base::FatalError& e) {
      EXPECT_EQ(e.what(), std::string("invalid argument to Intn"));
    }
    // Neither constructing the reader nor a refused range may move the shared counter.
    EXPECT_EQ(g.ctr, 1u);
  }
}

}  // namespace
}  // namespace captchaengine
