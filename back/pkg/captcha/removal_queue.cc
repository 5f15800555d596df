#include "back/pkg/captcha/removal_queue.h"

#include <algorithm>
#include <cassert>
#include <limits>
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
// bench/load/pictures/run.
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

// Whole blocks for `bytes`, held at what the counters can take.
std::uint64_t blocksFor(std::uint64_t bytes) {
  return bytes / DiskBlock + (bytes % DiskBlock != 0 ? 1 : 0);
}

}  // namespace

removalQueue::removalQueue(os::FileSystem& fileSystem, os::Clock& time,
                           os::Scheduler& timers, os::Duration life,
                           std::size_t bound, std::uint64_t byteBound,
                           os::Duration idleWait)
    : files(fileSystem),
      clock(time),
      scheduler(timers),
      lifetime(life),
      maxPending(bound),
      maxBytes(byteBound),
      linger(idleWait) {}

std::size_t removalQueue::idHash::operator()(const idText& id) const {
  return std::hash<std::string_view>{}(std::string_view(id.data(), id.size()));
}

void removalQueue::add(std::string_view id) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    // The due time is taken under the lock, so that entries of one lifetime
    // arrive in due order and go to the back.
    const os::TimePoint now = clock.Now();
    addLocked(id, os::AddSaturated(now, lifetime), false, 0);
    start = takeDueInPassing(now);
  }
  startWorkers(start);
}

void removalQueue::addAt(std::string_view id, os::TimePoint due) {
  std::lock_guard lock(mutex);
  addLocked(id, due, true, 0);
}

void removalQueue::addReserved(std::string_view id, std::uint64_t bytes) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    assert(reserved > 0);
    --reserved;
    const os::TimePoint now = clock.Now();
    addLocked(id, os::AddSaturated(now, lifetime), false, bytes);
    start = takeDueInPassing(now);
  }
  startWorkers(start);
}

void removalQueue::addLocked(std::string_view id, os::TimePoint due,
                             bool adopted, std::uint64_t bytes) {
  assert(id.size() == captchaengine::idLen);
  entry e;
  e.due = due;
  e.adopted = adopted;
  // A picture is a few kilobytes; one beyond 256 MiB counts as that much.
  e.blocks = static_cast<std::uint16_t>(std::min<std::uint64_t>(
      blocksFor(bytes), std::numeric_limits<std::uint16_t>::max()));
  blocksCounted += e.blocks;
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
  if (maxPending != 0 && countLocked() + reserved >= maxPending) {
    refuse(false);
    return false;
  }
  if (maxBytes != 0 && blocksCounted * DiskBlock >= maxBytes) {
    refuse(true);
    return false;
  }
  ++reserved;
  return true;
}

bool removalQueue::roomForBytes() {
  std::lock_guard lock(mutex);
  if (maxBytes == 0 || blocksCounted * DiskBlock < maxBytes) return true;
  refuse(true);
  return false;
}

void removalQueue::chargeSound(std::string_view id, std::uint64_t bytes) {
  assert(id.size() == captchaengine::idLen);
  idText key;
  std::copy_n(id.begin(), key.size(), key.begin());
  const auto blocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      blocksFor(bytes), std::numeric_limits<std::uint32_t>::max()));
  std::lock_guard lock(mutex);
  std::uint32_t& counted = soundBlocks[key];
  blocksCounted = blocksCounted - counted + blocks;
  counted = blocks;
}

std::uint64_t removalQueue::bytes() {
  std::lock_guard lock(mutex);
  return blocksCounted * DiskBlock;
}

void removalQueue::discharge(const dueEntry& e) {
  blocksCounted -= e.blocks;
  if (soundBlocks.empty()) return;
  if (const auto it = soundBlocks.find(e.id); it != soundBlocks.end()) {
    blocksCounted -= it->second;
    soundBlocks.erase(it);
  }
}

void removalQueue::release() {
  std::lock_guard lock(mutex);
  assert(reserved > 0);
  --reserved;
}

void removalQueue::refuse(bool forBytes) {
  ++refusals;
  ++refusalsUnreported;
  lastRefusalForBytes = forBytes;
  const os::TimePoint now = clock.Now();
  if (lastRefusalReport && now - *lastRefusalReport < refusalReportInterval)
    return;
  if (forBytes) {
    base::Report(
        "ERROR: captcha_max_bytes reached (%d bytes of files waiting for "
        "removal): %d new challenges refused since the last report\n",
        blocksCounted * DiskBlock, refusalsUnreported);
  } else {
    base::Report(
        "ERROR: captcha_max_pending reached (%d challenges waiting for "
        "removal): %d new challenges refused since the last report\n",
        countLocked(), refusalsUnreported);
  }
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
    ready.push_back({queue.front().id, queue.front().blocks});
    if (queue.front().adopted) --adoptedQueued;
    queue.pop_front();
  }
  // A lingering worker takes them first; the count of workers below still
  // includes it.
  if (lingering > 0 && !ready.empty()) wake.notify_all();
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
    std::array<dueEntry, workBatch> batch;
    std::size_t taken = 0;
    {
      std::unique_lock lock(mutex);
      if (ready.empty() && linger > os::Duration::zero()) {
        ++lingering;
        wake.wait_for(lock, linger, [this] { return !ready.empty(); });
        --lingering;
      }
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
      remove(batch[i].id,
             "ERROR: cannot remove captcha image after expiration %q: %s");
    }
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < taken; ++i) discharge(batch[i]);
    removing -= taken;
    if (removing == 0) idle.notify_all();
  }
}

std::size_t removalQueue::removeAll() {
  std::deque<entry> queued;
  std::deque<dueEntry> due;
  {
    std::lock_guard lock(mutex);
    queued.swap(queue);
    due.swap(ready);
    adoptedQueued = 0;
  }
  for (const dueEntry& e : due)
    remove(e.id, "ERROR: cannot remove captcha image %q: %s\n");
  for (const entry& e : queued)
    remove(e.id, "ERROR: cannot remove captcha image %q: %s\n");
  std::unique_lock lock(mutex);
  for (const dueEntry& e : due) discharge(e);
  for (const entry& e : queued) discharge({e.id, e.blocks});
  idle.wait(lock, [this] { return removing == 0; });
  return queued.size() + due.size();
}

void removalQueue::remove(const idText& id, std::string_view message) {
  RemoveImage(files, std::string_view(id.data(), id.size()), message);
}

bool isPictureName(std::string_view name) {
  constexpr std::string_view suffix = ".png";
  const std::size_t idLen = captchaengine::idLen;
  return name.size() == idLen + suffix.size() && name.ends_with(suffix) &&
         name.substr(0, idLen).find_first_not_of(captchaengine::idChars) ==
             std::string_view::npos;
}

std::size_t RemoveLeftovers(os::FileSystem& files,
                            const std::vector<os::FileEntry>& listing,
                            const std::function<bool(std::string_view)>& live) {
  std::size_t removed = 0;
  for (const os::FileEntry& f : listing) {
    if (!isPictureName(f.Name)) continue;
    const std::string_view id =
        std::string_view(f.Name).substr(0, captchaengine::idLen);
    if (live(id)) continue;
    RemoveImage(files, id, "ERROR: cannot remove captcha image %q: %s\n");
    ++removed;
  }
  return removed;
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
