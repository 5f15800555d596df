/*
 * Compares the mails and helper values built from a contact form with literal expected text. The
 * fixture fixes the time zone, so a given time stamp has one Date line, and supplies a sample mail
 * that the tests change before composing it. Composed heads are split back into one string per
 * field, with folds undone, so most header checks do not depend on where a line was broken. Body
 * checks compare bytes from the empty line on. A random source with known output, or a set
 * failure, covers the Message-ID.
 */
#include "back/pkg/contact/mail.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/random.h"

namespace contact {
namespace {

// Serves 0x00, 0x01, ... from its first byte on, or fails.
class countingRandom final : public os::RandomSource {
 public:
  explicit countingRandom(bool broken = false) : fails(broken) {}
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    if (fails) return base::Fail("getrandom: function not implemented");
    for (std::uint8_t& b : out) b = next++;
    return {};
  }

 private:
  bool fails;
  // Carries over between calls, so a second Fill goes on where the first stopped; after 0xff it
  // wraps to 0x00.
  std::uint8_t next = 0;
};

// TZ belongs to the whole process, so the fixture sets it before each test and puts the earlier
// state back afterwards.
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* tz = std::getenv("TZ")) saved = tz;
    ::setenv("TZ", "UTC0", 1);
  }
  void TearDown() override {
    // An unset TZ and one set to an empty text both leave `saved` empty, so both end up unset
    // here.
    if (saved.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved.c_str(), 1);
    }
    ::tzset();
  }

  // Phone, Company, MessageId, Sealed and the verdict stay empty, so default options give the
  // seven basic fields.
  static mail form() {
    mail m;
    m.From = "contact-form@example.com";
    m.To = "Sales <sales@example.com>";
    m.Form.Name = "Ann";
    m.Form.Email = "ann@example.org";
    // Each part tries one encoding rule: "=" must become "=3D", a line holding just a dot stays as
    // it is, and the space at the very end must become "=20".
    m.Form.Message = "Hello =)\n.\nBye ";
    return m;
  }

  // The header lines before the empty line, unfolded.
  static std::vector<std::string> headerLines(const std::string& mail) {
    std::vector<std::string> lines;
    // The cut drops the last field's own line break too, so the loop below meets the last line
    // without a CR LF after it.
    const std::string head = mail.substr(0, mail.find("\r\n\r\n"));
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = head.find("\r\n", start);
      // On the last line `end` is npos; npos - start is then at least as long as what is left, and
      // substr stops at the end of the text.
      std::string line = head.substr(start, end - start);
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

TEST_F(ComposeTest, WritesTheSevenFieldsAndTheEncodedBody) {
  // In UTC, 1136239445 is 22:04:05 on 2 January 2006. The empty phone and company leave a space at
  // the line end, hence "=20", and no CR LF follows the last byte.
  EXPECT_EQ(composeMail(MailOptions{}, form(), 1136239445),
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
  mail m = form();
  m.Form.Phone = "+1 555";
  // The field's own CR LF stays and the template's LF follows it, giving "\r\n\n"; line breaks are
  // not unified at this stage.
  m.Form.Company = "ACME\r\n";
  // Shows that the message is inserted as text and not read as a format.
  m.Form.Message = "%s";
  EXPECT_EQ(bodyText(m.Form),
            "You have received a message from frontend.\nname: Ann\nemail: "
            "ann@example.org\n"
            "phone: +1 555\ncompany: ACME\r\n\n%s");
}

TEST_F(ComposeTest, HeaderValuesCannotAddFields) {
  mail m = form();
  // The line break must end up as "=0D=0A" inside one encoded word, so the Bcc text stays part of
  // the From value.
  m.From = "a@example.com\r\nBcc: x@example.com";
  m.To = "J\xc3\xb6rg <j@example.com>";
  const std::vector<std::string> lines =
      headerLines(composeMail(MailOptions{}, m, 0));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(
      lines[2],
      "From: =?UTF-8?q?a=40example=2Ecom=0D=0ABcc=3A_x=40example=2Ecom?=");
  // One non-ASCII letter turns the whole configured value into an encoded word, address included;
  // replyToValue differs and keeps the address readable.
  EXPECT_EQ(lines[3], "To: =?UTF-8?q?J=C3=B6rg_=3Cj=40example=2Ecom=3E?=");
}

TEST_F(ComposeTest, LongSettingIsFolded) {
  mail m = form();
  m.To =
      "A very long display name that goes on and on past the line limit "
      "<s@example.com>";
  const std::string mail = composeMail(MailOptions{}, m, 0);
  // Unfolded, the field is 84 characters long. The break goes before the last space, which gives
  // lines of 68 and 16 characters, and removing the CR LF restores the value.
  EXPECT_NE(mail.find("To: A very long display name that goes on and on past "
                      "the line limit\r\n"
                      " <s@example.com>\r\n"),
            std::string::npos);
  EXPECT_EQ(headerLines(mail).size(), 7u);
}

// Each option adds its field in its place and changes nothing else; the body
// stays the same bytes.
TEST_F(ComposeTest, OptionsAddTheirFieldsInOrder) {
  struct Case {
    const char* name;
    MailOptions options;
    std::string messageId;
    std::vector<std::string> headers;
  };
  const std::vector<std::string> base = {
      "Mime-Version: 1.0", "Date: Thu, 01 Jan 1970 00:00:00 +0000",
      "From: contact-form@example.com", "To: Sales <sales@example.com>"};
  const std::vector<std::string> tail = {
      "Content-Type: text/plain; charset=UTF-8",
      "Content-Transfer-Encoding: quoted-printable"};
  // Puts the fields that vary between To and Content-Type, so each case lists just those, in their
  // required order.
  auto with = [&](std::vector<std::string> middle) {
    std::vector<std::string> all = base;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The options are filled by position: site name, ReplyToVisitor, MessageId. Reordering the two
  // bool members of MailOptions would still compile but swap what these cases ask for.
  const Case cases[] = {
      {"defaults", {}, "", with({"Subject: Message from example.com"})},
      {"site name",
       {"shop.example.net", false, false},
       "",
       with({"Subject: Message from shop.example.net"})},
      {"reply to the visitor",
       {"example.com", true, false},
       "",
       with(
           {"Reply-To: ann@example.org", "Subject: Message from example.com"})},
      {"message id",
       {"shop.example.net", false, true},
       "<00ff@shop.example.net>",
       with({"Subject: Message from shop.example.net",
             "Message-ID: <00ff@shop.example.net>"})},
      {"all",
       {"shop.example.net", true, true},
       "<00ff@shop.example.net>",
       with({"Reply-To: ann@example.org",
             "Subject: Message from shop.example.net",
             "Message-ID: <00ff@shop.example.net>"})},
  };
  // The verdict changes two places: the subject gains its prefix, and X-Contact-Verdict comes last
  // before Content-Type.
  mail tagged = form();
  tagged.Form.Verdict = "links, email-domain";
  tagged.MessageId = "<00ff@shop.example.net>";
  EXPECT_EQ(
      headerLines(composeMail({"shop.example.net", false, true}, tagged, 0)),
      with({"Subject: [suspected spam] Message from shop.example.net",
            "Message-ID: <00ff@shop.example.net>",
            "X-Contact-Verdict: links, email-domain"}))
      << "a tagged form";
  const std::string plain = composeMail(MailOptions{}, form(), 0);
  const std::string body = plain.substr(plain.find("\r\n\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mail m = form();
    m.MessageId = c.messageId;
    const std::string composed = composeMail(c.options, m, 0);
    EXPECT_EQ(headerLines(composed), c.headers);
    EXPECT_EQ(composed.substr(composed.find("\r\n\r\n")), body);
  }
}

// Whatever the visitor writes as e-mail, Reply-To is one header line holding
// at most one address, or absent.
TEST_F(ComposeTest, ReplyToTakesOneAddressOrNothing) {
  struct Case {
    const char* name;
    std::string email;
    std::optional<std::string> value;
  };
  // The NUL case passes its length, 15 + 1 + 1 = 17, because a plain literal would end at the NUL.
  // The longest address is 188 + 12 = 200 bytes.
  const Case cases[] = {
      {"bare address", "ann@example.org", "ann@example.org"},
      {"display name", "Ann Example <ann@example.org>",
       "Ann Example <ann@example.org>"},
      {"quoted name", "\"Example, Ann\" <ann@example.org>",
       "\"Example, Ann\" <ann@example.org>"},
      {"non-ASCII display name", "J\xc3\xb6rg M\xc3\xbcller <j@example.org>",
       "=?UTF-8?q?J=C3=B6rg_M=C3=BCller?= <j@example.org>"},
      {"CR LF and a header", "ann@example.org\r\nBcc: x@example.com",
       std::nullopt},
      {"LF alone", "ann@example.org\nBcc: x@example.com", std::nullopt},
      {"CR alone", "ann@example.org\rBcc: x@example.com", std::nullopt},
      {"folded name", "Ann\r\n Example <ann@example.org>", std::nullopt},
      {"NUL", std::string("ann@example.org\0x", 17), std::nullopt},
      {"tab", "ann@example.org\t", std::nullopt},
      {"two addresses", "ann@example.org, bob@example.org", std::nullopt},
      {"two with names", "Ann <ann@example.org>, Bob <bob@example.org>",
       std::nullopt},
      {"non-ASCII name and a second address",
       "J\xc3\xb6rg <j@example.org>, bob@example.org", std::nullopt},
      {"address in a non-ASCII name",
       "J\xc3\xb6rg bob@example.org <j@example.org>", std::nullopt},
      {"group", "team: ann@example.org, bob@example.org;", std::nullopt},
      {"non-ASCII address", "j\xc3\xb6rg@example.org", std::nullopt},
      {"non-ASCII name, non-ASCII address",
       "J\xc3\xb6rg <j\xc3\xb6rg@example.org>", std::nullopt},
      {"not an address", "ann at example dot org", std::nullopt},
      {"200 bytes", std::string(188, 'a') + "@example.org",
       std::string(188, 'a') + "@example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replyToValue(c.email), c.value);
    mail m = form();
    m.Form.Email = c.email;
    const std::string composed =
        composeMail({"example.com", true, false}, m, 0);
    // The added 2 keeps the last field's CR LF, so that break is checked below as well.
    const std::string head = composed.substr(0, composed.find("\r\n\r\n") + 2);
    const std::vector<std::string> lines = headerLines(composed);
    // A refused address drops the field entirely, leaving seven, and the rest of the mail is still
    // composed.
    EXPECT_EQ(lines.size(), c.value ? 8u : 7u);
    if (c.value) {
      // Index 4 is the place right after Mime-Version, Date, From and To.
      EXPECT_EQ(lines[4], "Reply-To: " + *c.value);
    }
    // Every line break of the head is a header's end or a fold; no other
    // control byte is there.
    for (std::size_t i = 0; i < head.size(); ++i) {
      // Where char is signed, a byte from 0x80 up would be negative and wrongly fail the 0x20
      // test.
      const auto b = static_cast<unsigned char>(head[i]);
      if (b == '\r') {
        EXPECT_EQ(head[i + 1], '\n');
      } else if (b == '\n') {
        EXPECT_EQ(head[i - 1], '\r');
      } else {
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "byte " << i;
      }
    }
  }
}

TEST(MessageIdTest, HexFromTheSourceAtTheSite) {
  countingRandom random;
  auto id = newMessageId(random, "shop.example.net");
  ASSERT_TRUE(id) << id.error().message;
  // Sixteen bytes, 0x00 to 0x0f, give the 32 digits, each byte with its leading zero.
  EXPECT_EQ(*id, "<000102030405060708090a0b0c0d0e0f@shop.example.net>");
  countingRandom broken(true);
  auto failed = newMessageId(broken, "example.com");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "getrandom: function not implemented");
}

// An encrypted mail carries the sealed text part in the two parts of RFC
// 3156 and nothing of the form in the clear: no Reply-To even when asked for,
// and the fixed Subject when one is set.
TEST_F(ComposeTest, SealedMailIsOpenPgpMimeWithNothingOfTheFormOutside) {
  mail m = form();
  // The armor has bare LF breaks on purpose; the expected body below has CR LF in their place.
  m.Sealed =
      "-----BEGIN PGP MESSAGE-----\n\nhQEMA+x\n=Ab1c\n"
      "-----END PGP MESSAGE-----\n";
  m.MessageId = "<1@example.com>";
  const struct {
    const char* name;
    std::string fixedSubject;
    std::string subject;
  } cases[] = {
      {"usual subject", "", "Subject: Message from example.com"},
      {"fixed subject", "Contact form", "Subject: Contact form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reply-To is asked for here, yet the expected fields must not contain it.
    const std::string composed =
        composeMail({"example.com", true, true, c.fixedSubject, nullptr}, m, 0);
    EXPECT_EQ(
        headerLines(composed),
        (std::vector<std::string>{
            "Mime-Version: 1.0", "Date: Thu, 01 Jan 1970 00:00:00 +0000",
            "From: contact-form@example.com", "To: Sales <sales@example.com>",
            c.subject, "Message-ID: <1@example.com>",
            "Content-Type: multipart/encrypted; "
            "protocol=\"application/pgp-encrypted\"; "
            "boundary=\"=_contactd-encrypted\""}));
    const std::string body = composed.substr(composed.find("\r\n\r\n") + 4);
    // The armor ends with its own CR LF, and the CR LF before a boundary belongs to that boundary
    // in MIME, hence the empty line before the closing one.
    EXPECT_EQ(body,
              "This is an OpenPGP/MIME encrypted message (RFC 4880 and "
              "3156)\r\n"
              "--=_contactd-encrypted\r\n"
              "Content-Type: application/pgp-encrypted\r\n"
              "Content-Description: PGP/MIME version identification\r\n"
              "\r\n"
              "Version: 1\r\n"
              "\r\n"
              "--=_contactd-encrypted\r\n"
              "Content-Type: application/octet-stream; "
              "name=\"encrypted.asc\"\r\n"
              "Content-Description: OpenPGP encrypted message\r\n"
              "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n"
              "\r\n"
              "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA+x\r\n=Ab1c\r\n"
              "-----END PGP MESSAGE-----\r\n"
              "\r\n"
              "--=_contactd-encrypted--\r\n");
    // The form still holds this address, so the search over head and body shows that it was not
    // copied.
    EXPECT_EQ(composed.find("ann@example.org"), std::string::npos);
  }
}

// What is sealed is exactly the plain mail's text part.
TEST_F(ComposeTest, TheTextPartIsThePlainMailsBody) {
  const std::string plain = composeMail(MailOptions{}, form(), 0);
  // The first Content-Type starts the text part, so everything from there to the end must equal
  // textPart, its two header fields included.
  const std::size_t part = plain.find("Content-Type: ");
  EXPECT_EQ(plain.substr(part), textPart(form().Form));
}

}  // namespace
}  // namespace contact
