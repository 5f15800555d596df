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

std::string DelayText(Duration d) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(d).count();
  if (ms > 0 && ms % 3'600'000 == 0)
    return std::to_string(ms / 3'600'000) + "h";
  if (ms > 0 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + "m";
  // A delay cut short by the give-up time shows in whole seconds, rounded
  // up.
  if (ms >= 1000) return std::to_string((ms + 999) / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace os
