#include "back/pkg/contact/contact.h"

#include "back/pkg/api/answer.h"

namespace contact {

// The endpoint is not wired to the mail client yet: it refuses every request.
void HandleSend(http::ResponseWriter& w, const http::Request& r) {
  api::Reply(w, r.Method == "POST" ? 500 : 405, {false, ""});
}

}  // namespace contact
