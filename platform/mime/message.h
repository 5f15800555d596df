// The contact mail: its fixed header fields and the body text built from the
// form, composed into the bytes handed to the SMTP server's DATA step.
// Hand-written: the mail encodings here are fixed so exactly that no library
// fits.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace mime {

// The site's public host name, the end of every subject line. A fixed text of
// the system, not a setting.
inline constexpr std::string_view SiteName = "example.com";

// One mail to compose. From and To are the header values as configured
// (an address, optionally with a display name); the other fields are the
// form's texts, inserted into the body unchanged.
struct Mail {
  std::string From;
  std::string To;
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Company;
  std::string Message;
};

// "Message from " followed by SiteName.
std::string Subject();

// The body before its transfer encoding:
// "You have received a message from frontend.\nname: <Name>\nemail: <Email>\n
// phone: <Phone>\ncompany: <Company>\n<Message>", without a final line break.
std::string BodyText(const Mail& mail);

// The whole mail: the header fields Mime-Version, Date (`date` in the local
// time zone), From, To, Subject, Content-Type and Content-Transfer-Encoding in
// this order and no others, an empty line, and the quoted-printable body.
// Values that are not plain ASCII become encoded words and long header lines
// are folded. Every line ends with CR LF; nothing follows the body's last
// byte.
std::string Compose(const Mail& mail, std::time_t date);

}  // namespace mime
