// The audio challenge endpoint, "/api/captcha/audio" (on only when the
// configuration asks for it): the digits of an open challenge spoken, as a
// WAV file beside its picture.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace os {
class FileSystem;
}

namespace captcha {

// Records the configured voice's digits for the audio challenges. Called
// once by main after Setup() when captcha_audio is on; false (after one
// line on standard error) when the voice cannot be recorded.
bool SetupAudio();

// For a "POST" whose body is {"captchaId":"<id>"}: writes the challenge's
// sound to AudioPath(id) without consuming the challenge and answers 200
// {"success":true,"id":"<id>"}; 418 when the id is not an open challenge;
// 400 when the body is not such an object; 405 for another method; 503
// when the files of pending challenges take captcha_max_bytes (nothing is
// written); 500 when the file cannot be written (with its line on standard
// error; what was written of it is removed).
// Thread-safe. REQUIRES: SetupAudio() succeeded.
void HandleAudio(http::ResponseWriter& w, const http::Request& r);

class removalQueue;

// HandleAudio with its files written through `files`, their bytes counted
// on `removals` (none when it is null).
void handleAudio(http::ResponseWriter& w, const http::Request& r,
                 os::FileSystem& files, removalQueue* removals = nullptr);

}  // namespace captcha
