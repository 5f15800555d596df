#include "platform/os/report_limit.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace os {

struct ReportLimit::window {
  window(std::string k, int n, Clock& c, Scheduler& s)
      : kind(std::move(k)), perSecond(n), clock(c), scheduler(s) {}

  const std::string kind;
  const int perSecond;
  Clock& clock;
  Scheduler& scheduler;

  std::mutex mutex;  // guards every field below
  bool open = false;
  TimePoint start{};
  int written = 0;
  std::int64_t leftOut = 0;
  bool flushDue = false;

  static constexpr Duration Length = std::chrono::seconds(1);

  // Writes the count of the closed window, under `mutex`, so that it comes
  // before any line of the next window.
  void tellLeftOut() {
    if (leftOut == 0) return;
    base::Report("%s: %d more like this in the last second\n", kind, leftOut);
    leftOut = 0;
  }
};

namespace {

using window = ReportLimit::window;

void scheduleFlush(const std::shared_ptr<window>& w, TimePoint now);

// The summary task of the window that began at `start`. A later window may
// have begun since (its first line wrote this one's count); then its own
// count, if any, waits for its own end.
void flush(const std::shared_ptr<window>& w, TimePoint start) {
  std::lock_guard lock(w->mutex);
  w->flushDue = false;
  const TimePoint now = w->clock.Now();
  if (w->start == start || now >= w->start + window::Length) {
    w->tellLeftOut();
    w->open = false;
    return;
  }
  if (w->leftOut > 0) scheduleFlush(w, now);
}

// REQUIRES: w->mutex held.
void scheduleFlush(const std::shared_ptr<window>& w, TimePoint now) {
  if (w->flushDue) return;
  w->flushDue = true;
  const TimePoint start = w->start;
  w->scheduler.After(start + window::Length - now,
                     [w, start] { flush(w, start); });
}

}  // namespace

ReportLimit::ReportLimit(std::string kind, int perSecond)
    : ReportLimit(std::move(kind), perSecond, RealClock(), RealScheduler()) {}

ReportLimit::ReportLimit(std::string kind, int perSecond, Clock& clock,
                         Scheduler& scheduler)
    : state(std::make_shared<window>(std::move(kind), perSecond, clock,
                                     scheduler)) {}

bool ReportLimit::Admit() {
  std::lock_guard lock(state->mutex);
  const TimePoint now = state->clock.Now();
  if (!state->open || now >= state->start + window::Length) {
    state->tellLeftOut();
    state->open = true;
    state->start = now;
    state->written = 0;
  }
  if (state->written < state->perSecond) {
    ++state->written;
    return true;
  }
  ++state->leftOut;
  scheduleFlush(state, now);
  return false;
}

}  // namespace os
