/*
 * Checks the round trip a configuration text makes around the TOML reader, without running the
 * reader: shelter swaps code points, restored swaps them back, and faultDescription uses the same
 * input to locate a fault and decide whether its details may be shown. The fault rows therefore
 * supply the position and description themselves, and the position must fit the row's text.
 */
#include "back/pkg/conf/toml_input.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/utf8.h"

namespace conf {
namespace {

// The code points of `text`, invalid bytes one each.
std::u32string codePoints(std::string_view text) {
  std::u32string out;
  // Each pass drops the bytes just decoded; U+FFFD only holds an invalid byte's place in the
  // count.
  while (!text.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(text);
    out += c.valid ? c.code : U'\xFFFD';
    text.remove_prefix(c.size);
  }
  return out;
}

TEST(TomlInputTest, StandInsKeepEveryPositionAndGiveTheTextBack) {
  struct Case {
    const char* name;
    std::string doc;
    bool sheltered;  // some code point had to be replaced
  };
  const Case cases[] = {
      {"ASCII only", "a = 'x'\nb = 2\n", false},
      {"code points the reader classifies",
       "a = '\xE2\x82\xAC \xF0\x9F\x98\x80'\n", false},
      {"Latin-1 letter", "a = '\xC3\xA9'\n", true},
      {"Cyrillic, Hiragana, presentation form",
       "a = '\xD0\x96'\nb = '\xE3\x81\x81'\nc = '\xEF\xAC\xB0'\n", true},
      {"beside a written stand-in", "a = '\xC3\xA4\xF3\xB0\x80\x80'\n", true},
      {"beside escaped stand-ins", "a = \"\\U000F0000\\U000F0001 \xC3\xA4\"\n",
       true},
      {"invalid UTF-8 passes unchanged", "a = '\xC3\xA4\xFF\xC3'\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const readerInput input = shelter(c.doc);
    EXPECT_EQ(input.text != c.doc, c.sheltered);
    EXPECT_EQ(!input.originals.empty(), c.sheltered);
    EXPECT_EQ(restored(input, input.text), c.doc);
    // One code point for one: lines and columns stay where they are.
    const std::u32string before = codePoints(c.doc);
    const std::u32string after = codePoints(input.text);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [standIn, original] : input.originals) {
      EXPECT_GE(standIn, U'\xF0000');
      // This sees only code points written out; escapes get their own check after the loop.
      EXPECT_EQ(before.find(standIn), std::u32string::npos);
    }
  }
  // A stand-in written as an escape is not chosen again.
  const readerInput escaped =
      shelter("a = \"\\U000F0000\\U000F0001 \xC3\xA4\"");
  ASSERT_EQ(escaped.originals.size(), 1u);
  // Both escaped values count as present, so the search from U+F0000 passes over them.
  EXPECT_EQ(escaped.originals.begin()->first, U'\xF0002');
  // The same original always gets the same stand-in.
  const readerInput twice = shelter("'\xC3\xA4' '\xC3\xA4' '\xC3\xA9'");
  EXPECT_EQ(twice.originals.size(), 2u);
}

TEST(TomlInputTest, FaultDescriptionsKeepNoTextOfThePassword) {
  struct Case {
    const char* name;
    std::string doc;
    std::uint32_t line, column;  // where the reader stopped
    std::string description;     // the reader's
    std::string expected;
  };
  const std::string badEscape =
      "Error while parsing string: unknown escape sequence '\\q'";
  // The cut falls at the first ": ", so the details, which quote part of the value, are dropped.
  const std::string trimmed = "Error while parsing string";
  // In the first row column 21 is the `q` after the backslash, so the scan gets the text up to
  // that backslash, still inside the open string. The array row is trimmed because the key stays
  // in the frame below the array's; a comma in an inline table starts a new key instead, so `h`
  // replaces the password key.
  const Case cases[] = {
      {"password value", "smtp_password = \"pw\\q\"", 1, 21, badEscape,
       trimmed},
      {"capitals", "SMTP_PASSWORD = \"pw\\q\"", 1, 21, badEscape, trimmed},
      {"quoted key", "\"smtp_password\" = \"pw\\q\"", 1, 23, badEscape,
       trimmed},
      {"literal quoted key", "'smtp_password' = \"pw\\q\"", 1, 23, badEscape,
       trimmed},
      {"key with a \\u escape", "\"smtp\\u005Fpassword\" = \"pw\\q\"", 1, 28,
       badEscape, trimmed},
      {"key with a \\U escape", "\"smtp\\U0000005fPASSWORD\" = \"pw\\q\"", 1,
       32, badEscape, trimmed},
      {"key of escapes only at its start",
       "\"\\u0073\\u006dtp_password\" = \"pw\\q\"", 1, 33, badEscape, trimmed},
      {"inside an inline table", "s = { \"smtp\\u005Fpassword\" = \"pw\\q\" }",
       1, 34, badEscape, trimmed},
      {"inside an array", "smtp_password = [1, \"pw\\q\"]", 1, 25, badEscape,
       trimmed},
      {"on a later line", "a = 1\nsmtp_password = \"pw\\q\"", 2, 21, badEscape,
       trimmed},
      {"other key", "smtp_host = \"pw\\q\"", 1, 17, badEscape, badEscape},
      {"escape that decodes to another key",
       "\"smtp\\u002Dpassword\" = \"pw\\q\"", 1, 28, badEscape, badEscape},
      {"next key after the password", "smtp_password = 'x'\nhost = \"pw\\q\"",
       2, 12, badEscape, badEscape},
      {"next key of the same inline table",
       "s = { smtp_password = 'x', h = \"pw\\q\" }", 1, 36, badEscape,
       badEscape},
      {"controls stay on one line", "a = tru\n", 1, 8,
       "Error while parsing boolean: expected 'true', saw 'tru\n'",
       "Error while parsing boolean: expected 'true', saw 'tru\\n'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const readerInput input = shelter(c.doc);
    EXPECT_EQ(faultDescription(input, c.description, c.line, c.column),
              c.expected);
  }
  // Originals come back in the description.
  const readerInput latin = shelter("a = 1\xC3\xA4");
  const std::string saw = "saw '" + latin.text.substr(5) + "'";
  EXPECT_EQ(faultDescription(latin, saw, 1, 6), "saw '\xC3\xA4'");
}

TEST(TomlInputTest, NamesPasswordInAnyCaseAnywhereInTheKey) {
  struct Case {
    const char* key;
    bool names;
  };
  // The match is a substring test, so `captcha_stores_x` counts, while the hyphen in
  // `smtp-password` breaks it.
  const Case cases[] = {
      {"smtp_password", true},      {"SMTP_PASSWORD", true},
      {"Smtp_Password", true},      {"old_smtp_password_2", true},
      {"smtp.smtp_password", true}, {"captcha_store", true},
      {"CAPTCHA_STORE", true},      {"smtp_passwd", false},
      {"captcha_stores_x", true},   {"smtp-password", false},
      {"password", false},          {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(namesPassword(c.key), c.names);
  }
}

}  // namespace
}  // namespace conf
