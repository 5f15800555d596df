// Hand-written: a few files in one directory need no queue library; the
// durable write (exclusive create, fsync, rename without replacing) is the
// point, and the file seam gives it.
#include "back/pkg/contact/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <tuple>
#include <utility>

#include "platform/base/diag.h"
#include "platform/os/error_text.h"
#include "platform/os/tasks.h"

namespace contact {
namespace {

constexpr std::string_view magic = "contact-form 1\n";
constexpr std::string_view suffix = ".mail";
constexpr std::string_view tempSuffix = ".tmp";
constexpr std::string_view failedDir = "failed";

struct textField {
  std::string_view key;
  std::string entry::*text;        // a field of the entry itself, or
  std::string request::*formText;  // one of its form
};

constexpr std::array<textField, 6> textFields{{
    {"message-id", &entry::MessageId, nullptr},
    {"name", nullptr, &request::Name},
    {"email", nullptr, &request::Email},
    {"phone", nullptr, &request::Phone},
    {"company", nullptr, &request::Company},
    {"message", nullptr, &request::Message},
}};

// Texts written after the first six only when they are not empty.
constexpr std::array<textField, 3> laterFields{{
    {"verdict", nullptr, &request::Verdict},
    {"topic", nullptr, &request::Topic},
    {"sealed", &entry::Sealed, nullptr},
}};

std::string& fieldOf(entry& e, const textField& f) {
  return f.text ? e.*f.text : e.Form.*f.formText;
}
const std::string& fieldOf(const entry& e, const textField& f) {
  return f.text ? e.*f.text : e.Form.*f.formText;
}

base::Error systemError(std::string_view operation, const std::string& path,
                        int err) {
  return base::Error{
      err == ENOENT ? base::Code::NotFound : base::Code::Failed,
      std::string(operation) + " " + path + ": " + os::ErrorText(err)};
}

// Reads one "<word> <number>\n" line at the front of `in`.
std::optional<std::int64_t> numberLine(std::string_view& in,
                                       std::string_view word) {
  const std::size_t lf = in.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  const std::string_view line = in.substr(0, lf);
  if (!line.starts_with(word) || line.size() <= word.size() + 1 ||
      line[word.size()] != ' ')
    return std::nullopt;
  const std::string_view digits = line.substr(word.size() + 1);
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  in.remove_prefix(lf + 1);
  return value;
}

// Writes `bytes` to `w` and makes them last.
base::Result<void> writeDurably(os::Writer& w, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto n = w.Write({data, bytes.size()}); !n) return std::move(n).error();
  return w.Sync();
}

// The acceptance order of a file name Keep made ("<seconds>-<pid>-<n>.mail"):
// its seconds, then the process and its counter; a name of another form sorts
// after every such one, by the name itself.
struct nameOrder {
  std::int64_t seconds = std::numeric_limits<std::int64_t>::max();
  std::int64_t process = 0;
  std::int64_t count = 0;
  std::string name;

  bool operator<(const nameOrder& o) const {
    return std::tie(seconds, process, count, name) <
           std::tie(o.seconds, o.process, o.count, o.name);
  }
};

nameOrder orderOf(std::string name) {
  nameOrder order;
  std::array<std::int64_t, 3> numbers{};
  const char* at = name.data();
  const char* end = name.data() + name.size() - suffix.size();
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto [next, ec] = std::from_chars(at, end, numbers[i]);
    const char want = i + 1 < numbers.size() ? '-' : '\0';
    if (ec != std::errc() ||
        (want == '-' ? next == end || *next != '-' : next != end)) {
      order.name = std::move(name);
      return order;
    }
    at = next + 1;
  }
  order.seconds = numbers[0];
  order.process = numbers[1];
  order.count = numbers[2];
  order.name = std::move(name);
  return order;
}

}  // namespace

std::string encodeEntry(const entry& e) {
  std::string out(magic);
  out += "accepted " + std::to_string(e.Accepted) + "\n";
  const auto write = [&](const textField& f) {
    const std::string& text = fieldOf(e, f);
    out.append(f.key).append(" ").append(std::to_string(text.size()));
    out.append("\n").append(text).append("\n");
  };
  std::for_each(textFields.begin(), textFields.end(), write);
  // Only a form that has one of these has its line, so any other is written
  // as before they existed.
  for (const textField& f : laterFields) {
    if (!fieldOf(e, f).empty()) write(f);
  }
  return out;
}

namespace {

// Reads one "<key> <length>" line and its text at the front of `bytes` into
// `e`; false, with `bytes` as it was, when none is there.
bool readText(std::string_view& bytes, const textField& f, entry& e) {
  std::string_view rest = bytes;
  const auto length = numberLine(rest, f.key);
  if (!length || *length < 0 ||
      static_cast<std::uint64_t>(*length) >= rest.size() ||
      rest[static_cast<std::size_t>(*length)] != '\n')
    return false;
  const auto size = static_cast<std::size_t>(*length);
  fieldOf(e, f) = std::string(rest.substr(0, size));
  rest.remove_prefix(size + 1);
  bytes = rest;
  return true;
}

}  // namespace

base::Result<entry> decodeEntry(std::string_view bytes) {
  const auto bad = [] { return base::Fail("not a kept contact form"); };
  if (!bytes.starts_with(magic)) return bad();
  bytes.remove_prefix(magic.size());
  entry e;
  const auto accepted = numberLine(bytes, "accepted");
  if (!accepted) return bad();
  e.Accepted = *accepted;
  for (const textField& f : textFields) {
    if (!readText(bytes, f, e)) return bad();
  }
  // Each later text is there only when it is not empty, in table order.
  for (const textField& f : laterFields) {
    if (readText(bytes, f, e) && fieldOf(e, f).empty()) return bad();
  }
  if (!bytes.empty()) return bad();
  return e;
}

spool::spool(std::string directory, spoolTiming timing, entrySender send,
             os::Clock& clock, std::function<std::int64_t()> wallSeconds,
             os::Scheduler& tasks, os::FileSystem& files)
    : dir(std::move(directory)),
      times(timing),
      sender(std::move(send)),
      steady(clock),
      wall(std::move(wallSeconds)),
      scheduler(tasks),
      fs(files) {}

base::Result<void> checkSpoolDirectory(const std::string& directory) {
  std::error_code ec;
  std::filesystem::directory_iterator list(directory, ec);
  if (ec) {
    return base::Fail("open " + directory + ": " + os::ErrorText(ec.value()));
  }
  const std::string failedPath = os::JoinPath(directory, failedDir);
  struct stat info {};
  if (::stat(failedPath.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return systemError("stat", failedPath, errno);
  }
  if (!S_ISDIR(info.st_mode)) return systemError("mkdir", failedPath, EEXIST);
  return {};
}

base::Result<void> spool::Open() {
  if (auto checked = checkSpoolDirectory(dir); !checked) return checked;
  const std::string failedPath = os::JoinPath(dir, failedDir);
  if (::mkdir(failedPath.c_str(), 0700) != 0) {
    const int err = errno;
    // Only a folder that is there already will do: into a file of that
    // name no give-up could move its mail.
    struct stat info {};
    if (err != EEXIST || ::stat(failedPath.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode))
      return systemError("mkdir", failedPath, err);
  }
  return {};
}

base::Result<std::string> spool::Keep(entry e) {
  e.Accepted = wall();
  const std::string bytes = encodeEntry(e);
  if (bytes.size() > MaxEntryBytes)
    return base::Fail("a form of " + std::to_string(bytes.size()) +
                      " bytes is larger than a kept form may be");
  // Unique within the process by the counter, across restarts by the time
  // and the process id; should a name still be taken (a reused process id
  // in the same second), neither step replaces the file there.
  for (;;) {
    const std::string name = std::to_string(e.Accepted) + "-" +
                             std::to_string(::getpid()) + "-" +
                             std::to_string(++counter);
    const std::string temp =
        os::JoinPath(dir, "." + name + std::string(tempSuffix));
    const std::string path = os::JoinPath(dir, name + std::string(suffix));
    auto writer = fs.CreateNew(temp);
    if (!writer && writer.error().code == base::Code::Exists) continue;
    if (!writer) return std::move(writer).error();
    auto written = writeDurably(**writer, bytes);
    writer->reset();
    // Known before its name appears, so that the scan never takes it too.
    if (written) {
      std::lock_guard lock(mutex);
      known.insert(path);
    }
    if (written) written = fs.RenameNew(temp, path);
    if (!written) {
      forget(path);
      static_cast<void>(fs.Remove(temp));
      if (written.error().code == base::Code::Exists) continue;
      return std::move(written).error();
    }
    // Not lasting, so never answered as kept: the caller sends it without
    // the spool, and a copy left here would go out a second time.
    if (auto synced = fs.SyncDirectory(dir); !synced) {
      forget(path);
      static_cast<void>(fs.Remove(path));
      return std::move(synced).error();
    }
    return path;
  }
}

base::Result<void> spool::Deliver(const std::string& path, const entry& e) {
  const os::TimePoint giveUpAt = os::AddSaturated(steady.Now(), times.GiveUp);
  auto sent = send(path, e);
  if (!sent) {
    // The caller's entry may not carry the acceptance Keep gave the file;
    // its name does.
    const nameOrder order =
        orderOf(std::filesystem::path(path).filename().string());
    failed(job{path, 1, giveUpAt, order.seconds,
               static_cast<std::uint64_t>(order.count)},
           sent.error());
  }
  return sent;
}

base::Result<void> spool::send(const std::string& path, const entry& e) {
  bool removed = false;
  auto sent = sender(e, [&] {
    if (std::exchange(removed, true)) return;
    removeSent(path);
  });
  if (sent && !removed) removeSent(path);
  if (sent) forget(path);
  return sent;
}

void spool::Resume() {
  scheduler.Spawn([this] { scan(); });
}

void spool::scan() {
  auto listing = os::ListFiles(dir);
  if (!listing) {
    base::Report("ERROR: cannot resume the mail spool: %s\n",
                 listing.error().message);
    return;
  }
  std::vector<nameOrder> kept;
  for (os::FileEntry& f : *listing) {
    if (f.Name.starts_with(".") && f.Name.ends_with(tempSuffix)) {
      // Never renamed, so never answered with 200: a request that died.
      static_cast<void>(fs.Remove(os::JoinPath(dir, f.Name)));
    } else if (f.Name.ends_with(suffix) && !f.Name.starts_with(".")) {
      kept.push_back(orderOf(std::move(f.Name)));
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<job> due;
  due.reserve(kept.size());
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      std::string path = os::JoinPath(dir, kept[i].name);
      if (!known.insert(path).second) continue;
      due.push_back(job{std::move(path), 1, std::nullopt, kept[i].seconds, i});
    }
  }
  queue(std::move(due));
}

void spool::queue(std::vector<job> due) {
  int start = 0;
  {
    std::lock_guard lock(mutex);
    for (job& j : due) ready.push(std::move(j));
    const auto want =
        static_cast<int>(std::min<std::size_t>(ready.size(), RetryWorkers));
    start = std::max(0, want - running);
    running += start;
  }
  for (int i = 0; i < start; ++i) scheduler.Spawn([this] { work(); });
}

void spool::work() {
  for (;;) {
    job next;
    {
      std::lock_guard lock(mutex);
      if (ready.empty()) {
        --running;
        return;
      }
      next = ready.top();
      ready.pop();
    }
    attempt(std::move(next));
  }
}

void spool::attempt(job j) {
  auto bytes = fs.ReadRegular(j.path, MaxEntryBytes);
  if (!bytes && bytes.error().code == base::Code::NotFound) {
    forget(j.path);
    return;
  }
  if (!bytes && bytes.error().code == base::Code::Transient) {
    // Says nothing of the file: it stays for a later attempt.
    if (!j.giveUpAt) j.giveUpAt = os::AddSaturated(steady.Now(), times.GiveUp);
    failed(std::move(j), bytes.error());
    return;
  }
  auto e = bytes ? decodeEntry(*bytes) : base::Result<entry>(bytes.error());
  if (!e) {
    giveUp(j.path, j.number - 1, e.error().message);
    return;
  }
  if (!j.giveUpAt) {
    const std::int64_t age = std::max<std::int64_t>(0, wall() - e->Accepted);
    j.giveUpAt = os::AddSaturated(steady.Now(),
                                  times.GiveUp - std::chrono::seconds(age));
  }
  auto sent = send(j.path, *e);
  if (!sent) {
    failed(std::move(j), sent.error());
    return;
  }
  sentLines.Report("sent email kept in %q at attempt %d\n", j.path, j.number);
}

void spool::failed(job j, const base::Error& why) {
  const os::TimePoint now = steady.Now();
  const os::TimePoint giveUpAt = *j.giveUpAt;
  if (now >= giveUpAt) {
    giveUp(j.path, j.number, why.message);
    return;
  }
  // 1, 2, 4, ... times the first delay, never more than the longest, and
  // the last attempt exactly at the give-up time.
  os::Duration delay = times.FirstRetry;
  for (int i = 1; i < j.number && delay < times.LongestRetry; ++i) delay *= 2;
  delay = std::min({delay, times.LongestRetry, giveUpAt - now});
  retryLines.Report("cannot send email: %s; kept in %q, next attempt in %s\n",
                    why.message, j.path, os::DelayText(delay));
  ++j.number;
  // The timer only queues the attempt: a worker makes it.
  scheduler.After(delay, [this, j = std::move(j)] { queue({j}); });
}

void spool::forget(const std::string& path) {
  std::lock_guard lock(mutex);
  known.erase(path);
}

void spool::giveUp(const std::string& path, int attempts,
                   std::string_view why) {
  forget(path);
  const std::string failedPath =
      os::JoinPath(os::JoinPath(dir, failedDir),
                   std::filesystem::path(path).filename().string());
  auto moved = fs.RenameNew(path, failedPath);
  if (!moved) {
    giveUpLines.Report(
        "ERROR: gave up sending email kept in %q after %d attempts: "
        "%s; cannot move it: %s\n",
        path, attempts, why, moved.error().message);
    return;
  }
  static_cast<void>(fs.SyncDirectory(dir));
  giveUpLines.Report(
      "ERROR: gave up sending email kept in %q after %d attempts: "
      "%s; moved to %q\n",
      path, attempts, why, failedPath);
}

void spool::removeSent(const std::string& path) {
  if (auto removed = fs.Remove(path); !removed) {
    // The next start sends it again: at least once. The line shows the
    // system's reason alone, the path being in it already.
    std::string_view why = removed.error().message;
    const std::string prefix = "remove " + path + ": ";
    if (why.starts_with(prefix)) why.remove_prefix(prefix.size());
    removeLines.Report("ERROR: cannot remove sent email %q: %s\n", path, why);
    return;
  }
  static_cast<void>(fs.SyncDirectory(dir));
}

namespace {

std::size_t countFiles(const std::string& dir, bool kept) {
  const auto listing = os::ListFiles(dir);
  if (!listing) return 0;
  return static_cast<std::size_t>(
      std::count_if(listing->begin(), listing->end(), [&](const auto& f) {
        return !kept || (!f.Name.starts_with('.') && f.Name.ends_with(suffix));
      }));
}

}  // namespace

std::size_t spool::Waiting() const { return countFiles(dir, true); }

std::size_t spool::GivenUp() const {
  return countFiles(os::JoinPath(dir, failedDir), false);
}

}  // namespace contact
