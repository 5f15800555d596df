// The rules every challenge store keeps, run against each implementation:
// the in-memory store and the Redis store on a real redis-server.
#include <atomic>
#include <barrier>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "captchaengine/captcha.h"
#include "captchaengine/redis_store.h"
#include "captchaengine/siprng.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/os/fake.h"
#include "platform/redis/redis.h"
#include "platform/redis/test_server.h"

namespace captchaengine {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// The most digits a challenge of these tests has.
constexpr std::size_t longest = 100;

// The ways the two stores may differ, and how to make one.
struct Kind {
  // Becomes part of each test's name through kindName, so it may hold only letters, digits and
  // underscores, as gtest requires, and must differ between kinds.
  const char* name;
  // It also marks the memory store: make, age and the loop sizes branch on it, so a further kind
  // with true here would be given a memory store on the fake clock.
  bool replacesAnId;  // Set on a stored id replaces its digits
};

const Kind kinds[] = {
    {"memory", true},
    {"redis", false},
};

// Collects what is reported instead of writing it to standard error.
class reports {
 public:
  // The sink captures `this`, so the object must stay where it was built until its destructor puts
  // the earlier sink back. Each text arrives as a view and is copied into lines.
  reports() {
    previous = base::SetSink([this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(text);
    });
  }
  ~reports() { base::SetSink(previous); }
  // Returns a copy made under the lock, so the caller can walk it while more reports come in.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }

 private:
  base::Sink previous;
  std::mutex mutex;  // guards lines
  std::vector<std::string> lines;
};

// With no first backoff, a test that stops and restarts the server can use the pool again at once,
// and each attempt in between meets the refused connection itself.
std::unique_ptr<redis::Pool> poolAt(int port, os::Clock& clock) {
  redis::Address a{"127.0.0.1", port, "", 0};
  redis::PoolOptions options;
  options.FirstBackoff = os::Duration::zero();
  return std::make_unique<redis::Pool>(
      redis::NewConnector(a, milliseconds(1000), RedisMaxReplyBytes),
      "redis " + redis::Where(a), options, clock);
}

class StoreContractTest : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override { store = make(minutes(10)); }
  // The custom store is shared by the whole process. A memory store made here refers to the
  // fixture's clock and scheduler, so it must be replaced before those members are destroyed.
  void TearDown() override {
    SetCustomStore(NewMemoryStore(CollectNum, Expiration));
  }

  // The memory store runs on the fake clock and scheduler. A redis-server is started on the first
  // call for the Redis kind only, and later calls in the same test reuse it.
  std::shared_ptr<Store> make(os::Duration expiration) {
    if (GetParam().replacesAnId)
      return NewMemoryStore(CollectNum, expiration, clock, scheduler);
    if (!server) server = std::make_unique<redis::TestServer>();
    return NewRedisStore(poolAt(server->Port(), os::RealClock()),
                         "test:", expiration, longest);
  }

  // Makes the challenge under `id` of `store` (made with `lifetime`) look
  // stored `d` ago: the fake clock moves for the memory store; a Redis key
  // gets the time it would have left.
  void age(std::string_view id, os::Duration lifetime, os::Duration d) {
    // Advancing the clock ages every entry of the memory store, whereas the Redis branch below
    // changes the one key of `id`.
    if (GetParam().replacesAnId) return clock.Advance(d);
    const std::string key = "test:" + std::string(id);
    // For a lifetime of ten minutes and an age of 3 s this is 600'000 - 3'000 = 597'000 ms.
    // `lifetime` must be the one the store was made with, and `d` must be shorter, since Redis
    // deletes a key given zero or less to live.
    const std::string left = std::to_string(
        std::chrono::duration_cast<milliseconds>(lifetime - d).count());
    const std::string_view args[] = {"PEXPIRE", key, left};
    auto direct = poolAt(server->Port(), os::RealClock());
    // Redis answers 0, not an error, for a key that does not exist, so the id must have been
    // stored before.
    ASSERT_TRUE(direct->Command(args));
  }

  // The order of these members matters: the scheduler is built on the clock, and the store,
  // declared last, is released first, while the clock and scheduler it refers to still exist.
  os::FakeClock clock;
  os::FakeScheduler scheduler{clock};
  std::unique_ptr<redis::TestServer> server;
  std::shared_ptr<Store> store;
};

// Names the instances by store; without it gtest would number them 0 and 1.
std::string kindName(const testing::TestParamInfo<Kind>& kind) {
  return kind.param.name;
}

INSTANTIATE_TEST_SUITE_P(BothStores, StoreContractTest,
                         testing::ValuesIn(kinds), kindName);

// The plain and Try forms are mixed on purpose, since both must act on the same entries: "a" is
// written by Set and taken by TryGet, "b" is written by TrySet and read by Get.
TEST_P(StoreContractTest, GetWithoutClearRepeatsGetWithClearRemovesOnlyThatId) {
  store->Set("a", {1, 2, 3});
  ASSERT_TRUE(store->TrySet("b", {4, 5, 6}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(store->Get("a", false), (Digits{1, 2, 3}));

  EXPECT_EQ(*store->TryGet("a", true), (Digits{1, 2, 3}));
  EXPECT_TRUE(store->Get("a", false).empty());
  EXPECT_TRUE(store->TryGet("a", true)->empty());
  EXPECT_EQ(store->Get("b", false), (Digits{4, 5, 6}));
  EXPECT_TRUE(store->Get("never set", false).empty());
  EXPECT_TRUE(store->Get("never set", true).empty());
}

TEST_P(StoreContractTest, KeepsIdsAndDigitsOfEveryLengthAndByte) {
  // The id with a NUL inside needs its length, 9, spelled out; built from the literal alone it
  // would end after "nul".
  const std::string ids[] = {
      "",
      std::string(1, 'x'),
      "pAm9CxTnl1vMxCNnHxxM",
      std::string(23, 'y'),
      std::string(200, 'z'),
      std::string("nul\0in id", 9),
      "\xff\r\n *?[]",
  };
  // 100 equals `longest`, the limit the Redis store is made with, so the largest length allowed is
  // covered too.
  const std::size_t digitLengths[] = {1, 6, 8, 100};
  for (const std::string& id : ids) {
    for (std::size_t length : digitLengths) {
      SCOPED_TRACE(testing::Message() << id.size() << " " << length);
      Digits digits(length);
      // Steps of 7 modulo 10 give 0, 7, 4, 1, 8, 5, 2, 9, 6, 3 and then repeat, so ten places show
      // every digit. The first is 0, which puts a zero byte at the front of the value.
      for (std::size_t i = 0; i < length; ++i)
        digits[i] = static_cast<std::uint8_t>((i * 7) % 10);
      ASSERT_TRUE(store->TrySet(id, digits));
      EXPECT_EQ(store->Get(id, false), digits);
      // The removal also makes room for the next length, because the Redis store refuses to set an
      // id that is still present.
      EXPECT_EQ(store->Get(id, true), digits);
      EXPECT_TRUE(store->Get(id, false).empty());
    }
  }
}

TEST_P(StoreContractTest, EmptyDigitsLookLikeNoChallenge) {
  ASSERT_TRUE(store->TrySet("a", {}));
  EXPECT_TRUE(store->Get("a", false).empty());
  SetCustomStore(store);
  // The stored and the given digits are both empty here, so a bare comparison would find them
  // equal and accept.
  EXPECT_FALSE(Verify("a", {}));
  EXPECT_FALSE(VerifyString("a", "0"));
}

TEST_P(StoreContractTest, ASecondSetOfOneIdReplacesOnlyInMemory) {
  ASSERT_TRUE(store->TrySet("a", {1}));
  const auto second = store->TrySet("a", {2});
  // The Redis store must report the refusal and keep the first digits: after {1} and a refused
  // {2}, the Get below still yields {1}.
  EXPECT_EQ(second.has_value(), GetParam().replacesAnId);
  EXPECT_EQ(store->Get("a", true),
            GetParam().replacesAnId ? Digits{2} : Digits{1});
  ASSERT_TRUE(store->TrySet("a", {3})) << "a removed id can be set again";
  EXPECT_EQ(store->Get("a", false), Digits{3});
}

// Random insertions, lookups and removals against std::map: no store may
// lose or invent an entry. The memory store gets thousands of ids and many
// more steps, so that its table grows and closes the gaps of removals.
TEST_P(StoreContractTest, AgreesWithAPlainMapUnderChurn) {
  const bool memory = GetParam().replacesAnId;
  const int idCount = memory ? 3000 : 300;
  const int steps = memory ? 40'000 : 3000;
  std::map<std::string, Digits> model;
  siprng rng;
  // A fixed seed repeats the same steps in each run, so a failure can be reproduced.
  rng.Seed({7, 7, 7});
  // Nothing in the loop advances the fake clock, so sweeps of the memory store find no entry past
  // its lifetime and the model needs no notion of expiry.
  for (int step = 0; step < steps; ++step) {
    // Few enough ids that removals often hit present ones.
    const std::string id = "id" + std::to_string(rng.Intn(idCount));
    const auto it = model.find(id);
    const Digits expected = it == model.end() ? Digits{} : it->second;
    // On average half the steps insert, a quarter remove and a quarter only look.
    switch (rng.Intn(4)) {
      case 0:
      case 1: {
        const Digits digits = {static_cast<std::uint8_t>(rng.Intn(10)),
                               static_cast<std::uint8_t>(step % 10)};
        // The Redis store turns down an id that is present, and then the model must stay as it was
        // too.
        const bool takes = it == model.end() || GetParam().replacesAnId;
        ASSERT_EQ(store->TrySet(id, digits).has_value(), takes) << id;
        if (takes) model[id] = digits;
        break;
      }
      case 2:
        ASSERT_EQ(store->Get(id, true), expected) << id;
        if (it != model.end()) model.erase(it);
        break;
      default:
        ASSERT_EQ(store->Get(id, false), expected) << id;
    }
  }
  // The last pass asks for every id, which also finds losses among ids the random steps did not
  // touch again.
  for (int i = 0; i < idCount; ++i) {
    const std::string id = "id" + std::to_string(i);
    const auto it = model.find(id);
    ASSERT_EQ(store->Get(id, false), it == model.end() ? Digits{} : it->second)
        << id;
  }
}

// The age is what a minimum time before an answer is judged by, so it must
// hold across processes: the Redis store takes it from the server.
TEST_P(StoreContractTest, FindTellsHowLongAgoAChallengeWasStored) {
  ASSERT_TRUE(store->TrySet("a", {1, 2, 3}));
  ASSERT_TRUE(store->TrySet("b", {4}));
  age("a", minutes(10), std::chrono::seconds(3));

  auto kept = store->Find("a", false);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->digits, (Digits{1, 2, 3}));
  // The time left on the Redis key can only have shrunk since it was set to 597'000 ms, so the age
  // cannot come out below 3 s.
  EXPECT_GE(kept->age, std::chrono::seconds(3));
  // Real time passes on the Redis server while the test runs.
  EXPECT_LT(kept->age, std::chrono::seconds(4));

  auto taken = store->Find("a", true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->digits, (Digits{1, 2, 3}));
  EXPECT_GE(taken->age, std::chrono::seconds(3));
  EXPECT_TRUE(store->Find("a", false)->digits.empty()) << "cleared";
  EXPECT_EQ(store->Find("a", true)->age, os::Duration::zero());
  EXPECT_EQ(store->Find("b", false)->digits, Digits{4}) << "another id kept";
  EXPECT_TRUE(store->Find("never set", true)->digits.empty());
}

TEST_P(StoreContractTest, VerifyUsesTheChallengeUpRightOrWrong) {
  SetCustomStore(store);
  struct Case {
    const char* name;
    const char* answer;
    bool asValues;  // Verify with the digits' values, else VerifyString
    bool accepted;
    // Whether the check removes the challenge. In these rows any non-empty answer made of digits
    // does, right or wrong and whatever its length; an empty answer or one with a letter leaves it
    // for another try.
    bool consumed;
  } cases[] = {
      {"right", "4207", false, true, true},
      {"wrong", "4208", false, false, true},
      {"too long", "42070", false, false, true},
      {"empty", "", false, false, false},
      {"letter", "42o7", false, false, false},
      {"right values", "4207", true, true, true},
      {"wrong values", "4208", true, false, true},
      {"right values, other length", "42070", true, false, true},
      {"no values", "", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = TryNewLen(4);
    ASSERT_TRUE(id);
    // TryNewLen has already stored random digits under the new id. They are removed first because
    // the Redis store would refuse the known digits set next.
    store->Get(*id, true);
    ASSERT_TRUE(store->TrySet(*id, {4, 2, 0, 7}));
    Digits values;
    // Turns "4207" into {4, 2, 0, 7}. For "42o7" the result is no digit sequence, but that row
    // goes through VerifyString and does not use it.
    for (const char* p = c.answer; *p != '\0'; ++p)
      values.push_back(static_cast<std::uint8_t>(*p - '0'));
    EXPECT_EQ(c.asValues ? Verify(*id, values) : VerifyString(*id, c.answer),
              c.accepted);
    // A right answer serves as the probe: it is accepted only if the check above left the
    // challenge in place. It then uses the challenge up itself, so the next line must fail in
    // every row.
    EXPECT_EQ(VerifyString(*id, "4207"), !c.consumed);
    EXPECT_FALSE(VerifyString(*id, "4207")) << "a second right answer";
  }
  EXPECT_FALSE(Verify("never issued", {4, 2}));
  EXPECT_FALSE(VerifyString("never issued", "42"));
}

// Run by `ctest -L concurrency` in the ThreadSanitizer build, with the
// store tests of store_test.cc.
using StoreContractConcurrencyTest = StoreContractTest;
// TEST_P files a test under the suite name written in it, and the alias is such a name of its own,
// so it needs its own instantiation for these tests to run on the stores.
INSTANTIATE_TEST_SUITE_P(BothStores, StoreContractConcurrencyTest,
                         testing::ValuesIn(kinds), kindName);

TEST_P(StoreContractConcurrencyTest, ExactlyOneOfManySimultaneousChecksWins) {
  SetCustomStore(store);
  constexpr int threads = 16;
  const int rounds = GetParam().replacesAnId ? 200 : 50;
  std::vector<std::string> ids;
  // All challenges are stored before the threads start; from then on `ids` is only read and needs
  // no lock.
  for (int r = 0; r < rounds; ++r) {
    ids.push_back("round" + std::to_string(r));
    ASSERT_TRUE(store->TrySet(ids.back(), {1, 2, 3, 4, 5, 6}));
  }
  // Sized once up front, since atomics cannot be moved as a growing vector would require.
  std::vector<std::atomic<int>> wins(static_cast<std::size_t>(rounds));
  std::barrier start(threads);
  std::vector<std::thread> checkers;
  for (int t = 0; t < threads; ++t) {
    checkers.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Releases all 16 threads together in each round, so that they compete for the same id.
        // Every thread must arrive once per round; one that left the loop early would block the
        // others for good.
        start.arrive_and_wait();
        // Half the threads send the text form, half the values.
        const std::string& id = ids[static_cast<std::size_t>(r)];
        const bool ok = t % 2 == 0 ? VerifyString(id, "123456")
                                   : Verify(id, {1, 2, 3, 4, 5, 6});
        if (ok) wins[static_cast<std::size_t>(r)].fetch_add(1);
      }
    });
  }
  for (auto& c : checkers) c.join();
  // Zero wins would mean that a right answer got lost, two or more that one challenge was accepted
  // repeatedly.
  for (int r = 0; r < rounds; ++r)
    EXPECT_EQ(wins[static_cast<std::size_t>(r)].load(), 1) << "round " << r;
}

// What only the Redis store does: expiry kept by the server, failures of a
// server that is away.
class RedisStoreTest : public testing::Test {
 protected:
  void TearDown() override {
    SetCustomStore(NewMemoryStore(CollectNum, Expiration));
  }
  std::shared_ptr<Store> make(os::Duration expiration) {
    return NewRedisStore(poolAt(server.Port(), os::RealClock()),
                         "test:", expiration, longest);
  }
  // Talks to the server past the store, to inspect or plant keys. A gtest ASSERT cannot be used in
  // a function that returns a value, so a failure is recorded and an empty reply returned.
  redis::Reply command(std::initializer_list<std::string_view> args) {
    auto reply = direct->Command(std::span(args.begin(), args.size()));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : redis::Reply{};
  }

  redis::TestServer server;
  std::unique_ptr<redis::Pool> direct = poolAt(server.Port(), os::RealClock());
};

TEST_F(RedisStoreTest, KeysCarryTheLifetimeInWholeMillisecondsRoundedUp) {
  struct Case {
    const char* name;
    // Part of a millisecond counts as a whole one: 1.5 ms becomes 2 and 1 ns becomes 1. Zero and
    // negative lifetimes also become 1, since Redis takes no expiry below that. The longest,
    // 9'223'372'036'854.775807 ms, ends in 855, and must get there without overflowing on the way.
    os::Duration expiration;
    std::int64_t most;   // PTTL right after the insertion, at most
    std::int64_t least;  // and at least, allowing for the time passed
  } cases[] = {
      {"ten minutes", minutes(10), 600'000, 590'000},
      {"1.5 ms", std::chrono::microseconds(1500), 2, -2},
      {"1 ns", std::chrono::nanoseconds(1), 1, -2},
      {"zero", os::Duration::zero(), 1, -2},
      {"negative", -minutes(5), 1, -2},
      {"longest", os::Duration::max(), 9'223'372'036'855, 9'223'372'036'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make(c.expiration);
    ASSERT_TRUE(s->TrySet("k", {1, 2}));
    const std::int64_t ttl = command({"PTTL", "test:k"}).Integer;
    EXPECT_LE(ttl, c.most);
    EXPECT_GE(ttl, c.least);  // -2: already gone
    // The next row uses the same key, and its TrySet would be refused while this one lives.
    command({"DEL", "test:k"});
  }
}

TEST_F(RedisStoreTest, KeysHoldTheDigitsUnderThePrefix) {
  auto s = NewRedisStore(poolAt(server.Port(), os::RealClock()),
                         std::string(RedisKeyPrefix), minutes(1), longest);
  ASSERT_TRUE(s->TrySet("abc", {0, 9, 5}));
  // Each digit is stored as one byte of its value, not as text. The key is spelled out instead of
  // built from RedisKeyPrefix, so a change of that constant fails here.
  EXPECT_EQ(command({"GET", "contactd:captcha:abc"}).Text,
            std::string("\x00\x09\x05", 3));
}

TEST_F(RedisStoreTest, AServerAwayFailsEveryStepAndServiceResumes) {
  auto s = make(minutes(10));
  // Besides storing a challenge, this leaves the pool with an open connection that the stop below
  // breaks.
  ASSERT_TRUE(s->TrySet("old", {1, 2}));
  SetCustomStore(s);
  const std::string where = "redis 127.0.0.1:" + std::to_string(server.Port());
  const std::string refused = where + ": connect: connection refused";
  server.Stop();
  {
    reports seen;
    const auto set = s->TrySet("new", {3});
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().message, refused)
        << "the idle connection was dropped, the new one refused";
    const auto get = s->TryGet("old", false);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message, refused);
    EXPECT_TRUE(seen.Lines().empty()) << "the Try forms only return errors";

    EXPECT_TRUE(s->Get("old", false).empty());
    s->Set("new", {3});
    EXPECT_FALSE(VerifyString("old", "12"));
    const auto tried = TryNewLen(6);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().message, refused);
    // Get, Set and VerifyString have no way to return the error, so each reports one line, in the
    // order called. TryNewLen returns its error and adds none.
    EXPECT_EQ(seen.Lines(),
              (std::vector<std::string>{
                  "ERROR: captcha store: " + refused + "\n",
                  "ERROR: captcha store: " + refused + "\n",
                  "ERROR: cannot check captcha: " + refused + "\n",
              }));
  }
  // `s` keeps its pool across the restart, so what follows works only if the server comes back on
  // the same port and the pool connects anew.
  server.Start();
  ASSERT_TRUE(server.Running());
  // Nothing was kept: the server runs without persistence.
  EXPECT_FALSE(VerifyString("old", "12"));
  const auto id = TryNewLen(6);
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(s->Get(*id, false).size(), 6u);
  SetCustomStore(NewMemoryStore(CollectNum, Expiration));
}

// Whatever else holds a key of the store is no challenge and cannot harm
// the process: it is found as nothing, with a line that does not show it.
TEST_F(RedisStoreTest, AValueNotOfTheFormWrittenIsNoChallenge) {
  // Hides the fixture's make to lower the limit to 6 digits, so that seven bytes of valid digits
  // are turned down for their length alone.
  const auto make = [&] {
    return NewRedisStore(poolAt(server.Port(), os::RealClock()),
                         "test:", minutes(10), 6);
  };
  struct Case {
    const char* name;
    std::string value;
    const char* line;  // empty: no line, the value is only taken as none
  } cases[] = {
      {"letters", "abc", "value of \"test:k\" is no challenge (3 bytes)"},
      {"byte 10", std::string(1, '\x0a'),
       "value of \"test:k\" is no challenge (1 bytes)"},
      {"byte 11", "\x01\x0b", "value of \"test:k\" is no challenge (2 bytes)"},
      {"0xFF bytes", std::string(6, '\xff'),
       "value of \"test:k\" is no challenge (6 bytes)"},
      {"too long", std::string(7, '\x01'),
       "value of \"test:k\" is no challenge (7 bytes)"},
      {"20 MB", std::string(20 << 20, '\x01'),
       "GET: reply longer than 4096 bytes"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain SET overwrites the value of the row before, so no key needs deleting between rows.
    ASSERT_EQ(command({"SET", "test:k", c.value}).Text, "OK");
    auto s = make();  // with a limit on lines of its own
    SetCustomStore(s);
    reports seen;
    EXPECT_TRUE(s->Get("k", false).empty());
    const auto found = s->Find("k", false);
    // Find may either fail, as for the 20 MB value whose reply passes the limit of 4096 bytes, or
    // succeed with no digits; both count as no challenge.
    EXPECT_TRUE(!found || found->digits.empty());
    EXPECT_FALSE(VerifyString("k", "111111"));
    const auto lines = seen.Lines();
    if (*c.line == '\0') {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    // The byte \x01 is part of the values "byte 11", "too long" and "20 MB", so for those rows
    // this shows that the line does not repeat the value.
    EXPECT_EQ(lines[0].find("\x01"), std::string::npos);
  }
  auto s = make();
  ASSERT_TRUE(s->TrySet("six", {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s->Get("six", false), (Digits{1, 2, 3, 4, 5, 6}))
      << "the longest value written is still read";
  // GET on a list makes Redis answer with an error instead of a value, and Get must turn that into
  // empty digits.
  command({"RPUSH", "test:list", "x"});
  EXPECT_TRUE(s->Get("list", false).empty()) << "a key of another type";
}

TEST_F(RedisStoreTest, StartUpRefusesWhatTheServerRefuses) {
  redis::TestServer locked({"--requirepass", "right-one"});
  const std::string at = "127.0.0.1:" + std::to_string(locked.Port());
  struct Case {
    const char* name;
    std::string url;
    // "%d" stands for the port, which is known only once the server runs, and is filled in before
    // comparing.
    const char* error;  // empty: made
  } cases[] = {
      {"right password", "redis://:right-one@" + at + "/1", ""},
      {"wrong password", "redis://:wrong-one@" + at,
       "redis 127.0.0.1:%d: AUTH: password refused (WRONGPASS)"},
      {"no password", "redis://" + at,
       "redis 127.0.0.1:%d: PING: NOAUTH Authentication required."},
      {"no such database", "redis://:right-one@" + at + "/16",
       "redis 127.0.0.1:%d: SELECT: ERR DB index is out of range"},
      {"not a URL", "redis://:right-one@" + at + "/x",
       "should be redis://[:password@]host[:port][/db] (db should be a number "
       "0-2147483647)"},
      {"nobody listening", "redis://:right-one@127.0.0.1:1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = NewRedisStore(c.url, minutes(1), longest);
    // The row with nobody listening belongs here: a server that cannot be reached does not prevent
    // making the store, while one that answers with a refusal does.
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << s.error().message;
      continue;
    }
    ASSERT_FALSE(s);
    std::string expected = c.error;
    if (const auto port = expected.find("%d"); port != std::string::npos)
      expected.replace(port, 2, std::to_string(locked.Port()));
    EXPECT_EQ(s.error().message, expected);
    // Both passwords end in "-one", so this one search shows that neither appears in the message.
    EXPECT_EQ(s.error().message.find("-one"), std::string::npos);
  }
}

}  // namespace
}  // namespace captchaengine
