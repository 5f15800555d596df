/*
 * Checks the composed mail as a whole and the parts that depend on its input: body text, encoded
 * header values and folding. The fixture sets TZ to UTC so that the Date field is predictable,
 * form() supplies a mail that tests alter, and headerLines() undoes folding so that fields can be
 * counted and compared.
 */
#include "platform/mime/message.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mime {
namespace {

class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    ::setenv("TZ", "UTC0", 1);
  }
  void TearDown() override {
    if (saved.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved.c_str(), 1);
    }
    ::tzset();
  }

  // Phone and Company stay empty, so their lines end in a blank; the message adds an "=", a line
  // with a lone dot and a final blank.
  static Mail form() {
    Mail m;
    m.From = "contact-form@example.com";
    m.To = "Sales <sales@example.com>";
    m.Name = "Ann";
    m.Email = "ann@example.org";
    m.Message = "Hello =)\n.\nBye ";
    return m;
  }

  // The header lines before the empty line, unfolded.
  static std::vector<std::string> headerLines(const std::string& mail) {
    std::vector<std::string> lines;
    const std::string head = mail.substr(0, mail.find("\r\n\r\n"));
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = head.find("\r\n", start);
      // For the last line `end` is npos, and the oversized count makes substr() take the rest.
      std::string line = head.substr(start, end - start);
      // A line starting with a blank continues the one before it. The blank is kept, which
      // restores the text before folding; the first line must not start with one.
      if (!line.empty() && line[0] == ' ') {
        lines.back() += line;
      } else {
        lines.push_back(line);
      }
      if (end == std::string::npos) return lines;
      start = end + 2;
    }
  }

  std::string saved;
};

// Blanks at a line's end become "=20" and "=" becomes "=3D", while the lone dot is left as it is.
// The mail ends without a line break.
TEST_F(ComposeTest, WritesTheSevenFieldsAndTheEncodedBody) {
  EXPECT_EQ(Compose(form(), 1136239445),
            "Mime-Version: 1.0\r\n"
            "Date: Mon, 02 Jan 2006 22:04:05 +0000\r\n"
            "From: contact-form@example.com\r\n"
            "To: Sales <sales@example.com>\r\n"
            "Subject: Message from example.com\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "You have received a message from frontend.\r\n"
            "name: Ann\r\n"
            "email: ann@example.org\r\n"
            "phone:=20\r\n"
            "company:=20\r\n"
            "Hello =3D)\r\n"
            ".\r\n"
            "Bye=20");
}

TEST_F(ComposeTest, BodyTextInsertsFieldsUnchanged) {
  Mail m = form();
  m.Phone = "+1 555";
  m.Company = "ACME\r\n";
  // Would come out changed if the body were built with a format string.
  m.Message = "%s";
  EXPECT_EQ(BodyText(m),
            "You have received a message from frontend.\nname: Ann\nemail: "
            "ann@example.org\n"
            "phone: +1 555\ncompany: ACME\r\n\n%s");
}

TEST_F(ComposeTest, HeaderValuesCannotAddFields) {
  Mail m = form();
  m.From = "a@example.com\r\nBcc: x@example.com";
  m.To = "J\xc3\xb6rg <j@example.com>";
  const std::vector<std::string> lines = headerLines(Compose(m, 0));
  // Seven lines show that the line break inside From did not start an eighth field; the text after
  // it stays in the encoded word.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(
      lines[2],
      "From: =?UTF-8?q?a=40example=2Ecom=0D=0ABcc=3A_x=40example=2Ecom?=");
  EXPECT_EQ(lines[3], "To: =?UTF-8?q?J=C3=B6rg_=3Cj=40example=2Ecom=3E?=");
}

TEST_F(ComposeTest, LongSettingIsFolded) {
  Mail m = form();
  m.To =
      "A very long display name that goes on and on past the line limit "
      "<s@example.com>";
  const std::string mail = Compose(m, 0);
  // The text up to "limit" is 68 characters long with "To: ", and the address would bring it to
  // 84, so the line breaks at the blank between them.
  EXPECT_NE(mail.find("To: A very long display name that goes on and on past "
                      "the line limit\r\n"
                      " <s@example.com>\r\n"),
            std::string::npos);
  EXPECT_EQ(headerLines(mail).size(), 7u);
}

}  // namespace
}  // namespace mime
