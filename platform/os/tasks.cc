#include "platform/os/tasks.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

namespace os {
namespace {

// One timer thread serves every delayed task: a pending task costs its queue
// entry and no processor time, however many there are.
class realScheduler final : public Scheduler {
 public:
  // The timer thread starts with the scheduler, at start-up, while threads
  // are to be had; After tries again should this first start fail.
  realScheduler() {
    std::lock_guard lock(mutex);
    start();
  }

  void Spawn(Task task) override {
    // std::thread takes the task only once the thread exists.
    auto shared = std::make_shared<Task>(std::move(task));
    try {
      std::thread([shared] { (*shared)(); }).detach();
    } catch (const std::system_error&) {
      // Out of threads (a task limit below the descriptor limit): the timer
      // thread runs it instead of the process ending.
      After(Duration::zero(), [shared] { (*shared)(); });
    }
  }

  void After(Duration delay, Task task) override {
    const TimePoint due = AddSaturated(RealClock().Now(), delay);
    std::lock_guard lock(mutex);
    const bool earliest = queue.empty() || due < queue.top().due;
    queue.push(entry{due, sequence++, std::move(task)});
    if (!started) {
      start();
      return;
    }
    if (earliest) wake.notify_one();
  }

 private:
  struct entry {
    TimePoint due;
    std::uint64_t order;  // keeps tasks with one due time in arrival order
    Task task;
    bool operator>(const entry& other) const {
      return due != other.due ? due > other.due : order > other.order;
    }
  };

  // A thread that cannot start (a task limit reached) is tried again by the
  // next After; the queue keeps the tasks meanwhile. REQUIRES: mutex held.
  void start() {
    try {
      std::thread([this] { run(); }).detach();
      started = true;
    } catch (const std::system_error&) {
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        wake.wait(lock);
        continue;
      }
      const TimePoint due = queue.top().due;
      if (RealClock().Now() < due) {
        wake.wait_until(lock, std::chrono::steady_clock::time_point(due));
        continue;
      }
      // priority_queue::top is const; the task is moved out before the pop.
      Task task = std::move(const_cast<entry&>(queue.top()).task);
      queue.pop();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mutex;  // guards every field below
  std::condition_variable wake;
  std::priority_queue<entry, std::vector<entry>, std::greater<>> queue;
  std::uint64_t sequence = 0;
  bool started = false;
};

}  // namespace

Scheduler& RealScheduler() {
  static auto* scheduler = new realScheduler;
  return *scheduler;
}

}  // namespace os
