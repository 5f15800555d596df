// The contact endpoint: the handler of "/api/contact/send", which tests the
// form, checks the challenge answer once and forwards the form by mail.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace conf {
struct Config;
}
namespace mime {
struct Mail;
}
namespace os {
class FileSystem;
}
namespace smtp {
struct Settings;
}

namespace contact {

// Takes the contact form of a "POST" as a JSON object: 405 for another
// method (the body is not read), 400 for a body that does not decode or a
// field outside its bounds (the challenge untouched), 418 when the challenge
// answer is refused, 400 when the mail cannot be sent ("cannot send email:
// %s\n" on standard error), 200 once the mail server took the mail. After a
// right answer the challenge's picture is deleted, whatever follows. Blocks
// for the whole mail dialogue. Thread-safe. REQUIRES: the configuration is
// loaded and the challenge store set up.
void HandleSend(http::ResponseWriter& w, const http::Request& r);

// The folder's own pieces, declared here for its tests.

// The decoded form; every field is UTF-8 text.
struct request {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Company;
  std::string Message;
  std::string CaptchaId;
  std::string CaptchaDigits;
};

// Decodes the first JSON value of `body`; whatever follows it is ignored.
// The value must be an object, or null (which leaves every field empty).
// Members fill the field whose key they name exactly or, failing that,
// without regard to letter case; a later member overrides an earlier one,
// except that null, like an absent member, changes nothing. A known key
// with a value other than a text or null fails; unknown keys are skipped
// whatever their value. Each byte that is not part of valid UTF-8, and each
// unpaired surrogate escape, becomes U+FFFD. Arrays and objects may nest
// 1000 deep, the form's object included; deeper fails. The error text is for
// tests only; the handler shows it to nobody.
base::Result<request> decodeRequest(std::string_view body);

// True when every field's length in bytes is within its bounds: Name and
// Email 1-200, Phone and Company 0-200, Message 1-10000, CaptchaId and
// CaptchaDigits at least 1.
bool withinBounds(const request& form);

// Hands one mail to the mail server; the error says why it was not taken.
using mailSender = std::function<base::Result<void>(const mime::Mail&)>;

// The mail server settings of `c`: its host, port and login, with TLS from
// the first byte exactly for port 465.
smtp::Settings smtpSettings(const conf::Config& c);

// HandleSend with the picture deleted through `files` and the mail handed to
// `send` (HandleSend uses the real files and smtp::Send with
// smtpSettings(conf::Conf)).
void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const mailSender& send);

}  // namespace contact
