// The mail spool: every accepted form kept as one file in a directory until
// the mail server has taken its mail, with retries in the background. Private
// to back/pkg/contact: used by contact.cc and the tests only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "back/pkg/contact/form.h"
#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace os {
class Scheduler;
}

namespace contact {

// One kept form: what its mail needs besides the settings of the day.
struct entry {
  request Form;           // Name, Email, Phone, Company and Message are kept
  std::string MessageId;  // empty: the mail has none
  std::int64_t Accepted = 0;  // when the form was accepted, in Unix seconds
};

// The file's bytes: a first line "contact-form 1", then "accepted <seconds>",
// then each text as "<key> <length>" on a line of its own, the text's bytes
// and a line break, for message-id, name, email, phone, company and message
// in this order. Any byte may stand in a text.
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

// Delivers the mail of one entry; the error says why it was not taken.
using entrySender = std::function<base::Result<void>(const entry&)>;

// A directory of kept forms. Files are "<name>.mail", written under
// ".<name>.tmp" first; given-up ones move to "failed/". Delivery is at least
// once: a file is removed only after the mail server took its mail. One
// process per directory. Thread-safe; never destroyed while tasks it
// scheduled may run (the service's spool lives until exit).
class spool {
 public:
  // `wallSeconds` gives the current Unix time in seconds; `clock` and
  // `tasks` time and run the retries, each attempt on a spawned thread.
  spool(std::string directory, spoolTiming timing, entrySender send,
        os::Clock& clock, std::function<std::int64_t()> wallSeconds,
        os::Scheduler& tasks);

  // Checks that the directory can be read and creates failed/ in it when
  // missing. Fails with a text naming the path.
  base::Result<void> Open();

  // Writes `e` as a new file: a temporary name, fsync, rename, fsync of the
  // directory, so that the file is whole and lasting once this returns.
  // Returns the file's path. e.Accepted is set to now.
  base::Result<std::string> Keep(entry e);

  // The first attempt for a file Keep has just written: sends `e`; on
  // success removes the file, on failure writes "cannot send email: <reason>;
  // kept in <path>, next attempt in <delay>" and schedules the retries.
  // Returns the attempt's result. Blocks for the mail dialogue.
  base::Result<void> Deliver(const std::string& path, const entry& e);

  // Removes what a crash left half-written and starts one task that tries
  // every file in the directory (not failed/) in name order, one after
  // another, with the time left to each counted from its acceptance; a file
  // it cannot read or decode goes to failed/ at once. Call once, after Open.
  void Resume();

 private:
  void attempt(const std::string& path, int number, os::TimePoint giveUpAt);
  // After attempt `number` failed: the retry, or the give-up when its time
  // has come.
  void failed(const std::string& path, int number, os::TimePoint giveUpAt,
              const base::Error& why);
  void giveUp(const std::string& path, int attempts, std::string_view why);
  void removeSent(const std::string& path);

  std::string dir;
  spoolTiming times;
  entrySender sender;
  os::Clock& steady;
  std::function<std::int64_t()> wall;
  os::Scheduler& scheduler;
  std::atomic<std::uint64_t> counter{0};  // makes file names unique
};

}  // namespace contact
