// The contact form as the page sends it: its record, the decoder of the JSON
// body and the bounds of its fields.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace contact {

// The decoded form; every field is UTF-8 text.
struct request {
  std::string Name;
  std::string Email;
  std::string Phone;
  std::string Company;
  std::string Message;
  std::string CaptchaId;
  std::string CaptchaDigits;
  // The row of mail_topics the form goes to; read only when topics are set.
  std::string Topic = "";
};

// Decodes the first JSON value of `body`; whatever follows it is ignored.
// The value must be an object, or null (which leaves every field empty).
// Members fill the field whose key they name exactly or, failing that,
// without regard to letter case (api::SameKey); a later member overrides an
// earlier one, except that null, like an absent member, changes nothing. A
// known key with a value other than a text or null fails; unknown keys are
// skipped whatever their value. Each byte that is not part of valid UTF-8,
// and each unpaired surrogate escape, becomes U+FFFD. Arrays and objects may
// nest 1000 deep, the form's object included; deeper fails. The error text is
// for tests only; the handler shows it to nobody.
base::Result<request> decodeRequest(std::string_view body);

// True when every field's length in bytes is within its bounds: Name and
// Email 1-200, Phone and Company 0-200, Message 1-10000, CaptchaId and
// CaptchaDigits at least 1.
bool withinBounds(const request& form);

}  // namespace contact
