// The router: exact request paths mapped to handlers, with the standard
// answers for a path in unclean form (301 to its cleaned form) and for any
// other unknown path (404).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace http {

class Router {
 public:
  // Routes requests whose decoded path is exactly `path`, whatever their
  // method, to `handler`. Not thread-safe: every route is registered before
  // serving starts and never changed afterwards.
  // REQUIRES: `path` is clean (CleanPath(path) == path) and not yet routed.
  void Handle(std::string path, Handler handler);

  // Answers `r`: through its route's handler; with 301 and a Location of the
  // cleaned path (query kept) when the path is not clean; else with 404,
  // "text/plain; charset=utf-8", "nosniff" and "404 page not found\n".
  // Thread-safe once registration has ended.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  std::vector<std::pair<std::string, Handler>>
      routes;  // a handful: a scan is fastest
};

// The process-wide router, which a Server without a handler of its own uses.
// Never destroyed.
Router& DefaultRouter();

// Registers a route on DefaultRouter(); see Router::Handle.
inline void Handle(std::string path, Handler handler) {
  DefaultRouter().Handle(std::move(path), std::move(handler));
}

// The canonical form of a request path: rooted, without empty, "." or ".."
// elements (".." removes the element before it, and stays at the root), and
// with a trailing '/' kept when the path had one. "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace http
