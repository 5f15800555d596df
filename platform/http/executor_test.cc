/*
 * Blocks tasks on a gate so that the executor's admission rules can be checked without depending
 * on timing. A test submits held tasks, waits until they occupy their threads, checks what further
 * submissions are answered, then opens the gate and reads the order in which the tasks ran. Held
 * tasks point to the gate in the test's frame, so a test has to open it and await its accepted
 * tasks before returning.
 */
#include "platform/http/executor.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace http {
namespace {

// Tasks that hold their thread until the test opens the gate, and the order
// in which tasks ran.
class gate {
 public:
  std::function<void()> Held(int id) {
    return [this, id] {
      std::unique_lock lock(mutex);
      // Counts arrivals and is never lowered, so AwaitHeld(n) means that n tasks have started, not
      // that n are blocked now.
      ++waiting;
      changed.notify_all();
      // A task that starts after Open finds the predicate true and passes at once, which lets
      // queued tasks drain.
      changed.wait(lock, [this] { return open; });
      ran.push_back(id);
      changed.notify_all();
    };
  }
  void AwaitHeld(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::vector<int> AwaitRan(std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ran.size() >= n; });
    return ran;
  }

 private:
  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  int waiting = 0;
  bool open = false;
  std::vector<int> ran;
};

ExecutorLimits bounds(int threads, std::size_t queued) {
  ExecutorLimits limits;
  limits.MaxThreads = threads;
  limits.MaxQueued = queued;
  return limits;
}

TEST(ExecutorTest, BusyThreadsQueueTasksUpToTheBound) {
  struct Case {
    int threads;
    std::size_t queued;
  } cases[] = {{1, 3}, {3, 2}, {2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.threads << " threads, queue " << c.queued);
    gate g;
    Executor executor(bounds(c.threads, c.queued));
    int id = 0;
    for (int i = 0; i < c.threads; ++i)
      ASSERT_EQ(executor.Submit(g.Held(++id)), Admission::Accepted);
    // A task leaves the queue only when a worker takes it. Without this wait, in the case {1, 3},
    // the first task could still fill one of the three places and the last queued task would be
    // refused.
    g.AwaitHeld(c.threads);
    for (std::size_t i = 0; i < c.queued; ++i)
      ASSERT_EQ(executor.Submit(g.Held(++id)), Admission::Accepted);
    EXPECT_EQ(executor.Threads(), c.threads);
    EXPECT_EQ(executor.Queued(), c.queued);

    bool refusedRan = false;
    EXPECT_EQ(executor.Submit([&] { refusedRan = true; }),
              Admission::QueueFull);
    EXPECT_EQ(executor.Refused(), 1u);

    g.Open();
    std::vector<int> ran = g.AwaitRan(static_cast<std::size_t>(id));
    EXPECT_FALSE(refusedRan);
    // Only an upper bound holds here, since a thread that stays idle for IdleLife ends.
    EXPECT_LE(executor.Threads(), c.threads);
    // One thread takes the queued tasks in the order submitted.
    if (c.threads == 1) {
      EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    }
    // At least `id` entries, no duplicates and a largest value of `id` together show that each
    // accepted task ran exactly once.
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran.back(), id);
    EXPECT_EQ(std::adjacent_find(ran.begin(), ran.end()), ran.end());
  }
}

TEST(ExecutorTest, ThreadThatCannotStartRefusesOnlyWhenNoneExists) {
  gate g;
  bool threadsAllowed = true;
  ExecutorLimits limits = bounds(4, 8);
  // Submit calls this on the test's own thread, so the flag needs no lock.
  limits.StartThread = [&](std::function<void()> run) {
    if (!threadsAllowed) return false;
    std::thread(std::move(run)).detach();
    return true;
  };
  Executor executor(std::move(limits));
  threadsAllowed = false;
  EXPECT_EQ(executor.Submit(g.Held(1)), Admission::NoThread);
  EXPECT_EQ(executor.Threads(), 0);

  threadsAllowed = true;
  ASSERT_EQ(executor.Submit(g.Held(2)), Admission::Accepted);
  g.AwaitHeld(1);
  // One thread of the four allowed exists, so the next Submit tries to start another, fails, and
  // falls back to the queue.
  threadsAllowed = false;
  // The one thread there is takes it once free.
  EXPECT_EQ(executor.Submit(g.Held(3)), Admission::Accepted);
  g.Open();
  EXPECT_EQ(g.AwaitRan(2), (std::vector<int>{2, 3}));
  EXPECT_EQ(executor.Refused(), 1u);
}

}  // namespace
}  // namespace http
