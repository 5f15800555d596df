#include "back/pkg/captcha/audio.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "back/pkg/api/answer.h"
#include "back/pkg/api/keys.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/captcha/removal_queue.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/audio.h"
#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "platform/base/diag.h"
#include "platform/os/file.h"
#include "platform/os/report_limit.h"

namespace captcha {
namespace {

namespace json = boost::json;

// What a body such as {"captchaId":"...","lang":"de"} asks for.
struct audioRequest {
  std::string id;
  std::string language;  // empty when not given as a text
};

// The text under `name`: the key as written, or else in any letter case, as
// the contact form's keys; nullptr when absent or not a text.
const json::string* member(const json::object& o, std::string_view name) {
  const json::value* found = o.if_contains(name);
  if (found == nullptr) {
    for (const auto& [key, value] : o) {
      if (api::SameKey(std::string_view(key), name)) {
        found = &value;  // the last one, as a repeated key of the form
      }
    }
  }
  return found != nullptr && found->is_string() ? &found->get_string()
                                                : nullptr;
}

// nullopt when the body is not an object holding "captchaId" as a text.
std::optional<audioRequest> parseRequest(std::string_view body) {
  json::error_code ec;
  const json::value v = json::parse(body, ec);  // nesting bounded at 32
  if (ec || !v.is_object()) return std::nullopt;
  const json::string* id = member(v.get_object(), "captchaId");
  if (id == nullptr) return std::nullopt;
  const json::string* language = member(v.get_object(), "lang");
  return audioRequest{std::string(*id),
                      language ? std::string(*language) : std::string()};
}

// The voices of captcha_audio_languages; filled by SetupAudio before any
// request thread exists, then only read. Never destroyed.
std::vector<std::pair<std::string, captchaengine::DigitVoice>>&
languageVoices() {
  static auto* v =
      new std::vector<std::pair<std::string, captchaengine::DigitVoice>>();
  return *v;
}

// The voice kept for `language`, or nullptr for the configured voice.
const captchaengine::DigitVoice* voiceFor(std::string_view language) {
  for (const auto& [name, voice] : languageVoices()) {
    if (name == language) return &voice;
  }
  return nullptr;
}

// Whether the challenge's picture is still there. The sound exists only
// beside its picture: once the picture's lifetime has passed (and its timed
// removal has run) a sound written later would be left behind for good,
// while the in-memory store still holds the challenge until its next sweep.
bool pictureShown(os::FileSystem& files, std::string_view id) {
  return openFile(files, id, fileKind::picture).has_value();
}

// Failure lines that a full disk could repeat for every request.
os::ReportLimit& writeFailures =
    *new os::ReportLimit("ERROR: cannot write captcha audio");

}  // namespace

bool SetupAudio() {
  auto voice = captchaengine::RecordDigits(conf::Conf.CaptchaAudioVoice);
  if (!voice) {
    base::Report("ERROR: cannot record the audio challenge's digits: %s\n",
                 voice.error().message);
    return false;
  }
  captchaengine::SetAudioVoice(std::move(*voice));
  for (const std::string& language :
       conf::LanguageList(conf::Conf.CaptchaAudioLanguages)) {
    if (voiceFor(language) != nullptr) continue;
    auto spoken = captchaengine::RecordDigits(language);
    if (!spoken) {
      base::Report("ERROR: cannot record the audio challenge's digits: %s\n",
                   spoken.error().message);
      return false;
    }
    languageVoices().emplace_back(language, std::move(*spoken));
  }
  return true;
}

void HandleAudio(http::ResponseWriter& w, const http::Request& r) {
  handleAudio(w, r, os::RealFiles(), &globalRemovals());
}

void handleAudio(http::ResponseWriter& w, const http::Request& r,
                 os::FileSystem& files, removalQueue* removals) {
  if (r.Method != "POST") {
    api::Reply(w, 405, {false, ""});
    return;
  }
  const auto body = r.ReadBody();
  const auto request = body ? parseRequest(*body) : std::nullopt;
  if (!request) {
    api::Reply(w, 400, {false, ""});
    return;
  }
  const std::string& id = request->id;
  if (!IssuedId(id) || !pictureShown(files, id) ||
      captchaengine::globalStore->Get(id, false).empty()) {
    api::Reply(w, 418, {false, ""});
    return;
  }
  if (removals != nullptr && !removals->roomForBytes()) {
    api::Reply(w, 503, {false, ""});
    return;
  }
  const std::string path = AudioPath(id);
  auto file = createFile(files, id, fileKind::sound);
  if (!file) {
    writeFailures.Report("ERROR: cannot write file %q: %s\n", path,
                         file.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  countingWriter counted(**file);
  const captchaengine::DigitVoice* voice = voiceFor(request->language);
  const auto written = voice ? captchaengine::WriteAudio(counted, id, *voice)
                             : captchaengine::WriteAudio(counted, id);
  file->reset();  // closes the file on every path
  // Expired between the check and the drawing, or its picture removed
  // meanwhile (then the removal may have missed this file).
  if ((!written && written.error().code == base::Code::NotFound) ||
      (written && !pictureShown(files, id))) {
    static_cast<void>(removeFile(files, id, fileKind::sound));
    api::Reply(w, 418, {false, ""});
    return;
  }
  if (!written) {
    writeFailures.Report("ERROR: cannot write captcha audio into file %q: %s\n",
                         path, written.error().message);
    static_cast<void>(removeFile(files, id, fileKind::sound));
    api::Reply(w, 500, {false, ""});
    return;
  }
  if (removals != nullptr) removals->chargeSound(id, counted.total);
  api::Reply(w, 200, {true, id});
}

}  // namespace captcha
