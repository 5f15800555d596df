#include "back/pkg/captcha/captcha.h"

#include "back/pkg/api/answer.h"
#include "back/pkg/conf/conf.h"
#include "platform/os/file.h"

namespace captcha {

// The endpoint is not wired to the engine yet: it refuses every request.
void Setup() {}

void HandleNew(http::ResponseWriter& w, const http::Request& r) {
  api::Reply(w, r.Method == "POST" ? 500 : 405, {false, ""});
}

std::string ImagePath(std::string_view id) {
  std::string name(id);
  name += ".png";
  return os::JoinPath(conf::Conf.CaptchaDirectory, name);
}

}  // namespace captcha
