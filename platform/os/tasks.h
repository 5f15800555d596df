// Background work: tasks started now and tasks run after a delay. Nothing is
// tracked, cancelled or waited for.
#pragma once

#include <functional>

#include "platform/os/clock.h"

namespace os {

using Task = std::function<void()>;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `task` on a new detached thread. Thread-safe.
  virtual void Spawn(Task task) = 0;
  // Runs `task` no earlier than `delay` from now; a delay of zero or less
  // runs it as soon as possible. The real scheduler runs every delayed task
  // on one shared timer thread, in order of due time, so a task must be short
  // (delete a file, not send a mail). Thread-safe.
  virtual void After(Duration delay, Task task) = 0;
};

// Detached threads for Spawn, one timer thread with a queue for After.
// Never destroyed.
Scheduler& RealScheduler();

}  // namespace os
