/*
 * Checks the character rules and the string helpers built on them, mainly with tables of inputs
 * and expected results. The inputs lean on bytes just outside the digit and letter ranges and on
 * bytes above 0x7F, where a wrong bound or a locale-dependent conversion would show.
 */
#include "platform/base/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(AsciiTest, HexDigitValue) {
  struct Case {
    char c;
    int value;
  };
  // '/' and ':' enclose the digits, while '@' and '`' come just before 'A' and 'a', so a range
  // bound that is off by one fails here.
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
      {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1},  {':', -1},
      {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xC3', -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.value);
    EXPECT_EQ(IsHexDigit(c.c), c.value >= 0);
  }
}

TEST(AsciiTest, CaseChangesOnlyAsciiLetters) {
  EXPECT_EQ(ToUpper("smtp_password-09 az@[`{"), "SMTP_PASSWORD-09 AZ@[`{");
  // The bytes of "ä" and "ÿ" stay as they are in any locale.
  EXPECT_EQ(ToUpper("\xC3\xA4\xC3\xBF"), "\xC3\xA4\xC3\xBF");
  EXPECT_EQ(ToLower('Q'), 'q');
  EXPECT_EQ(ToLower('@'), '@');
  EXPECT_EQ(ToLower('['), '[');
  EXPECT_EQ(ToLower('\xC4'), '\xC4');
  EXPECT_EQ(LowerFirst("No such file or directory"),
            "no such file or directory");
  // Only the first byte changes, even in a word that is all capitals.
  EXPECT_EQ(LowerFirst("EOF"), "eOF");
  // The literal is split because a hex escape would also take in the 'c' that follows it.
  EXPECT_EQ(LowerFirst("\xC3\x89"
                       "chec"),
            "\xC3\x89"
            "chec");
  EXPECT_EQ(LowerFirst(""), "");
}

TEST(AsciiTest, ComparesIgnoringCase) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool contains;  // b within a
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true, true},
      {"KEEP-ALIVE", "keep-alive", true, true},
      {"", "", true, true},
      {"abc", "", false, true},
      {"ab", "abc", false, false},
      {"a@", "a`", false, false},  // '@' and '`' are not a letter pair
      {"[", "{", false, false},
      {"\xC3\x84", "\xC3\xA4", false, false},  // no case outside ASCII
      {"x_SMTP_Password_y", "smtp_password", false, true},
      {"smtp_passwor", "smtp_password", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
    // Equality must hold in both directions; containment is checked only for b within a.
    EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
    EXPECT_EQ(ContainsIgnoreCase(c.a, c.b), c.contains);
  }
}

}  // namespace
}  // namespace base
