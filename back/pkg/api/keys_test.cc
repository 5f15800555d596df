#include "back/pkg/api/keys.h"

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

}  // namespace
}  // namespace api
