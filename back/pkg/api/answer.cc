#include "back/pkg/api/answer.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "platform/http/http.h"

namespace api {
namespace {

std::string encode(const Answer& answer) {
  std::string out = answer.Success ? "{\"success\":true" : "{\"success\":false";
  if (!answer.Id.empty()) {
    out += ",\"id\":";
    out += boost::json::serialize(boost::json::string_view(answer.Id));
  }
  out += '}';
  return out;
}

}  // namespace

void Reply(http::ResponseWriter& w, int code, const Answer& answer) {
  const std::string body = encode(answer);
  w.Header().Set("content-type", "application/json");
  w.WriteHeader(code);
  w.Write(body);
}

}  // namespace api
