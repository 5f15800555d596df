/*
 * Checks the key comparison and the honeypot rule built on it with tables of accepted and refused
 * keys.
 */
#include "back/pkg/api/keys.h"

#include <string>

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(SameKeyTest, LetterCaseAndTheLettersThatFoldToAscii) {
  struct Case {
    const char* name;
    std::string_view written;
    std::string_view key;
    bool same;
  };
  // Literals are split after a hex escape because it would take the following hex digits as its
  // own, such as the "a" of "age". The bytes C5 BF are U+017F, and E2 84 AA are U+212A.
  const Case cases[] = {
      {"exact", "captchaId", "captchaId", true},
      {"capitals", "CAPTCHAID", "captchaId", true},
      {"lower case", "captchaid", "captchaId", true},
      {"a long s",
       "me\xC5\xBF\xC5\xBF"
       "age",
       "message", true},
      {"a Kelvin sign",
       "\xE2\x84\xAA"
       "ey",
       "key", true},
      {"a dotless i is not an i",
       "captcha\xC4\xB1"
       "d",
       "captchaId", false},
      {"a capital with a dot is not an I",
       "captcha\xC4\xB0"
       "d",
       "captchaId", false},
      {"a prefix", "captcha", "captchaId", false},
      {"a longer key", "captchaIds", "captchaId", false},
      {"a letter beside", "captchaIc", "captchaId", false},
      {"empty", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameKey(c.written, c.key), c.same);
  }
}

TEST(HoneypotKeyAllowedTest, KeysOfItsOwn) {
  struct Case {
    std::string key;
    bool allowed;
  };
  // The lengths 64 and 65 lie on both sides of MaxHoneypotKeyBytes. "captchawork" and "Topic" are
  // caught by the comparisons with WorkKey and TopicKey, which are not in FormKeys. The last key
  // is refused at its first byte outside ASCII, before any comparison by folding.
  const Case cases[] = {
      {"website", true},
      {"fax_number-2", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"web site", false},
      {"web.site", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {"name", false},
      {"EMAIL", false},
      {"captchaDigits", false},
      {"captchawork", false},
      {"Topic", false},
      {"me\xC5\xBF\xC5\xBF"
       "age",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HoneypotKeyAllowed(c.key), c.allowed);
  }
}

}  // namespace
}  // namespace api
