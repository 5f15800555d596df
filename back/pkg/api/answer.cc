/*
 * Builds the JSON text by hand in encode and sends it from the four-argument Reply, which the
 * three-argument one calls with an empty Work.
 */
#include "back/pkg/api/answer.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include "platform/http/http.h"

namespace api {
namespace {

std::string encode(const Answer& answer, const Work& work) {
  std::string out = answer.Success ? "{\"success\":true" : "{\"success\":false";
  if (!answer.Id.empty()) {
    out += ",\"id\":";
    out += boost::json::serialize(boost::json::string_view(answer.Id));
  }
  // Work{} has Bits 0, so a plain answer ends after the id.
  if (work.Bits > 0) {
    out += ",\"work\":{\"salt\":";
    out += boost::json::serialize(boost::json::string_view(work.Salt));
    out += ",\"bits\":" + std::to_string(work.Bits);
    // Written only when false, so a reader must take a missing "picture" as true.
    if (!work.Picture) out += ",\"picture\":false";
    out += "}";
  }
  out += '}';
  return out;
}

}  // namespace

void Reply(http::ResponseWriter& w, int code, const Answer& answer) {
  Reply(w, code, answer, Work{});
}

void Reply(http::ResponseWriter& w, int code, const Answer& answer,
           const Work& work) {
  const std::string body = encode(answer, work);
  w.Header().Set("content-type", "application/json");
  w.WriteHeader(code);
  w.Write(body);
}

}  // namespace api
