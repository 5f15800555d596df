// Lines for failures that can repeat many times a second (a full disk, a
// store that is down, descriptors running out): the first few of one kind in
// each second are written as they come, the others are counted and told in
// one summary line once that second is over.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/diag.h"
#include "platform/os/clock.h"
#include "platform/os/tasks.h"

namespace os {

class ReportLimit {
 public:
  // Lines of one kind: at most `perSecond` of them in any second that starts
  // with a written line; each left-out line is counted, and one line
  // "<kind>: <n> more like this in the last second\n" is written when that
  // second ends (by a task on `scheduler`, or by the next line to come,
  // whichever is first). The first form uses RealClock() and RealScheduler().
  // The clock and scheduler must outlive every task this object schedules;
  // the object itself may be destroyed at any time. Thread-safe.
  explicit ReportLimit(std::string kind, int perSecond = 5);
  ReportLimit(std::string kind, int perSecond, Clock& clock,
              Scheduler& scheduler);

  // base::Report(format, args...) when this second's share is not used up;
  // otherwise the line is only counted.
  template <typename... Args>
  void Report(std::string_view format, const Args&... args) {
    if (Admit()) base::Report(format, args...);
  }

  // Whether one more line may be written now; counts it as written or as left
  // out. For lines built elsewhere: `if (limit.Admit()) base::ReportText(t)`.
  bool Admit();

  // The state shared with the summary task; defined in the .cc.
  struct window;

 private:
  std::shared_ptr<window> state;
};

}  // namespace os
