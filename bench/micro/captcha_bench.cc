// The challenge endpoint's work for one POST without the HTTP exchange: the
// whole handler (challenge, picture file, queued removal, answer), and the
// picture file alone, with pictures to tmpfs and to disk. Set beside
// image_bench (the picture in memory) and the HTTP figures of
// bench/load/http/run, it shows where a request's time goes; and the picture's
// seed beside the one-shot HMAC of libcrypto it replaced. The machine is noisy;
// compare figures from one run.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "back/pkg/captcha/captcha.h"
#include "back/pkg/captcha/removal_queue.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/store.h"
#include "platform/http/fake.h"
#include "platform/os/file.h"
#include "platform/os/tasks.h"

namespace captcha {
namespace {

namespace fs = std::filesystem;

// A picture folder under `base` for one benchmark run, and a store that
// keeps every challenge of the run; the folder goes when the run ends.
class pictureFolder {
 public:
  explicit pictureFolder(const char* base) {
    std::string pattern = std::string(base) + "/captcha-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    conf::Conf.CaptchaDirectory = path;
    captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, std::chrono::hours(1)));
  }
  ~pictureFolder() { fs::remove_all(path); }

  std::string path;
};

// A queue whose removals are due in an hour, after the run: never destroyed,
// since the timer thread holds its pending task.
removalQueue& newQueue() {
  return *new removalQueue(os::RealFiles(), os::RealClock(),
                           os::RealScheduler(), std::chrono::hours(1));
}

const char* base(const benchmark::State& state) {
  return state.range(0) == 0 ? "/dev/shm" : "/var/tmp";
}

// The handler as HandleNew runs it, the removals queued for an hour (the
// unlink a lifetime later is measured by bench/load/http/fileops.py).
void BM_HandleNew(benchmark::State& state) {
  pictureFolder folder(base(state));
  removalQueue& removals = newQueue();
  http::FakeRequest request("POST", "/api/captcha/new");
  for (auto _ : state) {
    http::ResponseWriter w;
    handleNew(w, *request, os::RealFiles(), removals);
    if (w.Status() != 200) state.SkipWithError("not answered 200");
    benchmark::DoNotOptimize(w.Body().data());
  }
  state.SetLabel(base(state));
}
BENCHMARK(BM_HandleNew)->ArgName("disk")->Arg(0)->Arg(1);

// One picture written to its file, again and again (create, truncate,
// write, close).
void BM_WriteImageFile(benchmark::State& state) {
  pictureFolder folder(base(state));
  const std::string id = captchaengine::NewLen(conf::Conf.CaptchaLength);
  for (auto _ : state) {
    if (!writeImage(id)) state.SkipWithError("not written");
  }
  state.SetLabel(base(state));
}
BENCHMARK(BM_WriteImageFile)->ArgName("disk")->Arg(0)->Arg(1);

// Queuing one removal: what a challenge costs the removal queue while its
// lifetime runs.
void BM_QueueRemoval(benchmark::State& state) {
  removalQueue& removals = newQueue();
  for (auto _ : state) removals.add("AbCdEfGhIjKlMnOpQr12");
}
// Bounded, since every entry stays for the hour.
BENCHMARK(BM_QueueRemoval)->Iterations(1'000'000);

constexpr std::string_view seedId = "BenchChallenge000001";

// The seed of a picture: HMAC-SHA-256 from the process key's two states.
void BM_DeriveSeed(benchmark::State& state) {
  const captchaengine::Digits digits = {1, 2, 3, 4, 5, 6};
  for (auto _ : state) {
    benchmark::DoNotOptimize(captchaengine::deriveSeed(
        captchaengine::imageSeedPurpose, seedId, digits));
  }
}
BENCHMARK(BM_DeriveSeed);

// The reference: libcrypto's one-shot HMAC of the same message, which sets
// the key up (and allocates) on every call.
void BM_DeriveSeedOneShotHmac(benchmark::State& state) {
  std::string message(1, static_cast<char>(captchaengine::imageSeedPurpose));
  message += seedId;
  message += std::string{'\0', 1, 2, 3, 4, 5, 6};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), captchaengine::rngKey.data(), 32,
         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
         mac, &length);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_DeriveSeedOneShotHmac);

}  // namespace
}  // namespace captcha
