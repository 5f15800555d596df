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
  // Read only under the keys that extraKeys switches on; never mailed.
  std::string Honeypot;  // the field a visitor never sees
  std::string Work;      // the solution of the challenge's proof of work
  // The content rules the form matched when they only tag ("links,
  // email-domain"); empty: none. Set by the handler, never decoded; mailed
  // as a header and kept by the spool.
  std::string Verdict;
  // The row of mail_topics the form goes to; read only when topics are set.
  std::string Topic = "";
};

// Keys beyond the form's own that fill a field; without them such a key is
// unknown, and skipped whatever its value.
struct extraKeys {
  // When not empty, the key that fills Honeypot.
  // REQUIRES: api::HoneypotKeyAllowed(Honeypot).
  std::string_view Honeypot;
  bool Work = false;   // api::WorkKey fills Work
  bool Topic = false;  // "topic" fills Topic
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

// The same, with the `keys` that the spam defences read.
base::Result<request> decodeRequest(std::string_view body,
                                    const extraKeys& keys);

// True when every field's length in bytes is within its bounds: Name and
// Email 1-200, Phone and Company 0-200, Message 1-10000, CaptchaId and
// CaptchaDigits at least 1.
bool withinBounds(const request& form);

// The same, with CaptchaDigits of any length, empty too, unless
// `digitsAsked` (a challenge without picture asks for none).
bool withinBounds(const request& form, bool digitsAsked);

}  // namespace contact
