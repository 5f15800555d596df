/*
 * Checks Quote and EscapeControls against tables of input bytes and the exact text expected, with
 * a trace that names the failing case.
 */
#include "platform/base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(QuoteTest, EscapesByTheRule) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view out;
  };
  // Raw strings on the right hold the escapes as visible characters; text that is kept needs
  // ordinary literals, where \xc3 is one byte. The explicit length 4 keeps the final NUL, at which
  // a plain literal would end. "a\xff" and "b" are separate literals because b would be read as
  // another hex digit. The truncated sequence gives two escapes, since an invalid sequence is
  // consumed one byte at a time.
  const Case cases[] = {
      {"plain path", "server.conf", R"("server.conf")"},
      {"empty", "", R"("")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string_view("\x01\x1f\x7f\0", 4),
       R"("\x01\x1f\x7f\x00")"},
      {"printable utf-8 kept", "caf\xc3\xa9/\xe6\x97\xa5",
       "\"caf\xc3\xa9/\xe6\x97\xa5\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "\xe6\x97", R"("\xe6\x97")"},
      {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"c1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"plane 15 private use", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

// The same escapes without the quoting: only quotes and backslashes differ.
TEST(QuoteTest, EscapeControlsLeavesQuotesAndBackslashes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In the fourth case c3 a4 is printable and kept, ff is no valid lead byte and becomes \xff, and
  // e2 80 a8 decodes to U+2028, which is escaped.
  const Case cases[] = {
      {"saw 'tru\n'", R"(saw 'tru\n')"},
      {R"(a"b\c)", R"(a"b\c)"},
      {"\a\t\x01\x7f", R"(\a\t\x01\x7f)"},
      {"\xc3\xa4 \xff \xe2\x80\xa8", "\xc3\xa4 \\xff \\u2028"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.out);
  }
}

}  // namespace
}  // namespace base
