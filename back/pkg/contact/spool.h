// The mail spool: every accepted form kept as one file in a directory until
// the mail server has taken its mail, with retries in the background. Private
// to back/pkg/contact: used by contact.cc and the tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "back/pkg/contact/form.h"
#include "platform/base/result.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/report_limit.h"

namespace contact {

// One kept form: what its mail needs besides the settings of the day.
struct entry {
  request Form;           // Name, Email, Phone, Company and Message are kept
  std::string MessageId;  // empty: the mail has none
  std::int64_t Accepted = 0;  // when the form was accepted, in Unix seconds
  // The form's text part encrypted to the receiver (mail::Sealed); when set,
  // Form is empty and the file holds nothing of the form in the clear.
  std::string Sealed = "";
};

// The file's bytes: a first line "contact-form 1", then "accepted <seconds>",
// then each text as "<key> <length>" on a line of its own, the text's bytes
// and a line break, for message-id, name, email, phone, company and message
// in this order. Any byte may stand in a text. An entry with Sealed set is
// written as "contact-form 2", the same lines followed by "sealed <length>"
// and its text.
std::string encodeEntry(const entry& e);
// The entry of `bytes` as encodeEntry writes them; fails for anything else
// (a foreign or cut-off file).
base::Result<entry> decodeEntry(std::string_view bytes);

// When the retries come: FirstRetry after the first failed attempt, doubling
// after each further one up to LongestRetry; the last attempt is made when
// GiveUp has passed since the form was accepted, and when it fails too the
// file goes to failed/.
struct spoolTiming {
  os::Duration FirstRetry = std::chrono::minutes(1);
  os::Duration LongestRetry = std::chrono::hours(1);
  os::Duration GiveUp = std::chrono::hours(72);
};

// What spool::Open would refuse in `directory`, found without changing
// anything: the directory cannot be listed, or its failed/ is there and not
// a folder. A missing failed/ is fine (Open makes it). The texts are Open's.
base::Result<void> checkSpoolDirectory(const std::string& directory);

// The most bytes the file of a kept form may hold. Keep refuses an entry
// that would be larger, so a larger file is none of ours and is moved to
// failed/ unread: the form's fields are at most about 11 kB, and the
// message-id line holds the site name.
inline constexpr std::size_t MaxEntryBytes = 64 * 1024;

// How many retries run at once: after an outage the kept forms go out on
// this many connections, in order of acceptance, at the mail server's pace.
inline constexpr int RetryWorkers = 4;

// Delivers the mail of one entry. Calls `taken` (at most once) as soon as
// the mail server has taken the mail, before the connection is closed, so
// that the kept file goes at the earliest moment; the error says why the
// mail was not taken.
using entrySender = std::function<base::Result<void>(
    const entry&, const std::function<void()>& taken)>;

// A directory of kept forms. Files are "<name>.mail", written under
// ".<name>.tmp" first; given-up ones move to "failed/". Delivery is at least
// once: a file is removed only after the mail server took its mail. One
// process per directory. Retries run on at most RetryWorkers tasks at a time
// (started on the scheduler when retries are due, ended when none is), the
// earliest accepted form first; the timers and the queue hold one entry per
// kept file at most. Thread-safe; never destroyed while tasks it scheduled
// may run (the service's spool lives until exit).
class spool {
 public:
  // `wallSeconds` gives the current Unix time in seconds; `clock` and
  // `tasks` time and run the retries; every file operation goes through
  // `files`.
  spool(std::string directory, spoolTiming timing, entrySender send,
        os::Clock& clock, std::function<std::int64_t()> wallSeconds,
        os::Scheduler& tasks, os::FileSystem& files = os::RealFiles());

  // Checks that the directory can be read and creates failed/ in it when
  // missing. Fails with a text naming the path.
  base::Result<void> Open();

  // Writes `e` as a new file: a temporary name, fsync, rename without
  // replacing, fsync of the directory, so that the file is whole and lasting
  // once this returns. Returns the file's path. e.Accepted is set to now.
  // On failure nothing of it is left in the directory; an entry larger than
  // MaxEntryBytes fails without touching it.
  base::Result<std::string> Keep(entry e);

  // The first attempt for a file Keep has just written: sends `e`; on
  // success removes the file, on failure writes "cannot send email: <reason>;
  // kept in <path>, next attempt in <delay>" and schedules the retries.
  // Returns the attempt's result. Blocks for the mail dialogue.
  base::Result<void> Deliver(const std::string& path, const entry& e);

  // Starts one task that removes what a crash left half-written and queues
  // every file in the directory (not failed/) for an attempt now, in order
  // of acceptance, with the time left to each counted from its acceptance.
  // Only regular files are taken (no links, FIFOs or devices). A file that
  // cannot be decoded or is larger than MaxEntryBytes goes to failed/ at its
  // attempt; one that cannot be read for a passing shortage (descriptors,
  // memory, an I/O error) stays and is tried again later. Returns at once:
  // nothing is read before it returns. Call once, after Open.
  void Resume();

  // The kept forms waiting for delivery, and those given up in failed/, as
  // the directory holds them now; 0 when it cannot be read. Thread-safe.
  std::size_t Waiting() const;
  std::size_t GivenUp() const;

 private:
  // One pending attempt of one file.
  struct job {
    std::string path;
    int number = 1;  // the attempt this is, counting from 1
    // When the last attempt is due; unset for a file an earlier run kept,
    // until its acceptance is read.
    std::optional<os::TimePoint> giveUpAt;
    std::int64_t accepted = 0;  // Unix seconds: the order of the queue
    std::uint64_t order = 0;    // among forms accepted in one second
  };
  struct earlier {
    bool operator()(const job& a, const job& b) const {
      return a.accepted != b.accepted ? a.accepted > b.accepted
                                      : a.order > b.order;
    }
  };

  void queue(std::vector<job> due);
  void work();
  void scan();
  void attempt(job j);
  // Sends `e`, removing the file as soon as the mail was taken.
  base::Result<void> send(const std::string& path, const entry& e);
  // After attempt j.number failed: the retry, or the give-up when its time
  // has come.
  void failed(job j, const base::Error& why);
  void giveUp(const std::string& path, int attempts, std::string_view why);
  void removeSent(const std::string& path);
  // `path` has no attempt under way or due any more.
  void forget(const std::string& path);

  std::string dir;
  spoolTiming times;
  entrySender sender;
  os::Clock& steady;
  std::function<std::int64_t()> wall;
  os::Scheduler& scheduler;
  os::FileSystem& fs;
  std::atomic<std::uint64_t> counter{0};  // makes file names unique
  // After an outage thousands of forms fail, give up, stay or go out at
  // once: each kind of line is limited to a few a second and a count.
  os::ReportLimit sentLines{"sent email kept", 5, steady, scheduler};
  os::ReportLimit retryLines{"cannot send email", 5, steady, scheduler};
  os::ReportLimit giveUpLines{"gave up sending email", 5, steady, scheduler};
  os::ReportLimit removeLines{"cannot remove sent email", 5, steady, scheduler};

  std::mutex mutex;  // guards every field below
  std::priority_queue<job, std::vector<job>, earlier> ready;
  int running = 0;  // worker tasks started and not yet ended
  // The files this spool has an attempt under way or due for: the start-up
  // scan, running while forms are kept, leaves them to that attempt.
  std::set<std::string> known;
};

}  // namespace contact
