#include "back/pkg/captcha/captcha.h"

#include "back/pkg/api/answer.h"

namespace captcha {

// The endpoint is not wired to the engine yet: it refuses every request.
void Setup() {}

void HandleNew(http::ResponseWriter& w, const http::Request& r) {
  api::Reply(w, r.Method == "POST" ? 500 : 405, {false, ""});
}

}  // namespace captcha
