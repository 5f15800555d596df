// The one answer format of the service's endpoints: a compact JSON object
// with "success" and, when there is one, "id".
#pragma once

#include <cstdint>
#include <string>

namespace http {
class ResponseWriter;
}

namespace api {

// The outcome of an endpoint call. Passed by value.
struct Answer {
  bool Success = false;
  std::string Id;  // written only when not empty
};

// Sends `answer` as the whole response with status `code`: Content-Type
// "application/json" (replacing any earlier value), then the JSON text as the
// body, {"success":true,"id":"<id>"}, {"success":true} or
// {"success":false}, without blanks or a final line feed. A client that has
// gone away is not reported. Thread-safe; must be the only thing that writes to
// `w`.
void Reply(http::ResponseWriter& w, int code, const Answer& answer);

// The proof of work a new challenge asks for. Passed by value.
struct Work {
  std::string Salt;
  std::int64_t Bits = 0;
  bool Picture = true;  // false: the challenge has no picture
};

// Reply with `work` after the id, as "work":{"salt":"<salt>","bits":<bits>}
// (with ,"picture":false before the brace for a challenge without picture),
// when work.Bits > 0; otherwise exactly Reply(w, code, answer).
void Reply(http::ResponseWriter& w, int code, const Answer& answer,
           const Work& work);

}  // namespace api
