// What the tests of the challenge endpoint and of the removal queue share:
// a temporary image directory in Conf, a store and removals on a fake clock,
// file wrappers that record or count, and the diagnostics collected.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "back/pkg/captcha/audio.h"
#include "back/pkg/captcha/removal_queue.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/image.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/http/fake.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/png/png_testing.h"

namespace captcha {

// Swaps the process-wide Conf, the engine's global store and the diagnostics sink for test ones
// before each test, then restores the first two and clears the sink. The wrappers forward their
// calls: the store notes ids on their way to a memory store, and the file system goes through a
// fault injector while tracking writers not yet destroyed. Store and removals get the same fake
// clock and scheduler. As the swapped state is global, two such tests must not overlap in one
// process.
inline constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A file that cannot be opened reads as an empty string, just like an empty file. The
// stream-buffer iterators skip no blanks or newlines, so binary content comes back byte for byte.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const std::string& path, const std::string& content) {
  // Replaces earlier content; the temporary stream closes at the end of this statement, before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << content;
}

// The engine's store, recording which ids were set.
class recordingStore final : public captchaengine::Store {
 public:
  explicit recordingStore(std::shared_ptr<captchaengine::Store> store)
      : inner(std::move(store)) {}
  captchaengine::Digits Get(std::string_view id, bool clear) override {
    return inner->Get(id, clear);
  }
  base::Result<captchaengine::Found> Find(std::string_view id,
                                          bool clear) override {
    return inner->Find(id, clear);
  }
  void Set(std::string_view id, const captchaengine::Digits& digits) override {
    // Held across the inner Set too, so ids lists the calls in the order the inner store got them;
    // an id set twice appears twice.
    std::lock_guard lock(mutex);
    ids.emplace_back(id);
    inner->Set(id, digits);
  }
  std::vector<std::string> setIds() {
    std::lock_guard lock(mutex);
    return ids;
  }

 private:
  std::shared_ptr<captchaengine::Store> inner;
  std::mutex mutex;  // guards ids
  std::vector<std::string> ids;
};

// Files through FaultyFiles, counting the writers still open.
class countingFiles final : public os::FileSystem {
 public:
  os::FaultyFiles faults{os::RealFiles()};
  // Writers keep a reference to this counter, so they must be destroyed before this object. Two
  // creations and one destruction leave 1.
  int openWriters = 0;

  base::Result<std::unique_ptr<os::Reader>> Open(
      const std::string& path) override {
    return faults.Open(path);
  }
  base::Result<std::unique_ptr<os::Writer>> Create(
      const std::string& path) override {
    auto w = faults.Create(path);
    // A failed Create is passed on unwrapped and leaves the count as it was.
    if (!w) return w;
    return std::unique_ptr<os::Writer>(new writer(*std::move(w), openWriters));
  }
  base::Result<void> Remove(const std::string& path) override {
    return faults.Remove(path);
  }

 private:
  class writer final : public os::Writer {
   public:
    writer(std::unique_ptr<os::Writer> w, int& count)
        : inner(std::move(w)), open(count) {
      ++open;
    }
    ~writer() override { --open; }
    base::Result<std::int64_t> Write(
        std::span<const std::uint8_t> data) override {
      return inner->Write(data);
    }

   private:
    std::unique_ptr<os::Writer> inner;
    int& open;
  };
};

class memoryWriter final : public os::Writer {
 public:
  base::Result<std::int64_t> Write(
      std::span<const std::uint8_t> data) override {
    bytes.append(data.begin(), data.end());
    // Always reports the whole span as written, so callers meet no short write.
    return static_cast<std::int64_t>(data.size());
  }
  std::string bytes;
};

// A temporary image directory in Conf, a store and removals on a fake clock,
// and the diagnostics collected; everything put back afterwards.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the assertion below can fail: GoogleTest runs TearDown even after a fatal
    // failure in SetUp.
    savedConf = conf::Conf;
    savedStore = captchaengine::globalStore;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "captcha-XXXXXX");
    // mkdtemp overwrites the X's in place, so pattern then holds the real directory's path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    conf::Conf.CaptchaDirectory = dir;
    conf::Conf.CaptchaLength = 4;
    conf::Conf.CaptchaWidth = 200;
    conf::Conf.CaptchaHeight = 70;
    store = std::make_shared<recordingStore>(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, std::chrono::hours(1), clock, scheduler));
    captchaengine::SetCustomStore(store);
    // The sink captures this, so TearDown must clear it before the fixture is destroyed.
    base::SetSink([this](std::string_view text) {
      std::lock_guard lock(reportMutex);
      reports += text;
    });
  }
  void TearDown() override {
    base::SetSink({});
    captchaengine::SetCustomStore(savedStore);
    conf::Conf = savedConf;
    std::filesystem::remove_all(dir);
  }

  std::string report() {
    std::lock_guard lock(reportMutex);
    return reports;
  }
  // Directory iteration has no fixed order, so sort before comparing several names.
  std::vector<std::string> filesInDir() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.push_back(e.path().filename());
    return names;
  }
  // Draws and stores a challenge the way the handler does.
  std::string newChallenge() {
    return captchaengine::NewLen(conf::Conf.CaptchaLength);
  }
  // The picture the engine draws for `id` right now, in memory.
  std::string expectedPicture(std::string_view id) {
    memoryWriter w;
    const auto r = captchaengine::WriteImage(w, id, conf::Conf.CaptchaWidth,
                                             conf::Conf.CaptchaHeight);
    // EXPECT rather than ASSERT, which needs a function returning void; after a failure the bytes
    // written so far are returned.
    EXPECT_TRUE(r.has_value());
    return w.bytes;
  }

  std::string dir;
  os::FakeClock clock;
  os::FakeScheduler scheduler{clock};
  countingFiles files;
  // Declared after the files, clock and scheduler it is built from, and so destroyed before them.
  removalQueue removals{files, clock, scheduler, std::chrono::seconds(30)};
  std::shared_ptr<recordingStore> store;

 private:
  conf::Config savedConf;
  std::shared_ptr<captchaengine::Store> savedStore;
  std::mutex reportMutex;  // guards reports
  std::string reports;
};

}  // namespace captcha
