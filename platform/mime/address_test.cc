/*
 * Runs ParseAddress() over two tables, one of texts it must accept with the exact address expected
 * back, and one of texts it must refuse. The trace of the input names the row that failed.
 */
#include "platform/mime/address.h"

#include <gtest/gtest.h>

namespace mime {
namespace {

TEST(ParseAddressTest, AcceptsOneMailbox) {
  struct Case {
    const char* in;
    const char* spec;
  };
  // The rows cover both forms, bare and in angle brackets, with comments, quoted names and escapes
  // around them. Quotes and backslashes in a local part come back as written, while blanks around
  // "@" and the brackets are dropped.
  const Case cases[] = {
      {"a@example.com", "a@example.com"},
      {"  first.last+tag@mail.example.com\t",
       "first.last+tag@mail.example.com"},
      {"!#$%&'*+-/=?^_`{|}~@x", "!#$%&'*+-/=?^_`{|}~@x"},
      {"<a@example.com>", "a@example.com"},
      {"Sales <sales@example.com>", "sales@example.com"},
      {"Sales Team<sales@example.com>  ", "sales@example.com"},
      {"\"Sales, Europe\" <s@example.com>", "s@example.com"},
      {R"("say \"hi\" \\ bye" <s@example.com>)", "s@example.com"},
      {"John Q. Public <jqp@example.com>", "jqp@example.com"},
      {"(the desk) Sales (main) <s@example.com> (comment (nested))",
       "s@example.com"},
      {"a@example.com (Sales)", "a@example.com"},
      {"\"a b\"@example.com", "\"a b\"@example.com"},
      {"Name <\"a\\\"b\"@example.com>", "\"a\\\"b\"@example.com"},
      {"a@[192.0.2.1]", "a@[192.0.2.1]"},
      {"< a @ example.com >", "a@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto spec = ParseAddress(c.in);
    // Stops at the first refused row, because the next line reads the value.
    ASSERT_TRUE(spec.has_value()) << spec.error().message;
    EXPECT_EQ(*spec, c.spec);
  }
}

TEST(ParseAddressTest, RefusesWhatIsNotExactlyOneAddress) {
  const char* cases[] = {
      "",
      "   ",
      "a@b.com, c@d.com",
      "Sales <a@b.com>, c@d.com",
      "team: a@b.com, c@d.com;",
      "Sales <a@b.com",
      "Sales a@b.com>",
      "<<a@b.com>>",
      "a@b.com>",
      "Sales <a@b.com> trailing",
      "a@b.com trailing",
      "\"unclosed <a@b.com>",
      "(unclosed comment a@b.com",
      "Sales <>",
      "plainname",
      "a@",
      "@b.com",
      "a..b@c.com",
      "a.@c.com",
      "a@b..com",
      "a@b.com.",
      "a@[1.2.3.4",
      "a@b@c.com",
      "a@b.com\r\nBcc: c@d.com",
      "a\nb@c.com",
      "J\xc3\xb6rg <j@example.com>",
      "j\xc3\xb6rg@example.com",
      "a@\xc3\xa9xample.com",
      "Name <a@b.com> <c@d.com>",
      "Bad\\Name <a@b.com>",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    // Only the refusal is checked, not the message, and the remaining rows still run after a
    // failure.
    EXPECT_FALSE(ParseAddress(in).has_value());
  }
}

}  // namespace
}  // namespace mime
