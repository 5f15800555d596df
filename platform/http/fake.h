// A request held in memory, for testing handlers without a server.
// Header-only, for tests.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace http {

// Owns the texts a Request points into. The body follows the server's rule:
// larger than MaxBodyBytes is refused as too large.
class FakeRequest final : public BodySource {
 public:
  // REQUIRES: `target` is a valid origin-form or absolute-form target.
  FakeRequest(std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string peer = {})
      : methodText(std::move(method)),
        targetText(std::move(target)),
        bodyText(std::move(body)),
        headerTexts(std::move(headers)),
        peerText(std::move(peer)) {
    for (const auto& [name, value] : headerTexts)
      fields.push_back({name, value});
    auto parts = SplitTarget(targetText, pathScratch);
    assert(parts.has_value());
    request = Request{methodText, targetText, parts->Path, parts->Query,
                      fields,     this,       peerText};
  }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  const Request& operator*() const { return request; }

  base::Result<std::string_view> ReadBody() override {
    ++BodyReads;
    if (bodyText.size() > MaxBodyBytes)
      return base::Fail("http: request body too large");
    return std::string_view(bodyText);
  }

  // How often a handler asked for the body.
  int BodyReads = 0;

 private:
  std::string methodText;
  std::string targetText;
  std::string bodyText;
  std::vector<std::pair<std::string, std::string>> headerTexts;
  std::string peerText;
  std::vector<Field> fields;
  std::string pathScratch;
  Request request;
};

}  // namespace http
