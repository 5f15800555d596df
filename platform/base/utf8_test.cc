/*
 * Checks the encoder and decoder against each other at the edges of each sequence length, and the
 * decoder alone on malformed input.
 */
#include "platform/base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Utf8Test, EncodesEachLengthAtItsBoundaries) {
  struct Case {
    char32_t code;
    std::string_view bytes;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code));
    std::string out;
    AppendUtf8(out, c.code);
    EXPECT_EQ(out, c.bytes);
    const Utf8Char back = DecodeUtf8(out);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.code, c.code);
    EXPECT_EQ(back.size, out.size());
  }
}

TEST(Utf8Test, RefusesMalformedSequencesOneByteAtATime) {
  // Each case meets one of the decoder's checks: 80 and ff are no lead bytes, c0 af and e0 80 af
  // are overlong forms of 0x2F, ed a0 80 is the surrogate 0xD800, f4 90 80 80 is 0x110000, and e6
  // 97 lacks its third byte.
  const std::string_view cases[] = {
      "\x80",         "\xc0\xaf",         "\xe0\x80\xaf",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\x97",
      "\xff"};
  for (std::string_view c : cases) {
    const Utf8Char d = DecodeUtf8(c);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.size, 1u);
    EXPECT_EQ(d.code, 0xFFFDu);
  }
}

}  // namespace
}  // namespace base
