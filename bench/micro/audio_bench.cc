// One audio challenge assembled in memory (6 digits, with its background),
// beside the plain copy of its bytes as the floor; the digits' recording at
// start-up once.
#include <cstring>

#include <benchmark/benchmark.h>

#include "captchaengine/audio.h"

namespace captchaengine {
namespace {

const DigitVoice& voice() {
  static const DigitVoice* v = [] {
    auto recorded = RecordDigits("en");
    if (!recorded) std::abort();
    return new DigitVoice(std::move(*recorded));
  }();
  return *v;
}

void BM_AssembleAudio(benchmark::State& state) {
  const Digits digits{3, 1, 4, 1, 5, 9};
  std::array<std::uint8_t, 16> seed{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    seed[0]++;
    const auto wav = AssembleAudio(voice(), seed, digits, state.range(0) == 1);
    bytes = wav.size();
    benchmark::DoNotOptimize(wav.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AssembleAudio)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_CopyOfTheBytes(benchmark::State& state) {
  const auto wav = AssembleAudio(voice(), {}, {3, 1, 4, 1, 5, 9});
  std::vector<std::uint8_t> copy(wav.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), wav.data(), wav.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyOfTheBytes)->Unit(benchmark::kMicrosecond);

void BM_RecordDigits(benchmark::State& state) {
  for (auto _ : state) {
    auto recorded = RecordDigits("en");
    benchmark::DoNotOptimize(recorded);
  }
}
BENCHMARK(BM_RecordDigits)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace captchaengine
