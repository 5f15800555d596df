// The challenge endpoint: start-up of the process-wide challenge store and
// the handler of "/api/captcha/new".
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace captcha {

// Creates the process-wide challenge store. Called once by main after the
// configuration is loaded and before serving starts.
void Setup();

// Issues a challenge for a "POST": 200 with its id, 405 for another method,
// 500 when its picture cannot be written. Thread-safe.
void HandleNew(http::ResponseWriter& w, const http::Request& r);

// The picture file of challenge `id`: the image directory joined with
// "<id>.png", normalised. The one rule for everyone who writes or deletes the
// file. Reads Conf, so call it only after the configuration is loaded.
std::string ImagePath(std::string_view id);

}  // namespace captcha
