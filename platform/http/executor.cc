#include "platform/http/executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace http {

struct Executor::state {
  ExecutorLimits limits;
  mutable std::mutex mutex;  // guards every field below but `refused`
  std::condition_variable work;
  std::deque<std::function<void()>> tasks;
  int threads = 0;
  int idle = 0;  // threads waiting for a task
  std::atomic<std::uint64_t> refused{0};
};

namespace {

using statePtr = std::shared_ptr<Executor::state>;

void worker(const statePtr& s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->tasks.empty()) {
      ++s->idle;
      const bool woken = s->work.wait_for(lock, s->limits.IdleLife,
                                          [&] { return !s->tasks.empty(); });
      --s->idle;
      if (!woken) break;
    }
    std::function<void()> task = std::move(s->tasks.front());
    s->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
  --s->threads;
}

bool startDetached(std::function<void()> run) {
  try {
    std::thread(std::move(run)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Executor::Executor(ExecutorLimits limits) : s(std::make_shared<state>()) {
  s->limits = std::move(limits);
  if (!s->limits.StartThread) s->limits.StartThread = startDetached;
}

Executor::~Executor() = default;

Admission Executor::Submit(std::function<void()> task) {
  try {
    return admit(task);
  } catch (const std::bad_alloc&) {
    // No memory for the queue's entry or a thread's start: as good as no
    // thread.
    s->refused.fetch_add(1, std::memory_order_relaxed);
    task = nullptr;
    return Admission::NoThread;
  }
}

Admission Executor::admit(std::function<void()>& task) {
  std::unique_lock lock(s->mutex);
  // A thread waiting for work takes it.
  if (static_cast<int>(s->tasks.size()) < s->idle) {
    s->tasks.push_back(std::move(task));
    s->work.notify_one();
    return Admission::Accepted;
  }
  if (s->threads < s->limits.MaxThreads &&
      s->limits.StartThread([s = s] { worker(s); })) {
    ++s->threads;
    s->tasks.push_back(std::move(task));
    return Admission::Accepted;
  }
  // Every thread is busy (or none more can be started): the task waits for
  // one, when there is one and the queue has room.
  const bool noThread = s->threads == 0;
  if (noThread || s->tasks.size() >= s->limits.MaxQueued) {
    s->refused.fetch_add(1, std::memory_order_relaxed);
    lock.unlock();
    task = nullptr;
    return noThread ? Admission::NoThread : Admission::QueueFull;
  }
  s->tasks.push_back(std::move(task));
  return Admission::Accepted;
}

int Executor::Threads() const {
  std::lock_guard lock(s->mutex);
  return s->threads;
}

std::size_t Executor::Queued() const {
  std::lock_guard lock(s->mutex);
  return s->tasks.size();
}

std::uint64_t Executor::Refused() const {
  return s->refused.load(std::memory_order_relaxed);
}

Executor& BlockingExecutor() {
  static Executor& executor = *new Executor;
  return executor;
}

}  // namespace http
