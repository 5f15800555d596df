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

// How a route's requests are served, known from the request line before the
// body is read.
struct RouteOptions {
  // The methods (exact, case-sensitive) whose request body the handler reads.
  // The server receives such a body in full before the handler runs, and
  // answers "Expect: 100-continue" for it. Any other body is dropped after the
  // handler returns. Empty: the handler never reads a body.
  std::vector<std::string> BodyMethods;
  // The handler may block (it waits for the network): it runs on the
  // server's blocking executor (Limits::Blocking) instead of an event loop.
  bool Blocking = false;

  // Whether a request with `method` gets its body read.
  bool ReadsBody(std::string_view method) const;
};

class Router {
 public:
  // Routes requests whose decoded path is exactly `path`, whatever their
  // method, to `handler`, served as `options` say. Not thread-safe: every
  // route is registered before serving starts and never changed afterwards.
  // REQUIRES: `path` is clean (CleanPath(path) == path) and not yet routed.
  void Handle(std::string path, Handler handler, RouteOptions options = {});

  // Answers, on the event loop, a request of a Blocking route that the
  // executor refused (its queue full, or no thread to be had), in the
  // routes' usual form for a failure; until it is set, such a request gets
  // 503 with the text "503 Service Unavailable". `busy` must not block. Not
  // thread-safe: set before serving starts.
  void HandleBusy(Handler busy) { busyHandler = std::move(busy); }

  // The handler set by HandleBusy, or an empty one.
  const Handler& Busy() const { return busyHandler; }

  // The options of the route for the decoded `path`; for a path without a
  // route (answered with 301 or 404) the defaults: no body, no blocking.
  // Thread-safe once registration has ended.
  const RouteOptions& Options(std::string_view path) const;

  // Answers `r`: through its route's handler; with 301 and a Location of the
  // cleaned path (query kept) when the path is not clean; else with 404,
  // "text/plain; charset=utf-8", "nosniff" and "404 page not found\n".
  // Thread-safe once registration has ended.
  void Serve(ResponseWriter& w, const Request& r) const;

 private:
  struct route {
    std::string path;
    Handler handler;
    RouteOptions options;
  };
  std::vector<route> routes;  // a handful: a scan is fastest
  Handler busyHandler;
};

// The process-wide router, which a Server without a handler of its own uses.
// Never destroyed.
Router& DefaultRouter();

// Registers a route on DefaultRouter(); see Router::Handle.
inline void Handle(std::string path, Handler handler,
                   RouteOptions options = {}) {
  DefaultRouter().Handle(std::move(path), std::move(handler),
                         std::move(options));
}

// The canonical form of a request path: rooted, without empty, "." or ".."
// elements (".." removes the element before it, and stays at the root), and
// with a trailing '/' kept when the path had one. "" gives "/".
std::string CleanPath(std::string_view path);

}  // namespace http
