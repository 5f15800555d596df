// The operator's listener: GET /metrics (the figures in the Prometheus text
// format) and GET /healthz on an address of its own, apart from the public
// API, so that the proxy in front of the service never exposes it.
#pragma once

#include <string>

#include "platform/base/result.h"
#include "platform/http/http.h"

namespace ops {

// Opens the listener at `address` ("host:port", IPv6 in brackets) and
// serves it on a thread of its own for the rest of the process. Fails, with
// nothing left open, when the address cannot be listened at ("listen tcp
// <address>: bind: address already in use"). Registers the process figures
// and RegisterFigures(). Call at most once, before serving starts.
base::Result<void> Start(const std::string& address);

// From now on /healthz answers 503: the process is stopping. Thread-safe,
// cheap, may be called from any thread (not from a signal handler).
void SetStopping();
bool Stopping();

// The listener's answers: "/metrics" answers GET and HEAD with 200, Content-
// Type "text/plain; version=0.0.4; charset=utf-8" and metrics::Default()
// exposed; "/healthz" answers GET and HEAD with 200 "ok\n", or 503
// "stopping\n" once SetStopping ran; another method 405; another path 404.
// Thread-safe.
void handle(http::ResponseWriter& w, const http::Request& r);

// Undoes SetStopping, for tests.
void resetStopping();

}  // namespace ops
