#include "back/pkg/ops/ops.h"

#include <atomic>
#include <thread>

#include "back/pkg/ops/figures.h"
#include "platform/base/diag.h"
#include "platform/http/executor.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/stats.h"
#include "platform/metrics/metrics.h"

namespace ops {
namespace {

std::atomic<bool> stopping{false};

bool readOnly(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

void plain(http::ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void metricsPage(http::ResponseWriter& w, const http::Request& r) {
  if (!readOnly(r.Method)) {
    w.Header().Set("Allow", "GET, HEAD");
    plain(w, 405, "method not allowed\n");
    return;
  }
  const std::string text = metrics::Default().Expose();
  w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(text);
}

void health(http::ResponseWriter& w, const http::Request& r) {
  if (!readOnly(r.Method)) {
    w.Header().Set("Allow", "GET, HEAD");
    plain(w, 405, "method not allowed\n");
    return;
  }
  if (Stopping()) {
    plain(w, 503, "stopping\n");
    return;
  }
  plain(w, 200, "ok\n");
}

const http::Router& router() {
  static const http::Router* routes = [] {
    auto* r = new http::Router;
    r->Handle("/metrics", metricsPage);
    r->Handle("/healthz", health);
    return r;
  }();
  return *routes;
}

// The blocking executor's threads, queue and refusals, read at each scrape.
void registerExecutorFigures() {
  metrics::Registry& r = metrics::Default();
  const http::Executor& e = http::BlockingExecutor();
  r.GaugeFunction("contactd_http_executor_threads",
                  "Threads of the blocking executor, busy or idle.", {},
                  [&e] { return static_cast<double>(e.Threads()); });
  r.GaugeFunction("contactd_http_executor_queued",
                  "Blocking requests waiting for an executor thread.", {},
                  [&e] { return static_cast<double>(e.Queued()); });
  r.CounterFunction("contactd_http_refused_total",
                    "Requests or connections refused by an HTTP limit.",
                    {{"limit", "executor"}},
                    [&e] { return static_cast<double>(e.Refused()); });
}

// The HTTP servers' own figures, read at each scrape.
void registerHttpFigures() {
  metrics::Registry& r = metrics::Default();
  http::Stats& s = http::GlobalStats();
  const auto read = [](const auto& figure) {
    return [&figure] {
      return static_cast<double>(figure.load(std::memory_order_relaxed));
    };
  };
  r.GaugeFunction("contactd_http_open_connections",
                  "HTTP connections open, the operator's listener included.",
                  {}, read(s.OpenConnections));
  r.GaugeFunction("contactd_http_body_bytes_held",
                  "Bytes of request bodies received and held for handlers.", {},
                  read(s.BodyBytesHeld));
  const char* help = "Requests or connections refused by an HTTP limit.";
  r.CounterFunction("contactd_http_refused_total", help,
                    {{"limit", "header_too_large"}}, read(s.HeaderTooLarge));
  r.CounterFunction("contactd_http_refused_total", help,
                    {{"limit", "header_timeout"}}, read(s.HeaderTimeouts));
  r.CounterFunction("contactd_http_refused_total", help,
                    {{"limit", "body_timeout"}}, read(s.BodyTimeouts));
  r.CounterFunction("contactd_http_refused_total", help,
                    {{"limit", "body_budget"}}, read(s.BodyBudgetRefusals));
  r.CounterFunction("contactd_http_refused_total", help,
                    {{"limit", "connection_cap"}}, read(s.ConnectionCapClosed));
  registerExecutorFigures();
}

}  // namespace

void handle(http::ResponseWriter& w, const http::Request& r) {
  router().Serve(w, r);
}

base::Result<void> Start(const std::string& address) {
  // Never destroyed: it serves until the process ends.
  // Its routes are quick and read no body: they run on the listener's loop,
  // so a scrape needs no thread of the blocking executor. A body sent all
  // the same is not even dropped: the answer closes the connection, and
  // nothing waits for bytes or holds any of the public body budget.
  http::Limits limits;
  limits.MaxDiscardBytes = 0;
  auto* server = new http::Server(address, router(), std::move(limits));
  if (auto listening = server->Listen(); !listening) {
    delete server;
    return listening;
  }
  static bool registered = [] {
    metrics::RegisterProcessFigures(metrics::Default());
    return true;
  }();
  (void)registered;
  RegisterFigures();
  registerHttpFigures();
  // Serve returns only if accepting fails for good; the public API goes on.
  std::thread([server, address] {
    const base::Error failure = server->Serve();
    base::Report("ERROR: metrics listener at %s stopped: %s\n", address,
                 failure.message);
  }).detach();
  return {};
}

void SetStopping() { stopping.store(true, std::memory_order_relaxed); }

bool Stopping() { return stopping.load(std::memory_order_relaxed); }

void resetStopping() { stopping.store(false, std::memory_order_relaxed); }

}  // namespace ops
