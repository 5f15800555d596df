#include "back/pkg/captcha/removal_queue.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "back/pkg/captcha/captcha.h"
#include "platform/base/diag.h"
#include "platform/os/tasks.h"

namespace captcha {
namespace {

// Files one worker takes from the due entries at a time.
constexpr std::size_t workBatch = 64;

// Due entries per deleting worker, and the most workers at once. Unlinks in
// one folder serialise on its lock, so a few workers suffice; measured with
// bench/flood/run.
constexpr std::size_t workerShare = 256;
constexpr int maxWorkers = 4;

// The least time between two drains.
constexpr os::Duration drainSpacing = std::chrono::milliseconds(10);

// The least time between two reports of refused challenges.
constexpr os::Duration refusalReportInterval = std::chrono::minutes(1);

// The longest delay handed to the scheduler. A later entry is reached by
// re-arming, so that the scheduler never adds a delay near the end of the
// clock's range to its own time.
constexpr os::Duration longestDelay = std::chrono::hours(24 * 365 * 100);

}  // namespace

removalQueue::removalQueue(os::FileSystem& fileSystem, os::Clock& time,
                           os::Scheduler& timers, os::Duration life,
                           std::size_t bound)
    : files(fileSystem),
      clock(time),
      scheduler(timers),
      lifetime(life),
      maxPending(bound) {}

void removalQueue::add(std::string_view id) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    // The due time is taken under the lock, so that entries of one lifetime
    // arrive in due order and go to the back.
    const os::TimePoint now = clock.Now();
    addLocked(id, os::AddSaturated(now, lifetime), false);
    start = takeDueInPassing(now);
  }
  startWorkers(start);
}

void removalQueue::addAt(std::string_view id, os::TimePoint due) {
  std::lock_guard lock(mutex);
  addLocked(id, due, true);
}

void removalQueue::addReserved(std::string_view id) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    assert(reserved > 0);
    --reserved;
    const os::TimePoint now = clock.Now();
    addLocked(id, os::AddSaturated(now, lifetime), false);
    start = takeDueInPassing(now);
  }
  startWorkers(start);
}

void removalQueue::addLocked(std::string_view id, os::TimePoint due,
                             bool adopted) {
  assert(id.size() == captchaengine::idLen);
  entry e;
  e.due = due;
  e.adopted = adopted;
  if (adopted) ++adoptedQueued;
  std::copy_n(id.begin(), std::min(id.size(), captchaengine::idLen),
              e.id.begin());
  // Almost always the back; only an entry due earlier than the last (an
  // adopted picture) is searched for its place.
  if (queue.empty() || queue.back().due <= due) {
    queue.push_back(e);
  } else {
    const auto at = std::upper_bound(
        queue.begin(), queue.end(), due,
        [](os::TimePoint t, const entry& other) { return t < other.due; });
    queue.insert(at, e);
  }
  // A new head due before the armed task: arm anew; the task armed before
  // still runs, but no longer re-arms.
  if (!armed || due < armedFor) arm();
}

bool removalQueue::reserve() {
  std::lock_guard lock(mutex);
  if (maxPending == 0 || countLocked() + reserved < maxPending) {
    ++reserved;
    return true;
  }
  ++refusals;
  ++refusalsUnreported;
  reportRefusals();
  return false;
}

void removalQueue::release() {
  std::lock_guard lock(mutex);
  assert(reserved > 0);
  --reserved;
}

void removalQueue::reportRefusals() {
  const os::TimePoint now = clock.Now();
  if (lastRefusalReport && now - *lastRefusalReport < refusalReportInterval)
    return;
  base::Report(
      "ERROR: captcha_max_pending reached (%d challenges waiting for "
      "removal): %d new challenges refused since the last report\n",
      countLocked(), refusalsUnreported);
  refusalsUnreported = 0;
  lastRefusalReport = now;
}

std::size_t removalQueue::pending() {
  std::lock_guard lock(mutex);
  return countLocked();
}

std::size_t removalQueue::live() {
  std::lock_guard lock(mutex);
  return queue.size() - adoptedQueued;
}

std::uint64_t removalQueue::refused() {
  std::lock_guard lock(mutex);
  return refusals;
}

std::size_t removalQueue::countLocked() const {
  return queue.size() + ready.size() + removing;
}

void removalQueue::arm() {
  const os::TimePoint now = clock.Now();
  // Not sooner than drainSpacing after the last drain: under a steady flow
  // the head is due all the time, and a drain per entry would start a
  // worker per entry.
  const os::TimePoint earliest =
      lastDrain ? std::max(now, os::AddSaturated(*lastDrain, drainSpacing))
                : now;
  armedFor = std::max(queue.front().due, earliest);
  const std::uint64_t generation = ++armings;
  scheduler.After(std::min(armedFor - now, longestDelay),
                  [this, generation] { drain(generation); });
  armed = true;
}

void removalQueue::drain(std::uint64_t generation) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    start = takeDue(clock.Now());
    if (generation == armings) {  // else a newer task is armed
      armed = false;
      if (!queue.empty()) arm();
    }
  }
  startWorkers(start);
}

int removalQueue::takeDueInPassing(os::TimePoint now) {
  if (queue.empty() || queue.front().due > now) return 0;
  if (lastDrain && now - *lastDrain < drainSpacing) return 0;
  return takeDue(now);
}

int removalQueue::takeDue(os::TimePoint now) {
  lastDrain = now;
  while (!queue.empty() && queue.front().due <= now) {
    ready.push_back(queue.front().id);
    if (queue.front().adopted) --adoptedQueued;
    queue.pop_front();
  }
  // One worker for every workerShare entries waiting, up to maxWorkers.
  int start = 0;
  while (workers < maxWorkers &&
         ready.size() > static_cast<std::size_t>(workers) * workerShare) {
    ++workers;
    ++start;
  }
  return start;
}

void removalQueue::startWorkers(int count) {
  for (int i = 0; i < count; ++i) scheduler.Spawn([this] { work(); });
}

void removalQueue::work() {
  for (;;) {
    std::array<std::array<char, captchaengine::idLen>, workBatch> batch;
    std::size_t taken = 0;
    {
      std::lock_guard lock(mutex);
      if (ready.empty()) {
        --workers;
        return;
      }
      for (; taken < workBatch && !ready.empty(); ++taken) {
        batch[taken] = ready.front();
        ready.pop_front();
      }
      removing += taken;
    }
    for (std::size_t i = 0; i < taken; ++i) {
      remove(batch[i],
             "ERROR: cannot remove captcha image after expiration %q: %s");
    }
    std::lock_guard lock(mutex);
    removing -= taken;
    if (removing == 0) idle.notify_all();
  }
}

std::size_t removalQueue::removeAll() {
  std::deque<entry> queued;
  std::deque<std::array<char, captchaengine::idLen>> due;
  {
    std::lock_guard lock(mutex);
    queued.swap(queue);
    due.swap(ready);
    adoptedQueued = 0;
  }
  for (const auto& id : due)
    remove(id, "ERROR: cannot remove captcha image %q: %s\n");
  for (const entry& e : queued)
    remove(e.id, "ERROR: cannot remove captcha image %q: %s\n");
  std::unique_lock lock(mutex);
  idle.wait(lock, [this] { return removing == 0; });
  return queued.size() + due.size();
}

void removalQueue::remove(const std::array<char, captchaengine::idLen>& id,
                          std::string_view message) {
  RemoveImage(files, std::string_view(id.data(), id.size()), message);
}

bool isPictureName(std::string_view name) {
  constexpr std::string_view suffix = ".png";
  const std::size_t idLen = captchaengine::idLen;
  return name.size() == idLen + suffix.size() && name.ends_with(suffix) &&
         name.substr(0, idLen).find_first_not_of(captchaengine::idChars) ==
             std::string_view::npos;
}

std::size_t adoptPictures(removalQueue& removals, os::Clock& clock,
                          const std::vector<os::FileEntry>& listing,
                          std::chrono::system_clock::time_point wallNow,
                          os::Duration lifetime) {
  std::vector<std::pair<os::TimePoint, std::string_view>> found;
  const os::TimePoint now = clock.Now();
  for (const os::FileEntry& f : listing) {
    if (!isPictureName(f.Name)) continue;
    const os::Duration age = std::max(
        os::Duration::zero(),
        std::chrono::duration_cast<os::Duration>(wallNow - f.Modified));
    // lifetime > age >= 0 leaves a positive rest that cannot overflow.
    const os::TimePoint due =
        lifetime <= age ? now : os::AddSaturated(now, lifetime - age);
    found.emplace_back(
        due, std::string_view(f.Name).substr(0, captchaengine::idLen));
  }
  // In due order, so that each one goes to the back of the queue.
  std::sort(found.begin(), found.end());
  for (const auto& [due, id] : found) removals.addAt(id, due);
  return found.size();
}

}  // namespace captcha
