// Cost of a challenge's round trip through the store next to the system
// calls it cannot avoid, and resident memory per live challenge. The machine
// is noisy; compare rates from one run with
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "captchaengine/captcha.h"
#include "captchaengine/random.h"

namespace captchaengine {
namespace {

void readRandom(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n > 0) {
      out = out.subspan(static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      std::abort();
    }
  }
}

// The floor: the two reads a new challenge makes (25 bytes for the id, 7 for
// six digits), with nothing else.
void BM_BareGetrandom(benchmark::State& state) {
  std::array<std::uint8_t, 25> id;
  std::array<std::uint8_t, 7> digits;
  for (auto _ : state) {
    readRandom(id);
    readRandom(digits);
    benchmark::DoNotOptimize(id.data());
    benchmark::DoNotOptimize(digits.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGetrandom)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// Passes everything to a real memory store and keeps, per thread, the digits
// of the last challenge set, so the loop below can answer it rightly without
// a lookup of its own.
class rememberingStore final : public Store {
 public:
  explicit rememberingStore(std::shared_ptr<Store> store)
      : inner(std::move(store)) {}
  Digits Get(std::string_view id, bool clear) override {
    return inner->Get(id, clear);
  }
  base::Result<Found> Find(std::string_view id, bool clear) override {
    return inner->Find(id, clear);
  }
  void Set(std::string_view id, const Digits& digits) override {
    last = digits;
    inner->Set(id, digits);
  }
  static thread_local Digits last;

 private:
  std::shared_ptr<Store> inner;
};
thread_local Digits rememberingStore::last;

// The service's store (CollectNum, the real clock and scheduler) with a
// lifetime of one second, so that within a run the store reaches the state
// it keeps in service after its first lifetime: every sweep removes about as
// many challenges as were issued since the one before.
constexpr std::chrono::seconds benchLifetime(1);

void installStore(const benchmark::State&) {
  SetCustomStore(std::make_shared<rememberingStore>(
      NewMemoryStore(CollectNum, benchLifetime)));
}

// NewLen, then VerifyString with the right answer, on one shared store.
void BM_NewLenVerifyString(benchmark::State& state) {
  std::string answer(6, '0');
  for (auto _ : state) {
    const std::string id = NewLen(6);
    const Digits& digits = rememberingStore::last;
    for (std::size_t i = 0; i < digits.size(); ++i) {
      answer[i] = static_cast<char>('0' + digits[i]);
    }
    if (!VerifyString(id, answer)) state.SkipWithError("right answer refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewLenVerifyString)
    ->Setup(installStore)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

// The store's own share: Set, Get and Get with clear on ready-made ids, on
// one store shared by every thread (each thread its own ids), so that the
// runs on several threads show what the store's locks cost when cores meet.
void BM_StoreSetGetClear(benchmark::State& state) {
  static std::vector<std::string>& ids = *new std::vector<std::string>([] {
    std::vector<std::string> v;
    for (int i = 0; i < 8 * 4096; ++i) v.push_back(randomId());
    return v;
  }());
  static std::shared_ptr<Store>& store =
      *new std::shared_ptr<Store>(NewMemoryStore(CollectNum, benchLifetime));
  const Digits digits = {1, 2, 3, 4, 5, 6};
  const std::size_t first =
      static_cast<std::size_t>(state.thread_index()) * 4096;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& id = ids[first + (i++ & 4095)];
    store->Set(id, digits);
    benchmark::DoNotOptimize(store->Get(id, false));
    benchmark::DoNotOptimize(store->Get(id, true));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSetGetClear)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

long residentBytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

// One million live challenges of 20-character ids and six digits. No sweep
// runs during the fill: collectNum is larger than the count. Free memory is
// handed back to the system first, so that what earlier benchmarks left in
// the heap does not hide part of the growth.
void BM_ResidentBytesPerChallenge(benchmark::State& state) {
  constexpr int count = 1'000'000;
  for (auto _ : state) {
    ::malloc_trim(0);
    const long before = residentBytes();
    const std::shared_ptr<Store> store = NewMemoryStore(2 * count, Expiration);
    for (int i = 0; i < count; ++i) store->Set(randomId(), RandomDigits(6));
    const long after = residentBytes();
    state.counters["bytes_per_challenge"] =
        static_cast<double>(after - before) / count;
  }
}
BENCHMARK(BM_ResidentBytesPerChallenge)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace captchaengine
