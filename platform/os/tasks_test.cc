/*
 * Checks how both schedulers treat delays. The real one is measured against the real clock and
 * takes at least 300 ms; the fake one moves only when the test advances its clock, so that test
 * does no waiting.
 */
#include "platform/os/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/fake.h"

namespace os {
namespace {

using std::chrono::milliseconds;

TEST(RealSchedulerTest, DelayedTasksRunInDueOrderOnOneThread) {
  std::mutex m;
  std::condition_variable done;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(m);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
      done.notify_all();
    };
  };
  const TimePoint start = RealClock().Now();
  // Queued as 300, 100, 200 and -5 ms, so the order 0, 1, 2, 3 comes from due times and not from
  // the order of the calls.
  RealScheduler().After(milliseconds(300), record(3));
  RealScheduler().After(milliseconds(100), record(1));
  RealScheduler().After(milliseconds(200), record(2));
  RealScheduler().After(milliseconds(-5), record(0));
  std::unique_lock lock(m);
  done.wait(lock, [&] { return order.size() == 4; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_GE(RealClock().Now() - start, milliseconds(300));
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
}

TEST(FakeSchedulerTest, RunsOnlyWhatIsDue) {
  FakeClock clock;
  FakeScheduler scheduler(clock);
  int ran = 0;
  scheduler.After(milliseconds(10), [&] { ran += 1; });
  scheduler.After(milliseconds(0), [&] { ran += 10; });
  EXPECT_EQ(scheduler.RunDue(), 1);
  EXPECT_EQ(ran, 10);
  clock.Advance(milliseconds(10));
  // A task due exactly now counts as due: at 10 ms the first task adds its 1 to the 10 already
  // there.
  EXPECT_EQ(scheduler.RunDue(), 1);
  EXPECT_EQ(ran, 11);
  EXPECT_EQ(scheduler.Pending(), 0u);
}

}  // namespace
}  // namespace os
