// A monotonic clock behind an interface, so that expiry can be tested
// without sleeping.
#pragma once

#include <chrono>
#include <string>

namespace os {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// `t` + `d` for d >= 0, held at the end of the clock's range instead of
// wrapping; `t` itself for d <= 0.
inline TimePoint AddSaturated(TimePoint t, Duration d) {
  if (d <= Duration::zero()) return t;
  return d < TimePoint::max() - t ? t + d : TimePoint::max();
}

class Clock {
 public:
  virtual ~Clock() = default;
  // The current monotonic time. Thread-safe.
  virtual TimePoint Now() = 0;
};

// std::chrono::steady_clock. Never destroyed.
Clock& RealClock();

// "1h", "2m", "3s" or "250ms": a delay for the messages, in its largest whole
// unit; from a second on, a delay of no whole minutes shows in seconds,
// rounded up.
std::string DelayText(Duration d);

}  // namespace os
