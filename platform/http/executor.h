// A bounded executor for work that may block (a mail dialogue, a round trip
// to the store, a sound file written): a fixed most-threads figure and a
// queue of fixed length, with a refusal, never a wait, beyond them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/os/clock.h"

namespace http {

// The process-wide executor's bounds (see BlockingExecutor).
inline constexpr int BlockingThreads = 64;
inline constexpr std::size_t BlockingQueue = 1024;

struct ExecutorLimits {
  // Threads at most. REQUIRES: > 0.
  int MaxThreads = BlockingThreads;
  // Tasks waiting for a thread at most; a task submitted beyond it is
  // refused. 0: a task runs only when a thread is free for it at once.
  std::size_t MaxQueued = BlockingQueue;
  // A thread that waits this long for a task ends.
  os::Duration IdleLife = std::chrono::minutes(1);
  // Starts a detached thread running its argument; false when no thread
  // could be started (a task limit such as `ulimit -u`). Empty: std::thread.
  // Tests fail it on demand.
  std::function<bool(std::function<void()>)> StartThread;
};

// What became of a submitted task.
enum class Admission {
  Accepted,   // it runs on an executor thread, now or once one is free
  QueueFull,  // refused: MaxQueued tasks wait already
  NoThread,   // refused: no thread exists and none could be started
};

// Runs tasks on at most MaxThreads threads, started as tasks come and ended
// when idle; tasks that find every thread busy wait in one queue and run in
// the order submitted. Thread-safe. The executor must outlive its threads:
// the process-wide one is never destroyed, and a test's own one is destroyed
// only once every task it accepted has returned.
class Executor {
 public:
  explicit Executor(ExecutorLimits limits = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Hands `task` to a thread, or queues it. Never waits. On a refusal the
  // task is dropped unrun (its captures are destroyed before Submit
  // returns) and the caller answers for it, say with 503. A task that
  // throws ends the process: catch inside it.
  [[nodiscard]] Admission Submit(std::function<void()> task);

  // Figures for a metrics page; each is read whole, not all at one instant.
  int Threads() const;            // threads now, busy or idle
  std::size_t Queued() const;     // tasks waiting for a thread
  std::uint64_t Refused() const;  // tasks refused since the start

  struct state;

 private:
  Admission admit(std::function<void()>& task);

  std::shared_ptr<state> s;
};

// The executor the HTTP servers run blocking handlers on, and that other
// blocking work of the service shares: BlockingThreads threads, a queue of
// BlockingQueue tasks. Never destroyed.
Executor& BlockingExecutor();

}  // namespace http
