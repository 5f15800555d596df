#include "platform/os/clock.h"

namespace os {
namespace {

class steadyClock final : public Clock {
 public:
  TimePoint Now() override {
    return std::chrono::time_point_cast<Duration>(
        std::chrono::steady_clock::now());
  }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new steadyClock;
  return *clock;
}

}  // namespace os
