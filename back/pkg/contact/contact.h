// The contact endpoint: the handler of "/api/contact/send", which checks the
// challenge answer and forwards the contact form by mail.
#pragma once

#include "platform/http/http.h"

namespace contact {

// Takes the contact form of a "POST": 200 when the mail was sent, 405 for
// another method, 400 for a bad form or a failed sending, 418 for a refused
// challenge answer. Thread-safe.
void HandleSend(http::ResponseWriter& w, const http::Request& r);

}  // namespace contact
