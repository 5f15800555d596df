/*
 * Pins the salts and the smallest solutions to fixed values, so that a change to the MAC's
 * message, the salt's length or the hashed text makes a test fail. Solves gets its salts directly
 * and not through WorkFor, which keeps a fault in one from hiding in the other. Solve must then
 * arrive at the same smallest number that the table accepts.
 */
#include "back/pkg/guard/work.h"

#include <string>

#include <gtest/gtest.h>

namespace guard {
namespace {

// Salts and smallest solutions computed with Python's hmac and hashlib.
const std::string key = "0123456789abcdef-shared-secret";
// The ids differ in their last letter only: a MAC that dropped the end of the id would give both
// the same salt.
const std::string id1 = "AbCdEfGhIjKlMnOpQrSt";
const std::string id2 = "AbCdEfGhIjKlMnOpQrSu";
const std::string salt1 = "e7458fad1773f568717c870f7bbec7d6";
const std::string salt2 = "bc56fdd4c54c7dcf94d8ff92d393d4bf";

TEST(WorkTest, SaltIsTheKeyedMacOfTheId) {
  EXPECT_EQ(WorkFor(key, 12, id1).Salt, salt1);
  EXPECT_EQ(WorkFor(key, 12, id2).Salt, salt2);
  EXPECT_EQ(WorkFor(key, 12, id1).Bits, 12);
  EXPECT_NE(WorkFor(key + "x", 12, id1).Salt, salt1) << "another key";
}

TEST(WorkTest, Solutions) {
  struct Case {
    const char* name;
    std::string salt;
    std::int64_t bits;
    std::string solution;
    bool solves;
  };
  // With 0 bits the digest passes whatever it is, so those rows test the form of the solution and
  // the salt alone. The bits are a minimum and not an exact count: 53649 passes at 16 and at 12,
  // 12064 only at 12.
  const Case cases[] = {
      {"the smallest of 12 bits", salt1, 12, "12064", true},
      {"one below it", salt1, 12, "12063", false},
      {"it has fewer than 16 bits", salt1, 16, "12064", false},
      {"the smallest of 16 bits", salt1, 16, "53649", true},
      {"16 bits are 12 bits too", salt1, 12, "53649", true},
      {"a solution of another challenge", salt2, 12, "12064", false},
      {"the other challenge's own", salt2, 12, "1771", true},
      {"one bit", salt2, 1, "1", true},
      {"one bit, not met", salt2, 1, "0", false},
      {"no bits: any number", salt1, 0, "0", true},
      {"no bits: still a number", salt1, 0, "x", false},
      {"empty", salt1, 0, "", false},
      {"a sign", salt1, 0, "-1", false},
      {"a blank", salt1, 12, " 12064", false},
      {"a letter", salt1, 0, "12a", false},
      {"20 digits", salt1, 0, std::string(20, '9'), true},
      {"21 digits", salt1, 0, std::string(21, '9'), false},
      {"a salt of another length", salt1 + "0", 0, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Solves(Work{c.salt, c.bits}, c.solution), c.solves);
  }
}

TEST(WorkTest, SolveFindsTheSmallest) {
  EXPECT_EQ(Solve(Work{salt1, 16}), "53649");
  EXPECT_EQ(Solve(Work{salt2, 8}), "104");
}

}  // namespace
}  // namespace guard
