// The challenge endpoint: start-up of the process-wide challenge store, the
// handler of "/api/captcha/new", the picture files it writes and their
// removal once the challenge lifetime has passed.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "back/pkg/guard/defences.h"
#include "captchaengine/random.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"

namespace os {
class Scheduler;
}  // namespace os

namespace captcha {

// Creates the process-wide challenge store with the configured lifetime and
// the removal queue of the picture files, bounded by captcha_max_pending,
// then schedules the removal of the pictures an earlier process left in the
// image directory (see adoptPictures); a folder that cannot be listed is
// reported as "ERROR: cannot list captcha directory %q: %s\n" and the
// service goes on. Registers the figures of live challenges and pending
// removals in metrics::Default(). Called once by main after the
// configuration is loaded and before serving starts.
void Setup();

// Deletes the picture of every challenge still waiting for its removal, for
// the end of an orderly stop (the challenges die with the process and
// cannot be answered any more). Returns how many removals it took. Call it
// once the last request has been answered. With a shared challenge store
// (captcha_store other than "memory") the challenges outlive the process:
// nothing is removed and it returns 0. REQUIRES: Setup() has run.
std::size_t RemovePendingPictures();

// Issues a challenge for a "POST": 200 with its id, 405 for another method,
// 503 when the bound on pending challenges is reached (nothing is drawn or
// written), 500 when its picture cannot be written. Reads only the method,
// never the body. Thread-safe. REQUIRES: Setup() has run.
void HandleNew(http::ResponseWriter& w, const http::Request& r);

// The picture file of challenge `id`: the image directory joined with
// "<id>.png", normalised. The one rule for everyone who writes or deletes the
// file. Reads Conf, so call it only after the configuration is loaded.
std::string ImagePath(std::string_view id);

// Deletes ImagePath(id), and AudioPath(id) when captcha_audio is on. A file
// that is gone already (its lifetime passed, it was answered, or it was
// never spoken) is no failure and writes nothing; any other failure writes
// `format` with the path for its %q and the reason for its %s.
// Thread-safe.
void RemoveImage(os::FileSystem& files, std::string_view id,
                 std::string_view format);

// The folder's own pieces, declared here for its tests and benchmarks.

// Deletes picture files once their lifetime has passed. A pending removal is
// one small entry in a queue kept in due order (no thread, no task of its
// own); one task waits on the scheduler, due when the oldest entry is. When
// it runs, or when an add finds the oldest entry due, every entry that is
// due, however many, is handed to up to four deleting tasks started with
// Spawn, so that removals keep pace with issuing and no deletion runs on the
// shared timer thread. Optionally bounds the number of pending removals.
// Thread-safe. Never destroyed while its scheduler may still run its tasks.
class removalQueue {
 public:
  // `files`, `clock` and `scheduler` must outlive the queue; `clock` must be
  // the clock that `scheduler` counts its delays on. `maxPending` bounds
  // reserve() (0: no bound).
  removalQueue(os::FileSystem& files, os::Clock& clock,
               os::Scheduler& scheduler, os::Duration lifetime,
               std::size_t maxPending = 0);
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
  // when pending() plus the places taken has reached `maxPending`; the
  // refusals are then reported on the sink at most once a minute, as
  // "ERROR: captcha_max_pending reached (%d challenges waiting for removal):
  // %d new challenges refused since the last report\n".
  bool reserve();
  void release();
  // add(id) in a place taken by reserve(). REQUIRES: reserve() returned true
  // for it.
  void addReserved(std::string_view id);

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
  struct entry {
    os::TimePoint due;
    std::array<char, captchaengine::idLen> id;
    bool adopted = false;  // queued by addAt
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
  void addLocked(std::string_view id, os::TimePoint due, bool adopted);
  // REQUIRES: mutex held.
  std::size_t countLocked() const;
  // REQUIRES: mutex held.
  void reportRefusals();
  // Deletes the file of `id`; `message` is the format of a failure, with
  // the path and the reason.
  void remove(const std::array<char, captchaengine::idLen>& id,
              std::string_view message);

  os::FileSystem& files;
  os::Clock& clock;
  os::Scheduler& scheduler;
  const os::Duration lifetime;
  const std::size_t maxPending;

  std::mutex mutex;              // guards every field below
  std::condition_variable idle;  // signalled when `removing` drops to 0
  std::deque<entry> queue;       // not yet taken by a drain, in due order
  std::deque<std::array<char, captchaengine::idLen>>
      ready;                      // due, waiting for a worker
  std::size_t removing = 0;       // taken by workers, not yet deleted
  std::size_t reserved = 0;       // places taken by reserve()
  std::size_t adoptedQueued = 0;  // entries of `queue` made by addAt
  int workers = 0;                // deleting tasks started and not yet ended
  bool armed = false;             // a drain that will re-arm is scheduled
  os::TimePoint armedFor;         // when that drain is due
  std::uint64_t armings = 0;      // the generation of the latest arming
  std::optional<os::TimePoint> lastDrain;
  std::uint64_t refusals = 0;  // every refusal of reserve()
  std::uint64_t refusalsUnreported = 0;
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

// Whether `name` is "<challenge id>.png".
bool isPictureName(std::string_view name);

// Writes the picture of the challenge `id` (already in the challenge store)
// to ImagePath(id), created or truncated. Returns true when the whole
// picture was written; otherwise writes "ERROR: cannot write file %q: %s\n"
// or "ERROR: cannot write captcha into file %q: %s\n" and returns false. The
// file is closed before it returns. The first form uses os::RealFiles().
bool writeImage(std::string_view id);
bool writeImage(os::FileSystem& files, std::string_view id);

// HandleNew with its picture files written through `files` and their
// removal queued on `removals`; the answer holds the proof of work that
// `defences` ask for (HandleNew: guard::Configured()).
void handleNew(http::ResponseWriter& w, const http::Request& r,
               os::FileSystem& files, removalQueue& removals,
               const guard::Defences& defences = {});

}  // namespace captcha
