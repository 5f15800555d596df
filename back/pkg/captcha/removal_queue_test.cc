#include "back/pkg/captcha/removal_queue.h"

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
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/captcha/test_fixture.h"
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
  // Runs the due drains, then the deleting workers they started. Returns
  // the number of drains run.
  int runDue() {
    const int drains = scheduler.RunDue();
    scheduler.RunSpawned();
    return drains;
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
    runDue();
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
  runDue();
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, IssuingTakesDueRemovalsWhileTheTimerIsHeldUp) {
  // The timer task never runs here, as when the shared timer thread is busy
  // with the store's sweeps: adds alone keep removal going.
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(createFile(someId(i)));
  auto gone = [&](std::vector<int> which) {
    for (int i = 0; i < 8; ++i) {
      const bool expected =
          std::find(which.begin(), which.end(), i) != which.end();
      EXPECT_EQ(!fs::exists(paths[i]), expected) << i;
    }
  };
  removals.add(someId(0));
  clock.Advance(seconds(30));
  removals.add(someId(1));  // 0 is due: taken in passing
  EXPECT_EQ(scheduler.RunSpawned(), 1);
  gone({0});
  clock.Advance(seconds(30));
  removals.add(someId(2));  // 1 is due
  scheduler.RunSpawned();
  gone({0, 1});
  // Due at once, but the last drain was this instant: within the 10 ms
  // spacing an add takes nothing; after it, it does.
  removals.addAt(someId(3), clock.Now());
  removals.add(someId(4));
  scheduler.RunSpawned();
  gone({0, 1});
  clock.Advance(std::chrono::milliseconds(10));
  removals.add(someId(5));
  scheduler.RunSpawned();
  gone({0, 1, 3});
  EXPECT_EQ(removals.pending(), 3u);  // 2, 4 and 5
}

TEST_F(RemovalQueueTest, TheSoundGoesWithItsPictureWhenAudioIsOn) {
  for (const bool audio : {false, true}) {
    SCOPED_TRACE(audio);
    conf::Conf.CaptchaAudio = audio;
    const std::string picture = createFile(someId(1));
    const std::string sound = AudioPath(someId(1));
    writeFile(sound, "sound");
    const std::size_t before = recordRemovals().size();
    removals.add(someId(1));
    clock.Advance(seconds(30));
    runDue();
    EXPECT_FALSE(fs::exists(picture));
    EXPECT_EQ(fs::exists(sound), !audio);
    const auto all = recordRemovals();
    std::vector<std::string> wanted = {picture};
    if (audio) wanted.push_back(sound);
    EXPECT_EQ(std::vector(all.begin() + static_cast<long>(before), all.end()),
              wanted)
        << "each file removed once";
    fs::remove(sound);
  }
  // A sound never asked for is no failure.
  removals.add(someId(2));
  clock.Advance(seconds(30));
  runDue();
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, FileAlreadyGoneIsNoFailure) {
  removals.add(someId(1));  // never created, or removed early
  clock.Advance(seconds(30));
  runDue();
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
  runDue();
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
    EXPECT_EQ(runDue(), 1);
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
    runDue();
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(queue.pending(), 1u);
  EXPECT_EQ(scheduler.Pending(), 1u);
}

TEST_F(RemovalQueueTest, BacklogDueAtOnceIsSharedAmongWorkersInOneDrain) {
  // One worker per 256 due entries, four at most.
  struct Case {
    int count;
    int workers;
  } cases[] = {{1, 1}, {256, 1}, {257, 2}, {300, 2}, {5000, 4}};
  int first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    removalQueue queue(files, clock, scheduler, seconds(30));
    for (int i = 0; i < c.count; ++i) queue.add(someId(first + i));
    clock.Advance(seconds(30));
    EXPECT_EQ(scheduler.RunDue(), 1);
    EXPECT_EQ(queue.pending(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(scheduler.RunSpawned(), c.workers);
    EXPECT_EQ(recordRemovals().size(),
              static_cast<std::size_t>(first + c.count));
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_EQ(scheduler.Pending(), 0u);
    first += c.count;
  }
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
  // Each round lets the drains' least spacing pass.
  while (finished < threads) {
    clock.Advance(seconds(1));
    runDue();
  }
  for (std::thread& t : adders) t.join();
  do {
    clock.Advance(seconds(1));
  } while (runDue() > 0);
  EXPECT_EQ(recordRemovals().size(),
            static_cast<std::size_t>(threads * perThread));
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(scheduler.Pending(), 0u);
}

// Delayed tasks as FakeScheduler keeps them; spawned ones on real threads,
// joined by the test, so that deleting workers run beside the drains.
class threadedScheduler final : public os::Scheduler {
 public:
  explicit threadedScheduler(os::Clock& clock) : delayed(clock) {}
  ~threadedScheduler() override { Join(); }
  void Spawn(os::Task task) override {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(task));
  }
  void After(os::Duration delay, os::Task task) override {
    delayed.After(delay, std::move(task));
  }
  int RunDue() { return delayed.RunDue(); }
  void Join() {
    for (;;) {
      std::vector<std::thread> started;
      {
        std::lock_guard lock(mutex);
        started.swap(threads);
      }
      if (started.empty()) return;
      for (std::thread& t : started) t.join();
    }
  }

 private:
  os::FakeScheduler delayed;
  std::mutex mutex;  // guards threads
  std::vector<std::thread> threads;
};

TEST_F(RemovalQueueTest, ConcurrencyTestWorkersBesideAddsReservesAndRemoveAll) {
  threadedScheduler threaded(clock);
  removalQueue queue(files, clock, threaded, nanoseconds(0), 500);
  constexpr int threads = 4;
  constexpr int perThread = 300;
  std::atomic<int> finished = 0;
  std::atomic<int> refused = 0;
  std::atomic<int> added = 0;
  std::vector<std::thread> adders;
  for (int t = 0; t < threads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        if (!queue.reserve()) {
          ++refused;
          continue;
        }
        if (i % 7 == 0) {
          queue.release();
          continue;
        }
        queue.addReserved(someId(t * perThread + i));
        ++added;
        (void)queue.pending();
        (void)queue.live();
      }
      ++finished;
    });
  }
  while (finished < threads) {
    clock.Advance(seconds(1));
    threaded.RunDue();
  }
  for (std::thread& t : adders) t.join();
  queue.removeAll();
  threaded.Join();
  clock.Advance(seconds(1));
  threaded.RunDue();
  threaded.Join();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_EQ(queue.refused(), static_cast<std::uint64_t>(refused.load()));
  // Every queued removal was done once, by a worker or by removeAll.
  std::vector<std::string> done = recordRemovals();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end());
  EXPECT_EQ(done.size(), static_cast<std::size_t>(added.load()));
}

TEST_F(RemovalQueueTest, BoundRefusesOnlyWhileItsPlacesAreTaken) {
  removalQueue queue(files, clock, scheduler, seconds(30), 2);
  ASSERT_TRUE(queue.reserve());
  queue.addReserved(someId(1));
  ASSERT_TRUE(queue.reserve());  // the second place, held while writing
  EXPECT_FALSE(queue.reserve());
  queue.release();  // the write failed: the place is free again
  ASSERT_TRUE(queue.reserve());
  queue.addReserved(someId(2));
  EXPECT_FALSE(queue.reserve());
  // An adopted picture takes a place too, even beyond the bound, but is no
  // live challenge.
  queue.addAt(someId(3), clock.Now() + seconds(30));
  EXPECT_EQ(queue.pending(), 3u);
  EXPECT_EQ(queue.live(), 2u);
  EXPECT_FALSE(queue.reserve());

  clock.Advance(seconds(30));
  runDue();
  EXPECT_EQ(queue.pending(), 0u);
  EXPECT_TRUE(queue.reserve());
  EXPECT_EQ(queue.refused(), 3u);

  removalQueue unbounded(files, clock, scheduler, seconds(30), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(unbounded.reserve());
}

// Pictures and sounds count in whole blocks of DiskBlock bytes, the way a
// file system gives them room; the bound refuses once they reach it and
// frees as their removals are done.
TEST_F(RemovalQueueTest, ByteBoundCountsPicturesAndSoundsInBlocks) {
  removalQueue queue(files, clock, scheduler, seconds(30), 0, 5 * DiskBlock);
  struct Step {
    const char* name;
    int id;
    std::uint64_t picture;  // bytes; 0 for a sound's charge instead
    std::uint64_t sound;
    std::uint64_t counted;  // bytes() after the step
    bool room;              // reserve() and roomForBytes() after the step
  } steps[] = {
      {"one byte takes a block", 1, 1, 0, DiskBlock, true},
      {"a block exactly", 2, DiskBlock, 0, 2 * DiskBlock, true},
      {"a block and a byte", 3, DiskBlock + 1, 0, 4 * DiskBlock, true},
      {"its sound", 3, 0, 1, 5 * DiskBlock, false},
      {"the sound again, shorter: replaced", 3, 0, 0, 4 * DiskBlock, true},
      {"the sound again, longer", 3, 0, DiskBlock + 1, 6 * DiskBlock, false},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.picture != 0) {
      ASSERT_TRUE(queue.reserve());
      queue.addReserved(someId(st.id), st.picture);
    } else {
      queue.chargeSound(someId(st.id), st.sound);
    }
    EXPECT_EQ(queue.bytes(), st.counted);
    EXPECT_EQ(queue.roomForBytes(), st.room);
    EXPECT_EQ(queue.reserve(), st.room);
    if (st.room) queue.release();
  }
  EXPECT_EQ(report(),
            "ERROR: captcha_max_bytes reached (20480 bytes of files waiting "
            "for removal): 1 new challenges refused since the last report\n");
  clock.Advance(seconds(30));
  runDue();
  EXPECT_EQ(queue.bytes(), 0u) << "every removal gives its bytes back";
  EXPECT_TRUE(queue.reserve());
  EXPECT_EQ(queue.refused(), 4u);
}

TEST_F(RemovalQueueTest, RemoveAllGivesBackEveryByte) {
  removalQueue queue(files, clock, scheduler, seconds(30), 0, 1);
  ASSERT_TRUE(queue.reserve());
  queue.addReserved(someId(1), 100);
  queue.chargeSound(someId(1), 70'000);
  EXPECT_FALSE(queue.reserve());
  EXPECT_EQ(queue.removeAll(), 1u);
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_TRUE(queue.reserve());
}

// After a kill, the memory store's challenges are gone with the process:
// their pictures (and sounds) can never be answered and go at start-up;
// those of challenges issued since stay, as does every other file.
TEST_F(RemovalQueueTest, LeftoversOfDeadChallengesGoAndNothingElse) {
  conf::Conf.CaptchaAudio = true;
  const std::string names[] = {
      someId(1) + ".png", someId(1) + ".wav", someId(2) + ".png",
      someId(3) + ".wav", "notes.txt",        "short.png",
  };
  std::vector<os::FileEntry> listing;
  for (const std::string& name : names) {
    writeFile(dir + "/" + name, "x");
    listing.push_back({name, {}});
  }
  const std::string live = someId(2);
  EXPECT_EQ(RemoveLeftovers(files, listing,
                            [&](std::string_view id) { return id == live; }),
            1u);
  std::vector<std::string> left = filesInDir();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{someId(2) + ".png", someId(3) + ".wav",
                                      "notes.txt", "short.png"}));
  EXPECT_EQ(report(), "");
}

TEST_F(RemovalQueueTest, RefusalsAreReportedAtMostOnceAMinuteWithTheirCount) {
  removalQueue queue(files, clock, scheduler, hours(1), 1);
  ASSERT_TRUE(queue.reserve());
  queue.addReserved(someId(1));
  const std::string line =
      "ERROR: captcha_max_pending reached (1 challenges "
      "waiting for removal): %d new challenges refused "
      "since the last report\n";
  auto expected = [&](int n) {
    std::string text = line;
    return text.replace(text.find("%d"), 2, std::to_string(n));
  };
  struct Step {
    nanoseconds advance;
    int refusals;
    std::string reported;  // what the step adds to the report
  } steps[] = {
      {seconds(0), 1, expected(1)},  // the first refusal is told at once
      {seconds(10), 5, ""},          // held back within the minute
      {seconds(49), 2, ""},          // 59 s after the last line
      {seconds(1), 1, expected(8)},  // a minute: the count since then
      {seconds(120), 3, expected(1)},
  };
  std::string all;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.advance.count());
    clock.Advance(s.advance);
    for (int i = 0; i < s.refusals; ++i) EXPECT_FALSE(queue.reserve());
    all += s.reported;
    EXPECT_EQ(report(), all);
  }
  EXPECT_EQ(queue.refused(), 12u);
}

TEST_F(RemovalQueueTest, EarlierEntriesTakeTheirPlaceInDueOrder) {
  const std::string late = createFile(someId(1));
  const std::string early = createFile(someId(2));
  const std::string middle = createFile(someId(3));
  removals.add(someId(1));  // due at 30 s
  removals.addAt(someId(2), clock.Now() + seconds(5));
  removals.addAt(someId(3), clock.Now() + seconds(20));
  struct Step {
    nanoseconds advance;
    std::vector<std::string> removedSoFar;
  } steps[] = {
      {seconds(5) - nanoseconds(1), {}},
      {nanoseconds(1), {early}},
      {seconds(15), {early, middle}},
      {seconds(10) - nanoseconds(1), {early, middle}},
      {nanoseconds(1), {early, middle, late}},
  };
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    runDue();
    EXPECT_EQ(recordRemovals(), s.removedSoFar);
  }
  // The task armed for 30 s before the earlier entries came ran too, and
  // left nothing behind.
  EXPECT_EQ(scheduler.Pending(), 0u);
  EXPECT_EQ(removals.pending(), 0u);

  // Due in the past: at once, or as soon as the drains' spacing of 10 ms
  // since the last one allows.
  const std::string past = createFile(someId(4));
  removals.addAt(someId(4), clock.Now() - seconds(100));
  runDue();
  EXPECT_TRUE(fs::exists(past));
  clock.Advance(std::chrono::milliseconds(10));
  runDue();
  EXPECT_FALSE(fs::exists(past));
}

TEST_F(RemovalQueueTest, RemoveAllDeletesEveryPendingFileAtOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(createFile(someId(i)));
    removals.add(someId(i));
    clock.Advance(seconds(10));  // 0 s ... 40 s: the first two are due
  }
  scheduler.RunDue();  // the first two wait for a worker
  EXPECT_EQ(removals.pending(), 5u);
  files.faults.removeFault = [](const std::string& p) {
    return p.find(someId(3)) != std::string::npos
               ? std::optional(base::Fail("remove " + p + ": busy"))
               : std::nullopt;
  };
  EXPECT_EQ(removals.removeAll(), 5u);
  for (const std::string& p : paths) {
    EXPECT_EQ(fs::exists(p), p == paths[3]) << p;
  }
  EXPECT_EQ(report(), "ERROR: cannot remove captcha image \"" + paths[3] +
                          "\": remove " + paths[3] + ": busy\n");
  EXPECT_EQ(removals.pending(), 0u);
  // The worker and drain started before find nothing left to do.
  scheduler.RunSpawned();
  clock.Advance(hours(1));
  runDue();
  EXPECT_EQ(removals.pending(), 0u);
}

TEST(PictureNameTest, OnlyAnIdFollowedByPng) {
  struct Case {
    std::string_view name;
    bool picture;
  } cases[] = {
      {"AbCdEfGhIjKlMnOpQr12.png", true},
      {"00000000000000000000.png", true},
      {"AbCdEfGhIjKlMnOpQr1.png", false},    // 19 characters
      {"AbCdEfGhIjKlMnOpQr123.png", false},  // 21
      {"AbCdEfGhIjKlMnOpQr12.PNG", false},
      {"AbCdEfGhIjKlMnOpQr12.png~", false},
      {"AbCdEfGhIjKlMnOpQr12", false},
      {"AbCdEfGhIjKlMnOp-r12.png", false},
      {"AbCdEfGhIjKlMnOp r12.png", false},
      {"AbCdEfGhIjKlMnOp\xc3\xa9r1.png", false},
      {".AbCdEfGhIjKlMnOpQr1.png", false},
      {"index.html", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPictureName(c.name), c.picture);
  }
}

TEST_F(RemovalQueueTest, AdoptedPicturesAreDueAtTheirModificationPlusLifetime) {
  // Lifetime 30 s; the wall clock's now is 10,000 s after its epoch.
  const std::chrono::system_clock::time_point wallNow(seconds(10'000));
  struct Case {
    std::string name;
    nanoseconds age;                          // now minus its modification time
    std::optional<nanoseconds> removedAfter;  // none: never touched
  } cases[] = {
      {someId(1) + ".png", seconds(100), seconds(0)},  // expired long ago
      {someId(2) + ".png", seconds(30), seconds(0)},   // expires now
      {someId(3) + ".png", seconds(10), seconds(20)},
      {someId(4) + ".png", seconds(0), seconds(30)},
      {someId(5) + ".png", -seconds(500), seconds(30)},  // in the future: now
      {"notes.txt", seconds(100), std::nullopt},
      {someId(6) + ".tmp", seconds(100), std::nullopt},
      {"short.png", seconds(100), std::nullopt},
  };
  std::vector<os::FileEntry> listing;
  for (const Case& c : cases) {
    listing.push_back(
        {c.name,
         wallNow -
             std::chrono::duration_cast<std::chrono::system_clock::duration>(
                 c.age)});
  }
  const os::TimePoint start = clock.Now();
  EXPECT_EQ(adoptPictures(removals, clock, listing, wallNow, seconds(30)), 5u);
  EXPECT_EQ(removals.pending(), 5u);
  EXPECT_EQ(removals.live(), 0u);
  const nanoseconds times[] = {seconds(0), seconds(20) - nanoseconds(1),
                               seconds(20), seconds(30) - nanoseconds(1),
                               seconds(30)};
  for (const nanoseconds at : times) {
    SCOPED_TRACE(at.count());
    clock.Advance(start + at - clock.Now());
    runDue();
    std::vector<std::string> expected;
    for (const Case& c : cases) {
      if (c.removedAfter && *c.removedAfter <= at)
        expected.push_back(os::JoinPath(dir, c.name));
    }
    std::vector<std::string> got = recordRemovals();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(removals.pending(), 0u);
}

}  // namespace
}  // namespace captcha
