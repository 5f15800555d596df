// What counting costs: a counter addition, a histogram observation and a
// timed handler beside the same handler bare, from one thread and from
// several at once (shared cache lines), and one scrape of a registry the
// size of the service's. Set beside captcha_bench's BM_HandleNew (about
// 200 us a request) it shows the figures cost nothing measurable there.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "back/pkg/ops/figures.h"
#include "platform/http/fake.h"
#include "platform/metrics/metrics.h"

namespace {

void BM_CounterAdd(benchmark::State& state) {
  static metrics::Counter& c =
      metrics::Default().GetCounter("bench_counter_total", "Bench.");
  for (auto _ : state) c.Add();
  benchmark::DoNotOptimize(c.Value());
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(6);

void BM_HistogramObserve(benchmark::State& state) {
  static metrics::Histogram& h = metrics::Default().GetHistogram(
      "bench_seconds", "Bench.", {}, metrics::DurationBuckets());
  double v = 0;
  for (auto _ : state) {
    h.Observe(v);
    v = v > 2 ? 0 : v + 0.001;
  }
}
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(6);

void answer(http::ResponseWriter& w, const http::Request&) {
  w.WriteHeader(200);
}

// A bare handler call beside the same handler wrapped by ops::Timed: the
// difference is the clock reads and the observation.
void BM_HandlerBare(benchmark::State& state) {
  http::FakeRequest request("POST", "/api/captcha/new");
  http::Handler h = answer;
  http::ResponseWriter w;
  for (auto _ : state) {
    w.Reset();
    h(w, *request);
  }
}
BENCHMARK(BM_HandlerBare);

void BM_HandlerTimed(benchmark::State& state) {
  http::FakeRequest request("POST", "/api/captcha/new");
  http::Handler h = ops::Timed("/bench", answer);
  http::ResponseWriter w;
  for (auto _ : state) {
    w.Reset();
    h(w, *request);
  }
}
BENCHMARK(BM_HandlerTimed);

void BM_Scrape(benchmark::State& state) {
  ops::RegisterFigures();
  metrics::RegisterProcessFigures(metrics::Default());
  std::size_t bytes = 0;
  for (auto _ : state) bytes = metrics::Default().Expose().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Unit(benchmark::kMicrosecond);

}  // namespace
