#include "back/pkg/captcha/captcha.h"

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
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& content) {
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
  void Set(std::string_view id, const captchaengine::Digits& digits) override {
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
  int openWriters = 0;

  base::Result<std::unique_ptr<os::Reader>> Open(
      const std::string& path) override {
    return faults.Open(path);
  }
  base::Result<std::unique_ptr<os::Writer>> Create(
      const std::string& path) override {
    auto w = faults.Create(path);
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
    return static_cast<std::int64_t>(data.size());
  }
  std::string bytes;
};

// A temporary image directory in Conf, a store and removals on a fake clock,
// and the diagnostics collected; everything put back afterwards.
class EndpointTest : public testing::Test {
 protected:
  void SetUp() override {
    savedConf = conf::Conf;
    savedStore = captchaengine::globalStore;
    std::string pattern = (fs::temp_directory_path() / "captcha-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    conf::Conf.CaptchaDirectory = dir;
    conf::Conf.CaptchaLength = 4;
    conf::Conf.CaptchaWidth = 200;
    conf::Conf.CaptchaHeight = 70;
    store = std::make_shared<recordingStore>(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, hours(1), clock, scheduler));
    captchaengine::SetCustomStore(store);
    base::SetSink([this](std::string_view text) {
      std::lock_guard lock(reportMutex);
      reports += text;
    });
  }
  void TearDown() override {
    base::SetSink({});
    captchaengine::SetCustomStore(savedStore);
    conf::Conf = savedConf;
    fs::remove_all(dir);
  }

  std::string report() {
    std::lock_guard lock(reportMutex);
    return reports;
  }
  std::vector<std::string> filesInDir() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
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
    EXPECT_TRUE(r.has_value());
    return w.bytes;
  }

  std::string dir;
  os::FakeClock clock;
  os::FakeScheduler scheduler{clock};
  countingFiles files;
  removalQueue removals{files, clock, scheduler, seconds(30)};
  std::shared_ptr<recordingStore> store;

 private:
  conf::Config savedConf;
  std::shared_ptr<captchaengine::Store> savedStore;
  std::mutex reportMutex;  // guards reports
  std::string reports;
};

using HandleNewTest = EndpointTest;

TEST_F(HandleNewTest, RefusesEveryMethodButPostAndCreatesNothing) {
  for (const char* method :
       {"GET", "PUT", "OPTIONS", "HEAD", "post", "Post", "DELETE", "POSTS"}) {
    SCOPED_TRACE(method);
    http::FakeRequest request(method, "/api/captcha/new", "{}");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Body(), R"({"success":false})");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(request.BodyReads, 0);
  }
  EXPECT_TRUE(store->setIds().empty());
  EXPECT_TRUE(filesInDir().empty());
  EXPECT_EQ(removals.pending(), 0u);
  EXPECT_EQ(report(), "");
}

TEST_F(HandleNewTest, IssuesAChallengeWhoseCompletePictureIsInTheDirectory) {
  // Body, query and headers make no difference, and the body is never read.
  http::FakeRequest request("POST", "/api/captcha/new?x=1", R"({"a":1})",
                            {{"Content-Type", "application/json"}});
  http::ResponseWriter w;
  handleNew(w, *request, files, removals);

  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(request.BodyReads, 0);
  ASSERT_EQ(store->setIds().size(), 1u);
  const std::string id = store->setIds()[0];
  EXPECT_EQ(w.Body(), R"({"success":true,"id":")" + id + R"("})");
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
  EXPECT_EQ(store->Get(id, false).size(), 4u);  // not consumed

  EXPECT_EQ(filesInDir(), std::vector<std::string>{id + ".png"});
  const std::string picture = readFile(dir + "/" + id + ".png");
  EXPECT_EQ(picture, expectedPicture(id));
  const auto decoded = png::DecodeForTest(
      {reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->width, 200u);
  EXPECT_EQ(decoded->height, 70u);
  EXPECT_EQ(files.openWriters, 0);
  EXPECT_EQ(removals.pending(), 1u);
  EXPECT_EQ(report(), "");
}

TEST_F(HandleNewTest, AnswersEveryCallWithItsOwnChallengeAndPicture) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    http::FakeRequest request("POST", "/api/captcha/new");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);
    ASSERT_EQ(w.Status(), 200);
    ids.push_back(store->setIds().back());
    EXPECT_NE(w.Body().find(ids.back()), std::string_view::npos);
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  EXPECT_EQ(filesInDir().size(), 5u);
  EXPECT_EQ(removals.pending(), 5u);
}

// What a failed picture leaves: the answer, the message, the challenge (still
// stored, never answerable), the file (partial on a write failure) and no
// removal.
TEST_F(HandleNewTest, FailuresToWriteThePictureAnswer500) {
  struct Case {
    const char* name;
    std::string directory;  // relative to the test's directory
    std::optional<std::string> createFault, writeFault;  // "%p": the path
    std::string message;  // "%p": the path as given to Create
    bool fileRemains;
  };
  const Case cases[] = {
      {"missing directory",
       "missing",
       {},
       {},
       "ERROR: cannot write file \"%p\": open %p: no such file or directory\n",
       false},
      {"directory is a file",
       "plain/sub",
       {},
       {},
       "ERROR: cannot write file \"%p\": open %p: not a directory\n",
       false},
      {"create refused",
       "",
       "open %p: permission denied",
       {},
       "ERROR: cannot write file \"%p\": open %p: permission denied\n",
       false},
      {"disk full",
       "",
       {},
       "write %p: no space left on device",
       "ERROR: cannot write captcha into file \"%p\": write %p: no space left "
       "on device\n",
       true},
  };
  writeFile(dir + "/plain", "x");
  auto expand = [](std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find("%p")) != std::string::npos;)
      text.replace(at, 2, path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Conf.CaptchaDirectory = dir + "/" + c.directory;
    files.faults.createFault = [&](const std::string& p) {
      return c.createFault
                 ? std::optional(base::Fail(expand(*c.createFault, p)))
                 : std::nullopt;
    };
    files.faults.writeFault = [&](const std::string& p) {
      return c.writeFault ? std::optional(base::Fail(expand(*c.writeFault, p)))
                          : std::nullopt;
    };
    const std::size_t reportedBefore = report().size();
    http::FakeRequest request("POST", "/api/captcha/new");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);

    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), R"({"success":false})");
    const std::string id = store->setIds().back();
    const std::string path = ImagePath(id);
    EXPECT_EQ(report().substr(reportedBefore), expand(c.message, path));
    EXPECT_EQ(store->Get(id, false).size(), 4u);
    EXPECT_EQ(fs::exists(path), c.fileRemains);
    EXPECT_EQ(files.openWriters, 0);
    EXPECT_EQ(removals.pending(), 0u);
  }
}

TEST_F(EndpointTest, WriteImageTruncatesAnExistingFile) {
  const std::string id = newChallenge();
  const std::string path = ImagePath(id);
  writeFile(path, std::string(100000, 'x'));
  ASSERT_TRUE(writeImage(files, id));
  EXPECT_EQ(readFile(path), expectedPicture(id));
  EXPECT_EQ(report(), "");
}

TEST_F(EndpointTest, WriteImageRefusesAnIdNotInTheStore) {
  const std::string id = "NotInTheStoreAAAAAAA";
  EXPECT_FALSE(writeImage(files, id));
  EXPECT_EQ(report(), "ERROR: cannot write captcha into file \"" +
                          ImagePath(id) + "\": captcha: id not found\n");
  EXPECT_EQ(readFile(ImagePath(id)), "");  // created, then left
  EXPECT_EQ(files.openWriters, 0);
}

TEST(ImagePathTest, JoinsTheDirectoryAndTheIdNormalised) {
  struct Case {
    const char* directory;
    const char* path;
  } cases[] = {
      {"/srv/images", "/srv/images/AbCdEfGhIjKlMnOpQr12.png"},
      {"/srv//images/./", "/srv/images/AbCdEfGhIjKlMnOpQr12.png"},
      {"images", "images/AbCdEfGhIjKlMnOpQr12.png"},
      {".", "AbCdEfGhIjKlMnOpQr12.png"},
  };
  const std::string saved = conf::Conf.CaptchaDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    conf::Conf.CaptchaDirectory = c.directory;
    EXPECT_EQ(ImagePath("AbCdEfGhIjKlMnOpQr12"), c.path);
  }
  conf::Conf.CaptchaDirectory = saved;
}

// Twenty-character ids of the form "Id000...0<n>".
std::string someId(int n) {
  std::string digits = std::to_string(n);
  return "Id" + std::string(18 - digits.size(), '0') + digits;
}

class RemovalQueueTest : public EndpointTest {
 protected:
  // Creates the picture file of `id` with some content.
  std::string createFile(std::string_view id) {
    const std::string path = ImagePath(id);
    writeFile(path, "picture");
    return path;
  }
  // Records every removal's path, passing it on to the real files.
  std::vector<std::string> recordRemovals() {
    std::lock_guard lock(removedMutex);
    return removed;
  }
  void SetUp() override {
    EndpointTest::SetUp();
    files.faults.removeFault = [this](const std::string& path) {
      std::lock_guard lock(removedMutex);
      removed.push_back(path);
      return std::optional<base::Error>();
    };
  }

 private:
  std::mutex removedMutex;  // guards removed
  std::vector<std::string> removed;
};

TEST_F(RemovalQueueTest, RemovesEachFileNoEarlierThanItsLifetimeInOrder) {
  // Lifetime 30 s; a at 0 s, b at 10 s, c at 12 s.
  const std::string a = createFile(someId(1));
  const std::string b = createFile(someId(2));
  const std::string c = createFile(someId(3));
  removals.add(someId(1));
  clock.Advance(seconds(10));
  removals.add(someId(2));
  clock.Advance(seconds(2));
  removals.add(someId(3));
  EXPECT_EQ(scheduler.Pending(), 1u);  // one task for all of them

  struct Step {
    nanoseconds advance;
    std::vector<std::string> removedSoFar;
  } steps[] = {
      {seconds(18) - nanoseconds(1), {}},  // 30 s after a, less 1 ns
      {nanoseconds(1), {a}},
      {seconds(10) - nanoseconds(1), {a}},
      {seconds(10), {a, b, c}},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    scheduler.RunDue();
    EXPECT_EQ(recordRemovals(), s.removedSoFar);
    for (const std::string& path : {a, b, c}) {
      const bool gone = std::find(s.removedSoFar.begin(), s.removedSoFar.end(),
                                  path) != s.removedSoFar.end();
      EXPECT_EQ(fs::exists(path), !gone) << path;
    }
  }
  EXPECT_EQ(removals.pending(), 0u);
  EXPECT_EQ(scheduler.Pending(), 0u);

  // Empty again: a later removal arms the queue anew.
  const std::string d = createFile(someId(4));
  removals.add(someId(4));
  clock.Advance(seconds(30));
  scheduler.RunDue();
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, FileAlreadyGoneIsNoFailure) {
  removals.add(someId(1));  // never created, or removed early
  clock.Advance(seconds(30));
  scheduler.RunDue();
  EXPECT_EQ(recordRemovals().size(), 1u);
  EXPECT_EQ(removals.pending(), 0u);
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, OtherFailureIsReportedWithoutALineBreak) {
  const std::string path = createFile(someId(1));
  files.faults.removeFault = [](const std::string& p) {
    return std::optional(base::Fail("remove " + p + ": permission denied"));
  };
  removals.add(someId(1));
  removals.add(someId(2));
  clock.Advance(seconds(30));
  scheduler.RunDue();
  const std::string other = ImagePath(someId(2));
  EXPECT_EQ(report(),
            "ERROR: cannot remove captcha image after expiration \"" + path +
                "\": remove " + path +
                ": permission denied"
                "ERROR: cannot remove captcha image after expiration \"" +
                other + "\": remove " + other + ": permission denied");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(removals.pending(), 0u);
}

TEST_F(RemovalQueueTest, LifetimeOfZeroOrLessRemovesAtOnce) {
  for (const nanoseconds lifetime :
       {nanoseconds(0), nanoseconds(-1), nanoseconds(-seconds(30)),
        nanoseconds::min()}) {
    SCOPED_TRACE(lifetime.count());
    removalQueue queue(files, clock, scheduler, lifetime);
    const std::string path = createFile(someId(7));
    queue.add(someId(7));
    EXPECT_EQ(scheduler.RunDue(), 1);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(queue.pending(), 0u);
  }
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, LongestLifetimeWaitsWithoutOverflow) {
  removalQueue queue(files, clock, scheduler, nanoseconds::max());
  const std::string path = createFile(someId(1));
  queue.add(someId(1));
  for (int i = 0; i < 2; ++i) {  // 200 years, near the clock's end
    clock.Advance(hours(24 * 365 * 100));
    scheduler.RunDue();
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_EQ(scheduler.Pending(), 1u);
}

TEST_F(RemovalQueueTest, BacklogIsRemovedInBatchesUntilEmpty) {
  constexpr int count = 300;
  for (int i = 0; i < count; ++i) removals.add(someId(i));
  clock.Advance(seconds(30));
  int runs = 0;
  while (scheduler.RunDue() > 0) ++runs;
  EXPECT_GT(runs, 1);  // the timer thread is given back in between
  EXPECT_EQ(recordRemovals().size(), static_cast<std::size_t>(count));
  EXPECT_EQ(removals.pending(), 0u);
  EXPECT_EQ(scheduler.Pending(), 0u);
}

TEST_F(RemovalQueueTest, ConcurrencyTestAddsWhileDraining) {
  removalQueue queue(files, clock, scheduler, nanoseconds(0));
  constexpr int threads = 4;
  constexpr int perThread = 200;
  std::atomic<int> finished = 0;
  std::vector<std::thread> adders;
  for (int t = 0; t < threads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) queue.add(someId(t * perThread + i));
      ++finished;
    });
  }
  while (finished < threads) scheduler.RunDue();
  for (std::thread& t : adders) t.join();
  while (scheduler.RunDue() > 0) {
  }
  EXPECT_EQ(recordRemovals().size(),
            static_cast<std::size_t>(threads * perThread));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(scheduler.Pending(), 0u);
}

}  // namespace
}  // namespace captcha
