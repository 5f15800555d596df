// The challenge endpoint: start-up of the process-wide challenge store, the
// handler of "/api/captcha/new", the picture files it writes and their
// removal once the challenge lifetime has passed.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "captchaengine/random.h"
#include "platform/http/http.h"
#include "platform/os/clock.h"

namespace os {
class FileSystem;
class Scheduler;
}  // namespace os

namespace captcha {

// Creates the process-wide challenge store with the configured lifetime and
// the removal queue of the picture files. Called once by main after the
// configuration is loaded and before serving starts.
void Setup();

// Issues a challenge for a "POST": 200 with its id, 405 for another method,
// 500 when its picture cannot be written. Reads only the method, never the
// body. Thread-safe. REQUIRES: Setup() has run.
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
// one small entry in a queue (no thread, no task of its own); one task at a
// time waits on the scheduler, due when the oldest entry is. Since every
// entry gets the same lifetime, the queue is in due order by construction.
// Thread-safe. Never destroyed while its scheduler may still run its task.
class removalQueue {
 public:
  // `files`, `clock` and `scheduler` must outlive the queue; `clock` must be
  // the clock that `scheduler` counts its delays on.
  removalQueue(os::FileSystem& files, os::Clock& clock,
               os::Scheduler& scheduler, os::Duration lifetime);
  removalQueue(const removalQueue&) = delete;
  removalQueue& operator=(const removalQueue&) = delete;

  // Deletes ImagePath(id) no earlier than the lifetime from now (as soon as
  // possible for a lifetime of zero or less). A file that is already gone is
  // no failure; any other failure writes "ERROR: cannot remove captcha image
  // after expiration %q: %s", without a line break. REQUIRES: id.size() ==
  // captchaengine::idLen.
  void add(std::string_view id);

  // The number of removals not yet done.
  std::size_t pending();

 private:
  struct entry {
    os::TimePoint due;
    std::array<char, captchaengine::idLen> id;
  };

  // The scheduled task: removes every due file (a bounded batch at a time,
  // so that other tasks on the timer thread are not held up) and re-arms
  // for the next entry.
  void drain();
  // Schedules drain() for the head's due time. REQUIRES: mutex held, queue
  // not empty.
  void arm();
  void remove(const std::array<char, captchaengine::idLen>& id);

  os::FileSystem& files;
  os::Clock& clock;
  os::Scheduler& scheduler;
  const os::Duration lifetime;

  std::mutex mutex;  // guards every field below
  std::deque<entry> queue;
  bool armed = false;  // drain() is scheduled or running
};

// Writes the picture of the challenge `id` (already in the challenge store)
// to ImagePath(id), created or truncated. Returns true when the whole
// picture was written; otherwise writes "ERROR: cannot write file %q: %s\n"
// or "ERROR: cannot write captcha into file %q: %s\n" and returns false. The
// file is closed before it returns. The first form uses os::RealFiles().
bool writeImage(std::string_view id);
bool writeImage(os::FileSystem& files, std::string_view id);

// HandleNew with its picture files written through `files` and their
// removal queued on `removals`.
void handleNew(http::ResponseWriter& w, const http::Request& r,
               os::FileSystem& files, removalQueue& removals);

}  // namespace captcha
