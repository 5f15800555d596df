/*
 * Checks the in-memory challenge store and the captcha functions built on it, against a fake clock
 * and a fake scheduler, so time and sweeps move when a test moves them. The base fixture builds
 * stores that read time through a counting clock, and the number of readings tells how many sweeps
 * ran. The captcha fixture adds a global store for NewLen, Verify and VerifyString, which the
 * tests also inspect directly. A scripted random source pins down how ids and digits are drawn.
 * The last test runs insertions and lookups on several threads while the main thread sweeps.
 */
#include "captchaengine/store.h"

#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/siprng.h"
#include "platform/base/fatal_error.h"
#include "platform/os/fake.h"
#include "platform/os/random.h"

namespace captchaengine {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

// Counts its readings: an insertion reads the time once, and so does a sweep.
class countingClock final : public os::Clock {
 public:
  explicit countingClock(os::Clock& time) : inner(time) {}
  os::TimePoint Now() override {
    ++reads;
    return inner.Now();
  }
  // Atomic because in the concurrency test the workers' insertions and the main thread's sweeps
  // read the time at once.
  std::atomic<int> reads = 0;

 private:
  os::Clock& inner;
};

class MemoryStoreTest : public testing::Test {
 protected:
  std::shared_ptr<Store> make(std::int64_t collectNum,
                              os::Duration expiration) {
    // The store gets the counting clock, while the scheduler is built on the plain one, so only
    // the store's own readings are counted.
    return NewMemoryStore(collectNum, expiration, readings, scheduler);
  }
  // Runs the sweeps asked for so far; returns how many ran.
  int runSweeps() {
    // The difference equals the number of sweeps only if no insertion runs meanwhile, since an
    // insertion adds a reading too. The concurrency test therefore sums what RunDue returns while
    // its workers are active.
    const int before = readings.reads;
    scheduler.RunDue();
    return readings.reads - before;
  }

  // Must stay the first of the three: the counting clock and the scheduler are built from it, and
  // members are initialized in the order they are declared.
  os::FakeClock clock;
  countingClock readings{clock};
  os::FakeScheduler scheduler{clock};
};

TEST_F(MemoryStoreTest, KeepsIdsAndDigitsOfEveryLength) {
  // Around the sizes kept without an allocation of their own.
  const std::size_t idLengths[] = {0, 1, 20, 22, 23, 24, 200};
  const std::size_t digitLengths[] = {1, 6, 7, 8, 100};
  auto store = make(CollectNum, Expiration);
  for (std::size_t idLength : idLengths) {
    for (std::size_t digitLength : digitLengths) {
      SCOPED_TRACE(testing::Message() << idLength << " " << digitLength);
      std::string id(idLength, 'x');
      // Gives ids of one length a different last character for each digit length: 6 ends in 'g',
      // 100 in 'w' (100 % 26 = 22). The empty id is skipped because back() needs a character, so
      // it is one id used for all digit lengths.
      if (idLength > 0) id.back() = static_cast<char>('a' + digitLength % 26);
      Digits digits(digitLength);
      for (std::size_t i = 0; i < digitLength; ++i)
        digits[i] = static_cast<std::uint8_t>(i % 10);
      store->Set(id, digits);
      EXPECT_EQ(store->Get(id, false), digits);
      // Replacing the digits by a single one and then putting them back takes the value through a
      // change of size in both directions under one id.
      store->Set(id, {9});
      EXPECT_EQ(store->Get(id, false), Digits{9});
      store->Set(id, digits);
      EXPECT_EQ(store->Get(id, true), digits);
      EXPECT_TRUE(store->Get(id, false).empty());
    }
  }
}

// Up to six values below 16 are kept in half bytes beside the time stored;
// other digits take a block of their own: both come back as they went in.
TEST_F(MemoryStoreTest, KeepsEveryByteValueInlineOrNot) {
  auto store = make(CollectNum, Expiration);
  // The cases sit on both sides of each limit: 15 is the largest value that fits a half byte and
  // 16 the first that does not, while seven values are one too many even when each is small.
  const Digits cases[] = {
      {0, 0, 0, 0, 0, 0},
      {15, 15, 15, 15, 15, 15},
      {9, 1, 15, 0, 7},
      {16},
      {255, 0},
      {1, 2, 3, 4, 5, 6, 7},
      {15, 15, 15, 15, 15, 15, 15},
  };
  for (const Digits& digits : cases) {
    SCOPED_TRACE(testing::Message()
                 << digits.size() << " digits, first " << int{digits[0]});
    store->Set("id", digits);
    // A time that is not a whole number of seconds shows that the age keeps its fraction. Each
    // pass stores anew, so the age is 1500 ms every time.
    clock.Advance(std::chrono::milliseconds(1500));
    const auto found = store->Find("id", false);
    // Stops the test here when nothing is found, as the lines below dereference the result.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->digits, digits);
    EXPECT_EQ(found->age, std::chrono::milliseconds(1500));
    EXPECT_EQ(store->Get("id", true), digits);
  }
}

TEST_F(MemoryStoreTest, SweepStartsAtTheInsertionThatPassesCollectNum) {
  auto store = make(100, Expiration);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The second round stores the same ids again, so it also shows that replacing an id counts as
    // an insertion. Exactly 100 do not pass the limit; the next one does.
    for (int i = 0; i < 100; ++i) store->Set("id" + std::to_string(i), {1});
    EXPECT_EQ(runSweeps(), 0);
    store->Set("one more", {1});
    EXPECT_EQ(runSweeps(), 1);  // and it resets the count
  }
}

TEST_F(MemoryStoreTest, EveryInsertionAboveCollectNumStartsItsOwnSweep) {
  struct Case {
    const char* name;
    std::int64_t collectNum;
    bool sweepAfterEachSet;
    int sweeps;  // for 7 insertions
  } cases[] = {
      {"0: every insertion", 0, true, 7},
      {"negative: every insertion", -3, true, 7},
      {"2, swept at once: the 3rd and 6th", 2, true, 2},
      {"2, sweeps not yet run: the 3rd to 7th", 2, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = make(c.collectNum, Expiration);
    int sweeps = 0;
    // With a limit of 2, sweeping at once resets the count after the 3rd and the 6th insertion,
    // which makes 2 sweeps. If nothing runs in between, the count goes on to 3, 4, 5, 6 and 7, and
    // each of these starts a sweep, which makes 5: the count is reset by the sweep's run, not by
    // its start.
    for (int i = 0; i < 7; ++i) {
      store->Set("id" + std::to_string(i), {1});
      if (c.sweepAfterEachSet) sweeps += runSweeps();
    }
    // Collects the sweeps still waiting when the case did not run them along the way; otherwise it
    // adds 0.
    sweeps += runSweeps();
    EXPECT_EQ(sweeps, c.sweeps);
  }
}

TEST_F(MemoryStoreTest, SweepRemovesEntriesStrictlyPastTheirLifetime) {
  struct Case {
    const char* name;
    os::Duration expiration;
    os::Duration age;  // of the entry when the sweep reads the time
    bool kept;
  } cases[] = {
      {"younger", minutes(10), minutes(9), true},
      {"expiring exactly at the sweep", minutes(10), minutes(10), true},
      {"one nanosecond past", minutes(10), minutes(10) + nanoseconds(1), false},
      {"expiration 0, same instant", nanoseconds(0), nanoseconds(0), true},
      {"expiration 0, one nanosecond later", nanoseconds(0), nanoseconds(1),
       false},
      {"negative expiration", nanoseconds(-1), nanoseconds(0), false},
      {"longest expiration", os::Duration::max(), minutes(100'000), true},
  };
  // The clock is not set back between cases. That does no harm, as each case has a new store and
  // ages count from its own insertion of "a".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = make(1, c.expiration);
    store->Set("a", {1, 2});
    clock.Advance(c.age);
    store->Set("b", {3});  // the second insertion passes collectNum 1
    EXPECT_EQ(runSweeps(), 1);
    EXPECT_EQ(store->Get("a", false).empty(), !c.kept);
  }
}

TEST_F(MemoryStoreTest, SweepReadsTheTimeWhenItRunsNotWhenStarted) {
  auto store = make(1, minutes(10));
  store->Set("a", {1});
  store->Set("b", {2});  // starts a sweep that has not run yet
  // Both entries were new when the sweep was started and are 11 minutes old when it runs. A cutoff
  // taken at the start would have kept them.
  clock.Advance(minutes(11));
  EXPECT_EQ(runSweeps(), 1);
  EXPECT_TRUE(store->Get("a", false).empty());
  EXPECT_TRUE(store->Get("b", false).empty());
}

TEST_F(MemoryStoreTest,
       SweepRemovesAnsweredAndUnansweredUpToTheFirstLiveEntry) {
  auto store = make(CollectNum, minutes(10));
  const char* ids[] = {"t0", "t1 answered", "t2", "t5", "t6 answered", "t7"};
  const int at[] = {0, 1, 2, 5, 6, 7};
  int now = 0;
  for (int i = 0; i < 6; ++i) {
    // Moves on by the difference to the previous entry, so the entries are stored at minutes 0, 1,
    // 2, 5, 6 and 7.
    clock.Advance(minutes(at[i] - now));
    now = at[i];
    store->Set(ids[i], {static_cast<std::uint8_t>(i)});
  }
  // Answering two entries takes their ids out before the sweep, which must still get past "t1
  // answered" to reach t2 and t5.
  EXPECT_FALSE(store->Get("t1 answered", true).empty());
  EXPECT_FALSE(store->Get("t6 answered", true).empty());
  EXPECT_FALSE(store->Get("t0", false).empty())
      << "long expired, but not yet swept";

  clock.Advance(minutes(16 - now));  // t0 to t5 are more than 10 minutes old
  // 6 + 95 = 101 insertions, one more than CollectNum lets through without a sweep; the lookups do
  // not count.
  for (int i = 0; i < 95; ++i) store->Set("fill" + std::to_string(i), {1});
  EXPECT_EQ(runSweeps(), 1);
  for (const char* gone : {"t0", "t2", "t5"})
    EXPECT_TRUE(store->Get(gone, false).empty()) << gone;
  // Stored at minute 7 and now 9 minutes old, so it outlives the sweep; its digit is its index in
  // ids.
  EXPECT_EQ(store->Get("t7", false), Digits{5});
  EXPECT_EQ(store->Get("fill0", false), Digits{1});
}

TEST_F(MemoryStoreTest, SameIdTwiceTheOlderEntryExpiresTheId) {
  auto store = make(0, minutes(10));
  store->Set("a", {1});
  EXPECT_EQ(runSweeps(), 1);
  clock.Advance(minutes(5));
  store->Set("a", {2});
  EXPECT_EQ(runSweeps(), 1);
  EXPECT_EQ(store->Get("a", false), Digits{2});

  // The first insertion is now 10 minutes and 1 ns old and the second only 5 minutes and 1 ns.
  // Storing an id again therefore does not extend its life.
  clock.Advance(minutes(5) + nanoseconds(1));
  store->Set("b", {3});
  EXPECT_EQ(runSweeps(), 1);
  EXPECT_TRUE(store->Get("a", false).empty())
      << "the newer value goes with the older entry";
  EXPECT_EQ(store->Get("b", false), Digits{3});
}

TEST_F(MemoryStoreTest, PendingSweepKeepsItsStoreAlive) {
  auto store = make(0, nanoseconds(0));
  store->Set("a", {1});
  // Drops the test's own reference while the sweep is still waiting; the reading counted below
  // shows that it ran all the same.
  store.reset();
  clock.Advance(nanoseconds(1));
  EXPECT_EQ(runSweeps(), 1);
}

// The engine's entry points, on a fresh store with a fake clock for each test.
class CaptchaTest : public MemoryStoreTest {
 protected:
  void SetUp() override {
    store = make(CollectNum, Expiration);
    // The engine and the test share this store, so a test can look at what NewLen stored or plant
    // digits for Verify.
    SetCustomStore(store);
  }
  void TearDown() override {
    // Replaces the global store before the fixture's clock and scheduler are destroyed; the old
    // one reads time through them and must not be used afterwards.
    SetCustomStore(NewMemoryStore(CollectNum, Expiration));
  }

  // Stores chosen digits under a random id without going through NewLen, so that the right answer
  // is known.
  std::string issue(const Digits& digits) {
    const std::string id = randomId();
    store->Set(id, digits);
    return id;
  }

  std::shared_ptr<Store> store;
};

TEST_F(CaptchaTest, NewLenStoresDigitsUnderAFreshId) {
  for (std::int64_t length : {1, 6, 10, 100}) {
    SCOPED_TRACE(length);
    const std::string id = NewLen(length);
    EXPECT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of(idChars), std::string::npos);
    // Looks without removing, so that Verify below still finds the challenge.
    const Digits digits = store->Get(id, false);
    ASSERT_EQ(digits.size(), static_cast<std::size_t>(length));
    for (std::uint8_t d : digits) EXPECT_LE(d, 9);
    EXPECT_TRUE(Verify(id, digits));
  }
}

TEST_F(CaptchaTest, NewLenZeroMakesAChallengeThatCannotBeAnswered) {
  const std::string id = NewLen(0);
  EXPECT_TRUE(store->Get(id, false).empty());
  // The empty answer equals the empty digits stored, and must be refused nevertheless.
  EXPECT_FALSE(Verify(id, {}));
  EXPECT_FALSE(VerifyString(id, "0"));
}

// Hands out fixed bytes for the first `good` reads, then fails.
class idThenFailure final : public os::RandomSource {
 public:
  explicit idThenFailure(std::size_t goodReads = 0) : good(goodReads) {}
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    // Recorded before the check, so a failing read is listed as well and the count includes the
    // current one: with good = 1 the first read succeeds and the second fails.
    reads.push_back(out.size());
    if (reads.size() > good) return base::Fail("getrandom: interrupted");
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint8_t>(i);
    return {};
  }
  std::size_t good;
  std::vector<std::size_t> reads;
};

// The id and the six digits come from one read of 32 bytes; when it fails,
// nothing is stored.
TEST_F(CaptchaTest, NewLenDrawsTheIdFirstAndStoresNothingWhenADrawFails) {
  idThenFailure source;
  try {
    NewLen(source, 6);
    ADD_FAILURE() << "no error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(
        e.what(),
        "captcha: error reading random source: getrandom: interrupted");
  }
  EXPECT_EQ(source.reads, (std::vector<std::size_t>{32}));
  EXPECT_TRUE(store->Get("ABCDEFGHIJKLMNOPQRST", false).empty());
}

TEST_F(CaptchaTest, NewLenTakesTheIdFromTheFirstBytes) {
  // Allows a single read; a second one would fail and make NewLen throw.
  idThenFailure source(1);
  const std::string id = NewLen(source, 6);
  // The source hands out 0, 1, 2 and so on, so bytes 0 to 19 pick the first twenty id characters,
  // A to T.
  EXPECT_EQ(id, "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(source.reads, (std::vector<std::size_t>{32}));
  // Bytes 25 to 30 are the digits.
  EXPECT_EQ(store->Get(id, false), (Digits{5, 6, 7, 8, 9, 0}));
}

TEST_F(CaptchaTest, NewLenRefusesANegativeLengthBeforeDrawing) {
  idThenFailure source;
  try {
    NewLen(source, -1);
    ADD_FAILURE() << "no error";
  } catch (const base::FatalError& e) {
    EXPECT_STREQ(e.what(), "captcha: bad length argument for NewLen");
  }
  // No read was made, so the length is checked before any random bytes are used up.
  EXPECT_TRUE(source.reads.empty());
}

TEST_F(CaptchaTest, VerifyStringReadsOneDigitPerByte) {
  const Digits six = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Digits stored;
    // A std::string and not a C string, as one case holds a NUL byte that would end the text
    // early.
    std::string answer;
    bool accepted;
    // A well-formed answer uses the challenge up, right or wrong. An empty one or one with a
    // character that is not accepted leaves it in place for another try.
    bool consumed;  // whether the right answer is refused afterwards
  } cases[] = {
      {"right", six, "123456", true, true},
      {"one digit wrong", six, "123457", false, true},
      {"too short", six, "12345", false, true},
      {"too long", six, "1234560", false, true},
      {"comma is a 0 in place", {1, 0, 2}, "1,2", true, true},
      {"comma is not skipped", {1, 2}, "1,2", false, true},
      {"blank is a 0 in place", {1, 0, 2}, "1 2", true, true},
      {"three, blank, three never match six", six, "123 456", false, true},
      {"three, blank, three match seven",
       {1, 2, 3, 0, 4, 5, 6},
       "123 456",
       true,
       true},
      {"only blanks and commas", {0, 0, 0}, " ,,", true, true},
      {"empty", six, "", false, false},
      {"letter", six, "12345a", false, false},
      {"minus", six, "-23456", false, false},
      {"tab", six, "123\t456", false, false},
      {"NUL byte", six, std::string("12345\0", 6), false, false},
      {"byte above 127", six, "12345\xff", false, false},
      {"full-width digit", six, "12345\xef\xbc\x96", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = issue(c.stored);
    EXPECT_EQ(VerifyString(id, c.answer), c.accepted);
    // Empty here means the challenge is gone, which holds only because every case stores at least
    // one digit.
    EXPECT_EQ(store->Get(id, true).empty(), c.consumed);
  }
}

TEST_F(CaptchaTest, ExpiredChallengeIsAcceptedUntilASweepRuns) {
  const std::string old = NewLen(6);
  const Digits digits = store->Get(old, false);
  // Past its lifetime by 1 ns, yet found below: lookups do not check the age, only a sweep removes
  // the entry.
  clock.Advance(Expiration + nanoseconds(1));
  std::string recent;
  for (int i = 0; i < 99; ++i)
    recent = NewLen(6);  // 100 insertions: no sweep yet
  EXPECT_EQ(runSweeps(), 0);
  EXPECT_EQ(store->Get(old, false), digits);

  NewLen(6);  // the 101st since start-up starts the first sweep
  EXPECT_EQ(runSweeps(), 1);
  EXPECT_FALSE(Verify(old, digits));
  EXPECT_FALSE(store->Get(recent, false).empty());
}

TEST(ErrNotFoundTest, SaysNotFound) {
  EXPECT_EQ(ErrNotFound.code, base::Code::NotFound);
  EXPECT_EQ(ErrNotFound.message, "captcha: id not found");
}

// Run by `ctest -L concurrency` in the ThreadSanitizer build.
class StoreConcurrencyTest : public CaptchaTest {};

TEST_F(StoreConcurrencyTest, InsertionsLookupsAndSweepsInterleave) {
  auto shared = make(10, minutes(30));
  constexpr int workers = 4;
  constexpr int perWorker = 500;
  std::atomic<int> running = workers;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    // w is copied because the loop changes it; the rest is captured by reference and outlives the
    // threads, which are joined below.
    threads.emplace_back([&, w] {
      for (int i = 0; i < perWorker; ++i) {
        const std::string id = std::to_string(w) + "/" + std::to_string(i);
        const Digits digits = {static_cast<std::uint8_t>(w),
                               static_cast<std::uint8_t>(i % 10)};
        shared->Set(id, digits);
        // Each insertion moves the shared time on by a minute, so entries pass their 30 minutes
        // while other workers are still storing.
        clock.Advance(minutes(1));
        const Digits seen = shared->Get(id, false);
        // A sweep on the main thread may remove the entry between the two calls, so empty is
        // allowed, but a mixed or foreign value is not.
        EXPECT_TRUE(seen.empty() || seen == digits);
        const Digits taken = shared->Get(id, true);
        EXPECT_TRUE(taken.empty() || taken == digits);
        // Asks again for an id this worker has already taken: at i = 7 that is number 3. The check
        // for empty comes first, as again[0] needs a digit.
        const Digits again =
            shared->Get(std::to_string(w) + "/" + std::to_string(i / 2), true);
        EXPECT_TRUE(again.empty() || again[0] == w);
      }
      running.fetch_sub(1);
    });
  }
  int sweeps = 0;
  while (running.load() > 0) sweeps += scheduler.RunDue();
  for (auto& t : threads) t.join();
  // Runs what the workers started after the loop's last pass; once they are joined, no further
  // sweep can be added.
  sweeps += scheduler.RunDue();
  EXPECT_GT(sweeps, 0);

  shared->Set("last", {1});
  clock.Advance(minutes(31));
  // Eleven insertions pass the limit of 10 whatever count the workers left behind. More than one
  // of them may start a sweep, hence "at least 1" below.
  for (int i = 0; i <= 10; ++i) shared->Set("trigger" + std::to_string(i), {1});
  EXPECT_GE(runSweeps(), 1);
  EXPECT_TRUE(shared->Get("last", false).empty());
}

}  // namespace
}  // namespace captchaengine
