// What the proof of work costs each side in native code: a bot finding the
// solution of one challenge (Solve, about 2^bits hashes) against the server
// checking one (Solves with the MAC of the salt, the check of every form).
// Compare with the browser's figures of bench/load/spam/work_browser.py; pin
// with
//   taskset -c 2 build/work_bench --benchmark_repetitions=5
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "back/pkg/guard/work.h"

namespace guard {
namespace {

const std::string key = "0123456789abcdef-shared-secret";

// A new challenge id per iteration, so the solutions vary as they do for a
// bot; the time per solution is the mean over geometric draws.
std::string idOf(std::int64_t n) {
  std::string id = "AbCdEfGhIjKlMn" + std::to_string(1000000 + n);
  return id.substr(0, 20);
}

void BM_Solve(benchmark::State& state) {
  const std::int64_t bits = state.range(0);
  std::int64_t n = 0;
  double hashes = 0;
  for (auto _ : state) {
    const std::string solution = Solve(WorkFor(key, bits, idOf(n++)));
    hashes += std::stod(solution) + 1;
    benchmark::DoNotOptimize(solution);
  }
  state.counters["hashes_per_s"] =
      benchmark::Counter(hashes, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Solve)->Arg(16)->Arg(18)->Arg(20)->Unit(benchmark::kMillisecond);

void BM_Check(benchmark::State& state) {
  const Work work = WorkFor(key, 16, idOf(0));
  const std::string solution = Solve(work);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Solves(WorkFor(key, 16, idOf(0)), solution));
  }
}
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace guard
