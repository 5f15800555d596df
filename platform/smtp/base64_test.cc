/*
 * Checks base64 in both directions: known pairs must encode and decode to each other, and
 * malformed text must give no value instead of partial bytes.
 */
#include "platform/smtp/base64.h"

#include <gtest/gtest.h>

namespace smtp {
namespace {

// RFC 4648, section 10.
TEST(Base64Test, MatchesRfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encodeBase64(c.plain), c.encoded);
    EXPECT_EQ(decodeBase64(c.encoded), std::optional<std::string>(c.plain));
  }
  // The explicit length keeps the leading zero byte, and the result uses both "/" and "+".
  EXPECT_EQ(encodeBase64(std::string("\0\xff\xfe", 3)), "AP/+");
  EXPECT_EQ(decodeBase64("AP/+"),
            std::optional<std::string>(std::string("\0\xff\xfe", 3)));
}

TEST(Base64Test, RefusesMalformedText) {
  // Wrong lengths, blanks and line breaks, too many "=", and "=" before the end.
  const char* cases[] = {"Zg",   "Zg=",      "Zm9v\r\n", "Zm 9v", "Z===",
                         "====", "Zg==Zg==", "Zm9v!A==", "=Zm9",  "Zm=v"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(decodeBase64(c).has_value());
  }
}

}  // namespace
}  // namespace smtp
