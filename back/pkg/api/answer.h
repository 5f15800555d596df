// The one answer format of the service's endpoints: a compact JSON object
// with "success" and, when there is one, "id".
#pragma once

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

}  // namespace api
