// A monotonic clock behind an interface, so that expiry can be tested
// without sleeping.
#pragma once

#include <chrono>

namespace os {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current monotonic time. Thread-safe.
  virtual TimePoint Now() = 0;
};

// std::chrono::steady_clock. Never destroyed.
Clock& RealClock();

}  // namespace os
