// The contact mail: its header fields and the body text built from the form,
// composed into the bytes handed to the mail server's DATA step.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "back/pkg/contact/form.h"
#include "platform/base/result.h"

namespace os {
class RandomSource;
}
namespace pgp {
class Recipient;
}

namespace contact {

// The site's public host name in the subject unless `site_name` names
// another.
inline constexpr std::string_view DefaultSiteName = "example.com";

// How the contact mail is written; the defaults give the plain mail of
// seven header fields.
struct MailOptions {
  // The host name after "Message from " in the subject and after the "@" of
  // a Message-ID.
  std::string SiteName{DefaultSiteName};
  // Adds Reply-To with the form's email when it is one address.
  bool ReplyToVisitor = false;
  // Adds a Message-ID drawn for each form.
  bool MessageId = false;
  // The Subject of an encrypted mail (see mail::Sealed); empty: the usual
  // one.
  std::string EncryptedSubject = "";
  // When set, every accepted form is encrypted to this key before it is
  // kept or sent (mail::Sealed).
  std::shared_ptr<const pgp::Recipient> EncryptTo = nullptr;
};

// One mail to compose.
struct mail {
  std::string From;       // the header value as configured (smtp_username)
  std::string To;         // the header value as configured (smtp_receiver)
  request Form;           // Name, Email, Phone, Company and Message are used
  std::string MessageId;  // "<...>", written as Message-ID; empty: none
  // textPart(Form) encrypted to the receiver as an ASCII-armored OpenPGP
  // message; when set, the mail is sent as OpenPGP/MIME and Form is not
  // read.
  std::string Sealed = "";
};

// What the subject of a tagged form begins with (see request::Verdict).
inline constexpr std::string_view VerdictPrefix = "[suspected spam] ";

// "Message from " followed by `siteName`.
std::string subject(std::string_view siteName);

// The body before its transfer encoding:
// "You have received a message from frontend.\nname: <Name>\nemail: <Email>\n
// phone: <Phone>\ncompany: <Company>\n<Message>", without a final line break.
std::string bodyText(const request& form);

// The Reply-To value for the form's `email`, or nullopt when it is not
// exactly one address (RFC 5322 mailbox: a bare addr-spec, or a display name
// and the addr-spec in angle brackets). The addr-spec must be ASCII; a
// display name of plain words (atoms and dots) may hold other UTF-8 text and
// then becomes encoded words, the address kept as it is. A text holding a
// control character (CR, LF, NUL, ...) never gives a value.
std::optional<std::string> replyToValue(std::string_view email);

// "<32 lower-case hex digits from `random`@siteName>". Fails with the
// source's error.
base::Result<std::string> newMessageId(os::RandomSource& random,
                                       std::string_view siteName);

// The body's own header fields and the quoted-printable body: the whole
// text part of the plain mail, from Content-Type to the body's last byte;
// what an encrypted mail holds.
std::string textPart(const request& form);

// The whole mail: the header fields Mime-Version, Date (`date` in the local
// time zone), From, To, Reply-To (with options.ReplyToVisitor, when
// replyToValue gives one), Subject, Message-ID (when m.MessageId is set),
// X-Contact-Verdict (when m.Form.Verdict is set; the subject then begins with
// VerdictPrefix), Content-Type and Content-Transfer-Encoding in this order
// and no others, an
// empty line, and the quoted-printable body. Values that are not plain ASCII
// become encoded words and long header lines are folded. Every line ends
// with CR LF; nothing follows the body's last byte.
// With m.Sealed set the mail is OpenPGP/MIME (RFC 3156) instead: no
// Reply-To (the visitor's address is form data, and travels only inside),
// the Subject options.EncryptedSubject when set, and a multipart/encrypted
// body of the version part and m.Sealed, whose line breaks become CR LF.
std::string composeMail(const MailOptions& options, const mail& m,
                        std::time_t date);

}  // namespace contact
