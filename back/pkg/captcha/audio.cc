#include "back/pkg/captcha/audio.h"

#include <optional>

#include <boost/json/parse.hpp>

#include "back/pkg/api/answer.h"
#include "back/pkg/api/keys.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/audio.h"
#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "platform/base/diag.h"
#include "platform/os/file.h"

namespace captcha {
namespace {

namespace json = boost::json;

// The "captchaId" text of a body such as {"captchaId":"..."}: the key as
// written, or else in any letter case, as the contact form's keys; nullopt
// when the body is not an object holding it as a string.
std::optional<std::string> captchaId(std::string_view body) {
  json::error_code ec;
  const json::value v = json::parse(body, ec);  // nesting bounded at 32
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  const json::value* found = o.if_contains("captchaId");
  if (found == nullptr) {
    for (const auto& [key, value] : o) {
      if (api::SameKey(std::string_view(key), "captchaId")) {
        found = &value;  // the last one, as a repeated key of the form
      }
    }
  }
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// Whether the challenge's picture is still there. The sound exists only
// beside its picture: once the picture's lifetime has passed (and its timed
// removal has run) a sound written later would be left behind for good,
// while the in-memory store still holds the challenge until its next sweep.
bool pictureShown(os::FileSystem& files, std::string_view id) {
  return files.Open(ImagePath(id)).has_value();
}

}  // namespace

bool SetupAudio() {
  auto voice = captchaengine::RecordDigits(conf::Conf.CaptchaAudioVoice);
  if (!voice) {
    base::Report("ERROR: cannot record the audio challenge's digits: %s\n",
                 voice.error().message);
    return false;
  }
  captchaengine::SetAudioVoice(std::move(*voice));
  return true;
}

void HandleAudio(http::ResponseWriter& w, const http::Request& r) {
  handleAudio(w, r, os::RealFiles());
}

void handleAudio(http::ResponseWriter& w, const http::Request& r,
                 os::FileSystem& files) {
  if (r.Method != "POST") {
    api::Reply(w, 405, {false, ""});
    return;
  }
  const auto body = r.ReadBody();
  const auto id = body ? captchaId(*body) : std::nullopt;
  if (!id) {
    api::Reply(w, 400, {false, ""});
    return;
  }
  if (!IssuedId(*id) || !pictureShown(files, *id) ||
      captchaengine::globalStore->Get(*id, false).empty()) {
    api::Reply(w, 418, {false, ""});
    return;
  }
  const std::string path = AudioPath(*id);
  auto file = files.Create(path);
  if (!file) {
    base::Report("ERROR: cannot write file %q: %s\n", path,
                 file.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  const auto written = captchaengine::WriteAudio(**file, *id);
  file->reset();  // closes the file on every path
  // Expired between the check and the drawing, or its picture removed
  // meanwhile (then the removal may have missed this file).
  if ((!written && written.error().code == base::Code::NotFound) ||
      (written && !pictureShown(files, *id))) {
    static_cast<void>(files.Remove(path));
    api::Reply(w, 418, {false, ""});
    return;
  }
  if (!written) {
    base::Report("ERROR: cannot write captcha audio into file %q: %s\n", path,
                 written.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  api::Reply(w, 200, {true, *id});
}

}  // namespace captcha
