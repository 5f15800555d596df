#include "platform/http/pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace http {
namespace {

// A thread waits this long for a new task before it ends.
constexpr auto idleLife = std::chrono::minutes(1);

struct poolState {
  std::mutex mutex;  // guards every field below
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  int threads = 0;
  int idle = 0;  // threads waiting for a task
};

poolState& state() {
  static poolState& s = *new poolState;
  return s;
}

void worker() {
  poolState& s = state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.tasks.empty()) {
      ++s.idle;
      const bool woken =
          s.work.wait_for(lock, idleLife, [&] { return !s.tasks.empty(); });
      --s.idle;
      if (!woken) break;
    }
    std::function<void()> task = std::move(s.tasks.front());
    s.tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --s.threads;
}

}  // namespace

bool blockingPool::Submit(std::function<void()> task) {
  poolState& s = state();
  std::lock_guard lock(s.mutex);
  s.tasks.push_back(std::move(task));
  // Each queued task needs a waiting thread of its own.
  if (static_cast<int>(s.tasks.size()) <= s.idle) {
    s.work.notify_one();
    return true;
  }
  try {
    std::thread(worker).detach();
    ++s.threads;
  } catch (const std::system_error&) {
    // Out of threads: a busy thread takes the task when it is done.
    if (s.threads > 0) return true;
    s.tasks.pop_back();
    return false;
  }
  return true;
}

int blockingPool::Threads() {
  poolState& s = state();
  std::lock_guard lock(s.mutex);
  return s.threads;
}

blockingPool& BlockingPool() {
  static blockingPool pool;
  return pool;
}

}  // namespace http
