// The timed removal of a challenge's files once its lifetime has passed, the
// bound on pending challenges, and the adoption of the pictures an earlier
// process left behind.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "captchaengine/random.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"

namespace os {
class Scheduler;
}  // namespace os

namespace captcha {

// The block size the byte bound counts in: a file takes its size rounded up
// to whole blocks of this many bytes (the page size tmpfs allocates in, the
// block size of most file systems).
inline constexpr std::uint64_t DiskBlock = 4096;

// Deletes picture files once their lifetime has passed. A pending removal is
// one small entry in a queue kept in due order (no thread, no task of its
// own); one task waits on the scheduler, due when the oldest entry is. When
// it runs, or when an add finds the oldest entry due, every entry that is
// due, however many, is handed to up to four deleting tasks started with
// Spawn, so that removals keep pace with issuing and no deletion runs on the
// shared timer thread. A deleting task that finds nothing left waits up to
// `linger` for more before it ends, so that under a steady flow one worker
// lives on instead of a thread per drain. Optionally bounds the number of
// pending removals and the bytes their files take on disk. Thread-safe.
// Never destroyed while its scheduler may still run its tasks.
class removalQueue {
 public:
  // `files`, `clock` and `scheduler` must outlive the queue; `clock` must be
  // the clock that `scheduler` counts its delays on. `maxPending` and
  // `maxBytes` bound reserve() (0: no bound). `linger` is real time, read
  // on the steady clock (0: a worker ends as soon as it is idle).
  removalQueue(os::FileSystem& files, os::Clock& clock,
               os::Scheduler& scheduler, os::Duration lifetime,
               std::size_t maxPending = 0, std::uint64_t maxBytes = 0,
               os::Duration linger = os::Duration::zero());
  removalQueue(const removalQueue&) = delete;
  removalQueue& operator=(const removalQueue&) = delete;

  // Deletes ImagePath(id) no earlier than the lifetime from now (as soon as
  // possible for a lifetime of zero or less). A file that is already gone is
  // no failure; any other failure writes "ERROR: cannot remove captcha image
  // after expiration %q: %s", without a line break. With captcha_audio on,
  // AudioPath(id) goes the same way. Does not look at the
  // bound. REQUIRES: id.size() == captchaengine::idLen.
  void add(std::string_view id);

  // As add, for a removal due at `due` on the queue's clock (at once when
  // that has passed). REQUIRES: id.size() == captchaengine::idLen.
  void addAt(std::string_view id, os::TimePoint due);

  // Takes one place below the bound for a removal that addReserved() will
  // queue, or gives it back with release(). Returns false, taking nothing,
  // when pending() plus the places taken has reached `maxPending`, or when
  // bytes() has reached `maxBytes`; the refusals are then reported on the
  // sink at most once a minute, as "ERROR: captcha_max_pending reached (%d
  // challenges waiting for removal): %d new challenges refused since the
  // last report\n" or "ERROR: captcha_max_bytes reached (%d bytes of files
  // waiting for removal): %d new challenges refused since the last
  // report\n".
  bool reserve();
  void release();
  // add(id) in a place taken by reserve(), for a picture of `bytes` bytes.
  // REQUIRES: reserve() returned true for it.
  void addReserved(std::string_view id, std::uint64_t bytes = 0);

  // Whether the files of pending challenges take less than `maxBytes`, so
  // that one more file (a sound) may be written; a refusal is counted and
  // reported as reserve()'s are.
  bool roomForBytes();
  // Counts `bytes` more on disk for challenge `id` (its sound, written
  // again or for the first time: the last charge for an id replaces the one
  // before), given back when its removal is done. Call it only while the
  // challenge is pending (its picture still there), or the charge stays.
  // REQUIRES: id.size() == captchaengine::idLen.
  void chargeSound(std::string_view id, std::uint64_t bytes);

  // The space on disk that the files of pending removals take, as counted:
  // each file's size rounded up to whole blocks of DiskBlock bytes.
  std::uint64_t bytes();

  // Deletes at once, on the calling thread, the file of every removal still
  // queued, reporting failures as "ERROR: cannot remove captcha image %q:
  // %s\n", then waits for the deletions that workers have under way. Returns
  // the number of removals it took from the queue. For the end of the process:
  // call it once no request can add another.
  std::size_t removeAll();

  // The number of removals not yet done.
  std::size_t pending();

  // The removals queued by add and addReserved whose due time has not yet
  // come: the challenges of this process still within their lifetime
  // (answered ones included), without the pictures addAt adopted.
  std::size_t live();

  // The refusals of reserve() so far.
  std::uint64_t refused();

 private:
  using idText = std::array<char, captchaengine::idLen>;
  struct entry {
    os::TimePoint due;
    idText id;
    std::uint16_t blocks = 0;  // its picture's, DiskBlock bytes each
    bool adopted = false;      // queued by addAt
  };
  struct dueEntry {
    idText id;
    std::uint16_t blocks;
  };
  struct idHash {
    std::size_t operator()(const idText& id) const;
  };

  // The scheduled task: takes what is due and, unless a newer task was
  // armed since its own arming `generation`, re-arms for the next entry.
  void drain(std::uint64_t generation);
  // Moves every entry due at `now` to `ready` and returns how many workers
  // to start for them. REQUIRES: mutex held.
  int takeDue(os::TimePoint now);
  // takeDue for an add: when the head is due and the last drain is at least
  // drainSpacing ago, so that under a flood issuing itself keeps removal
  // going even while the shared timer thread is busy with other tasks (the
  // store's sweeps). REQUIRES: mutex held.
  int takeDueInPassing(os::TimePoint now);
  // Spawns `count` deleting tasks. REQUIRES: mutex not held.
  void startWorkers(int count);
  // A deleting task: removes ready entries, a batch at a time, until none
  // is left.
  void work();
  // Schedules drain() for the head's due time, or a little later when the
  // last drain was very recent. REQUIRES: mutex held, queue not empty.
  void arm();
  // Queues an entry in due order and arms when needed. REQUIRES: mutex held.
  void addLocked(std::string_view id, os::TimePoint due, bool adopted,
                 std::uint64_t bytes);
  // REQUIRES: mutex held.
  std::size_t countLocked() const;
  // Counts one refusal and reports it when its interval has passed.
  // REQUIRES: mutex held.
  void refuse(bool forBytes);
  // Gives back what `e`'s files were counted for. REQUIRES: mutex held.
  void discharge(const dueEntry& e);
  // Deletes the file of `id`; `message` is the format of a failure, with
  // the path and the reason.
  void remove(const idText& id, std::string_view message);

  os::FileSystem& files;
  os::Clock& clock;
  os::Scheduler& scheduler;
  const os::Duration lifetime;
  const std::size_t maxPending;
  const std::uint64_t maxBytes;
  const os::Duration linger;

  std::mutex mutex;              // guards every field below
  std::condition_variable idle;  // signalled when `removing` drops to 0
  std::condition_variable wake;  // signalled when `ready` gets entries
  std::deque<entry> queue;       // not yet taken by a drain, in due order
  std::deque<dueEntry> ready;    // due, waiting for a worker
  std::unordered_map<idText, std::uint32_t, idHash>
      soundBlocks;                  // of pending challenges with a sound
  std::uint64_t blocksCounted = 0;  // every pending file's blocks
  std::size_t removing = 0;         // taken by workers, not yet deleted
  std::size_t reserved = 0;         // places taken by reserve()
  std::size_t adoptedQueued = 0;    // entries of `queue` made by addAt
  int workers = 0;                  // deleting tasks started and not yet ended
  int lingering = 0;                // of those, waiting for more work
  bool armed = false;               // a drain that will re-arm is scheduled
  os::TimePoint armedFor;           // when that drain is due
  std::uint64_t armings = 0;        // the generation of the latest arming
  std::optional<os::TimePoint> lastDrain;
  std::uint64_t refusals = 0;  // every refusal of reserve()
  std::uint64_t refusalsUnreported = 0;
  bool lastRefusalForBytes = false;  // which bound the unreported ones met
  std::optional<os::TimePoint> lastRefusalReport;
};

// Schedules, through `removals`, the removal of every picture an earlier
// process left in `dir`: each regular file whose name is a challenge id (20
// letters or digits) followed by ".png" is removed at its modification time
// plus `lifetime` (at once when that has passed; a modification time in the
// future counts as now). No other file is touched. `wallNow` is the
// wall-clock time that goes with `clock`'s now, `clock` the queue's.
// Returns the number of removals scheduled.
std::size_t adoptPictures(removalQueue& removals, os::Clock& clock,
                          const std::vector<os::FileEntry>& listing,
                          std::chrono::system_clock::time_point wallNow,
                          os::Duration lifetime);

// Removes, through RemoveImage, the files of every challenge whose picture
// is in `listing` (a regular file named "<id>.png", as isPictureName says)
// and which `live` does not know: the leftovers of an earlier process whose
// challenges died with it. A picture of a live challenge (one issued by this
// process since the listing was taken) stays. Returns how many challenges'
// files it removed.
std::size_t RemoveLeftovers(os::FileSystem& files,
                            const std::vector<os::FileEntry>& listing,
                            const std::function<bool(std::string_view)>& live);

// Whether `name` is "<challenge id>.png".
bool isPictureName(std::string_view name);

}  // namespace captcha
