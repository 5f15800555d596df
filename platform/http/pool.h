// Internal to this folder: the threads that run handlers which may block, so
// that the event loops never wait for them.
#pragma once

#include <functional>

namespace http {

// A pool that starts a thread whenever a task arrives and every thread is
// busy, so any number of blocking tasks run at once; a thread idle for a
// minute ends. Thread-safe.
class blockingPool {
 public:
  // Runs `task` on a pool thread. Returns false, without running it, only
  // when no thread could be started and none exists to run it later.
  bool Submit(std::function<void()> task);

  // Threads currently in the pool.
  int Threads();
};

// The process-wide pool, shared by every Server. Never destroyed: its
// threads are detached and may still run at exit.
blockingPool& BlockingPool();

}  // namespace http
