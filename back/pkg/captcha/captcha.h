// The challenge endpoint: start-up of the process-wide challenge store and
// the handler of "/api/captcha/new".
#pragma once

#include "platform/http/http.h"

namespace captcha {

// Creates the process-wide challenge store. Called once by main after the
// configuration is loaded and before serving starts.
void Setup();

// Issues a challenge for a "POST": 200 with its id, 405 for another method,
// 500 when its picture cannot be written. Thread-safe.
void HandleNew(http::ResponseWriter& w, const http::Request& r);

}  // namespace captcha
