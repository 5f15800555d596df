/*
 * Checks decodeRequest through both of its overloads: bodies go in as JSON text and fields of the
 * decoded request are compared. Two of the tests loop over a table of cases, each under its own
 * trace name; the one between them decodes a single body holding the form's own keys. The first
 * table covers texts, keys and nesting without extra keys, the last one what extraKeys switches
 * on.
 */
#include "back/pkg/contact/form.h"

#include <string>

#include <gtest/gtest.h>

namespace contact {
namespace {

TEST(DecodeRequestTest, FieldValues) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    std::string request::*field;
    // A std::string, so that it can hold a zero byte: the zero escape case passes the length 3,
    // since a conversion from the bare literal would stop after "a".
    std::string want;
  };
  const Case cases[] = {
      {"escapes decoded", R"({"name":"\u00e9\n\"\\\/\t"})", &request::Name,
       "\xC3\xA9\n\"\\/\t"},
      {"a zero escape", R"({"name":"a\u0000b"})", &request::Name,
       std::string("a\0b", 3)},
      {"valid UTF-8 unchanged",
       "{\"name\":\"\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80\"}", &request::Name,
       "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"an invalid byte",
       "{\"name\":\"a\xFF"
       "b\"}",
       &request::Name, "a" + fffd + "b"},
      {"a sequence cut short: each byte", "{\"name\":\"\xE2\x82x\"}",
       &request::Name, fffd + fffd + "x"},
      {"a surrogate written in UTF-8: each byte", "{\"name\":\"\xED\xA0\x80\"}",
       &request::Name, fffd + fffd + fffd},
      {"an overlong form", "{\"name\":\"\xC0\x80\"}", &request::Name,
       fffd + fffd},
      {"beyond U+10FFFF", "{\"name\":\"\xF4\x90\x80\x80\"}", &request::Name,
       fffd + fffd + fffd + fffd},
      {"an invalid byte in a key", "{\"na\xFFme\":\"x\",\"name\":\"y\"}",
       &request::Name, "y"},
      {"a surrogate pair", R"({"name":"\ud83d\ude00"})", &request::Name,
       "\xF0\x9F\x98\x80"},
      {"a lone high surrogate", R"({"name":"a\ud800b"})", &request::Name,
       "a" + fffd + "b"},
      {"a lone low surrogate", R"({"name":"\udc00"})", &request::Name, fffd},
      {"a high surrogate before another escape", R"({"name":"\ud800\u0041"})",
       &request::Name, fffd + "A"},
      {"a pair in the wrong order", R"({"name":"\udc00\ud800"})",
       &request::Name, fffd + fffd},
      {"a high surrogate before a pair", R"({"name":"\uD800\uD83D\uDE00"})",
       &request::Name, fffd + "\xF0\x9F\x98\x80"},
      {"an escaped quote before a surrogate", R"({"name":"\"\ud800"})",
       &request::Name, "\"" + fffd},
      {"a key in capitals", R"({"CAPTCHADIGITS":"12"})",
       &request::CaptchaDigits, "12"},
      {"a key in mixed case", R"({"cOmPaNy":"Acme"})", &request::Company,
       "Acme"},
      {"a key with an escaped letter", R"({"n\u0061me":"x"})", &request::Name,
       "x"},
      {"a long s folds to s",
       "{\"me\xC5\xBF\xC5\xBF"
       "age\":\"x\"}",
       &request::Message, "x"},
      {"the last occurrence wins", R"({"name":"a","name":"b"})", &request::Name,
       "b"},
      {"the last occurrence wins across letter case",
       R"({"name":"a","NAME":"b"})", &request::Name, "b"},
      {"the exact key does not beat a later folded one",
       R"({"NAME":"a","name":"b","Name":"c"})", &request::Name, "c"},
      {"null changes nothing, like an absent key",
       R"({"name":"a","name":null})", &request::Name, "a"},
      {"a key deeper down is not a field",
       R"({"x":{"name":"inner"},"name":"outer","y":[{"name":"z"}]})",
       &request::Name, "outer"},
      {"1000 levels of nesting, the form's object included",
       "{\"x\":" + std::string(998, '[') + "{}" + std::string(998, ']') +
           ",\"name\":\"a\"}",
       &request::Name, "a"},
      {"unknown values of every kind",
       R"({"a":1e999,"b":-0.5,"c":123456789012345678901234567890,"d":false,"name":"a"})",
       &request::Name, "a"},
      {"blanks around the object", " \n\t{ \"name\" : \"a\" } ", &request::Name,
       "a"},
      {"null leaves every field empty", "null", &request::Name, ""},
      {"null with text after it", "null x", &request::Name, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeRequest(c.body);
    // An ASSERT leaves the whole test at the first body that fails to decode, as there is no value
    // to read; a wrong field is only an EXPECT, so later cases still run.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ((*decoded).*c.field, c.want);
  }
}

// The seven values all differ, so two keys filling each other's fields would show.
TEST(DecodeRequestTest, EveryFieldByItsKey) {
  const auto decoded = decodeRequest(
      R"({"name":"N","email":"E","phone":"P","company":"C","message":"M",)"
      R"("captchaId":"I","captchaDigits":"D"})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->Name, "N");
  EXPECT_EQ(decoded->Email, "E");
  EXPECT_EQ(decoded->Phone, "P");
  EXPECT_EQ(decoded->Company, "C");
  EXPECT_EQ(decoded->Message, "M");
  EXPECT_EQ(decoded->CaptchaId, "I");
  EXPECT_EQ(decoded->CaptchaDigits, "D");
}

TEST(DecodeRequestTest, ExtraKeysOnlyWhenSwitchedOn) {
  const extraKeys none;
  // Topic stays false here, so the same keys also serve the case where topics are off.
  const extraKeys both{"website", true};
  const extraKeys topic{"", false, true};
  struct Case {
    const char* name;
    std::string body;
    // Refers to one of the objects above, which outlive the table.
    const extraKeys& keys;
    bool decodes;
    std::string wantHoneypot;
    std::string wantWork;
    // Defaulted, so rows that do not name it expect Topic to stay empty.
    std::string wantTopic = "";
  };
  // A value that is not a text is tried with a key off and on: the number in {"captchaWork":7} is
  // skipped under `none`, but 123 fails under `both`, where the key has a field to fill.
  const Case cases[] = {
      {"honeypot off: its key is unknown", R"({"website":"x"})", none, true, "",
       ""},
      {"honeypot off: any value", R"({"website":[1,{"a":2}]})", none, true, "",
       ""},
      {"work off: its key is unknown", R"({"captchaWork":7})", none, true, "",
       ""},
      {"honeypot on", R"({"website":"x"})", both, true, "x", ""},
      {"honeypot in capitals", R"({"WEBSITE":"x"})", both, true, "x", ""},
      {"honeypot empty", R"({"website":""})", both, true, "", ""},
      {"honeypot not a text", R"({"website":1})", both, false, "", ""},
      {"work on", R"({"captchaWork":"123"})", both, true, "", "123"},
      {"work in another case", R"({"CaptchaWORK":"9"})", both, true, "", "9"},
      {"work not a text", R"({"captchaWork":123})", both, false, "", ""},
      {"beside the form's own keys", R"({"name":"n","website":"w"})", both,
       true, "w", ""},
      {"topics off: its key is unknown", R"({"topic":{"to":"x"}})", both, true,
       "", ""},
      {"topics on", R"({"topic":"press"})", topic, true, "", "", "press"},
      {"topic not a text", R"({"topic":["press"]})", topic, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decodeRequest(c.body, c.keys);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    // A failed decode has no fields, so the wanted texts of such a row are never compared.
    if (!c.decodes) continue;
    EXPECT_EQ(decoded->Honeypot, c.wantHoneypot);
    EXPECT_EQ(decoded->Work, c.wantWork);
    EXPECT_EQ(decoded->Topic, c.wantTopic);
  }
}

}  // namespace
}  // namespace contact
