// Hand-written: a few files in one directory need no queue library; the
// system calls (O_EXCL, fsync, renameat2 without replacing) are the point.
#include "back/pkg/contact/spool.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/diag.h"
#include "platform/os/error_text.h"
#include "platform/os/file.h"
#include "platform/os/tasks.h"

namespace contact {
namespace {

namespace fs = std::filesystem;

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

base::Result<void> writeAll(int fd, std::string_view bytes,
                            const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", path, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes a rename or removal in `dir` last across a power cut.
base::Result<void> syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open", dir, errno);
  const int synced = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (synced != 0) return systemError("fsync", dir, err);
  return {};
}

// Writes `bytes` to the new file `fd` (at `path`), flushes and closes it.
base::Result<void> writeAndClose(int fd, const std::string& path,
                                 std::string_view bytes) {
  auto written = writeAll(fd, bytes, path);
  if (written && ::fsync(fd) != 0) written = systemError("fsync", path, errno);
  if (::close(fd) != 0 && written) written = systemError("close", path, errno);
  return written;
}

base::Result<std::string> readFile(const std::string& path) {
  auto reader = os::RealFiles().Open(path);
  if (!reader) return std::move(reader).error();
  std::string bytes;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    auto n = (*reader)->Read(chunk);
    if (!n) return std::move(n).error();
    if (*n == 0) return bytes;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

// Moves `path` into failed/ beside it; returns the new path.
base::Result<std::string> moveToFailed(const std::string& dir,
                                       const std::string& path) {
  const std::string failedPath = os::JoinPath(
      os::JoinPath(dir, failedDir), fs::path(path).filename().string());
  if (::rename(path.c_str(), failedPath.c_str()) != 0)
    return systemError("rename", path, errno);
  static_cast<void>(syncDirectory(dir));
  return failedPath;
}

}  // namespace

std::string encodeEntry(const entry& e) {
  std::string out(magic);
  out += "accepted " + std::to_string(e.Accepted) + "\n";
  for (const textField& f : textFields) {
    const std::string& text = fieldOf(e, f);
    out.append(f.key).append(" ").append(std::to_string(text.size()));
    out.append("\n").append(text).append("\n");
  }
  return out;
}

base::Result<entry> decodeEntry(std::string_view bytes) {
  const auto bad = [] { return base::Fail("not a kept contact form"); };
  if (!bytes.starts_with(magic)) return bad();
  bytes.remove_prefix(magic.size());
  entry e;
  const auto accepted = numberLine(bytes, "accepted");
  if (!accepted) return bad();
  e.Accepted = *accepted;
  for (const textField& f : textFields) {
    const auto length = numberLine(bytes, f.key);
    if (!length || *length < 0 ||
        static_cast<std::uint64_t>(*length) >= bytes.size() ||
        bytes[static_cast<std::size_t>(*length)] != '\n')
      return bad();
    const auto size = static_cast<std::size_t>(*length);
    fieldOf(e, f) = std::string(bytes.substr(0, size));
    bytes.remove_prefix(size + 1);
  }
  if (!bytes.empty()) return bad();
  return e;
}

spool::spool(std::string directory, spoolTiming timing, entrySender send,
             os::Clock& clock, std::function<std::int64_t()> wallSeconds,
             os::Scheduler& tasks)
    : dir(std::move(directory)),
      times(timing),
      sender(std::move(send)),
      steady(clock),
      wall(std::move(wallSeconds)),
      scheduler(tasks) {}

base::Result<void> spool::Open() {
  std::error_code ec;
  fs::directory_iterator list(dir, ec);
  if (ec) return base::Fail("open " + dir + ": " + os::ErrorText(ec.value()));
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
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return systemError("open", temp, errno);
    if (auto w = writeAndClose(fd, temp, bytes); !w) {
      ::unlink(temp.c_str());
      return std::move(w).error();
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(),
                    RENAME_NOREPLACE) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      if (err == EEXIST) continue;
      return systemError("rename", temp, err);
    }
    if (auto synced = syncDirectory(dir); !synced)
      return std::move(synced).error();
    return path;
  }
}

base::Result<void> spool::Deliver(const std::string& path, const entry& e) {
  const os::TimePoint giveUpAt = os::AddSaturated(steady.Now(), times.GiveUp);
  auto sent = sender(e);
  if (sent) {
    removeSent(path);
    return sent;
  }
  failed(path, 1, giveUpAt, sent.error());
  return sent;
}

void spool::Resume() {
  std::error_code ec;
  std::vector<std::string> kept;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    const std::string name = item.path().filename().string();
    if (name.starts_with(".") && name.ends_with(tempSuffix)) {
      // Never renamed, so never answered with 200: a request that died.
      ::unlink(item.path().c_str());
    } else if (name.ends_with(suffix) && !name.starts_with(".")) {
      kept.push_back(item.path().string());
    }
  }
  std::sort(kept.begin(), kept.end());
  std::vector<std::pair<std::string, os::TimePoint>> due;
  const os::TimePoint now = steady.Now();
  for (const std::string& path : kept) {
    auto bytes = readFile(path);
    auto e = bytes ? decodeEntry(*bytes) : base::Result<entry>(bytes.error());
    if (!e) {
      giveUp(path, 0, e.error().message);
      continue;
    }
    const std::int64_t age = std::max<std::int64_t>(0, wall() - e->Accepted);
    due.emplace_back(
        path, os::AddSaturated(now, times.GiveUp - std::chrono::seconds(age)));
  }
  if (due.empty()) return;
  // One after another on one thread: after a long outage, hundreds of kept
  // forms must not open hundreds of connections at once.
  scheduler.Spawn([this, due = std::move(due)] {
    for (const auto& [path, giveUpAt] : due) attempt(path, 1, giveUpAt);
  });
}

void spool::attempt(const std::string& path, int number,
                    os::TimePoint giveUpAt) {
  auto bytes = readFile(path);
  if (!bytes && bytes.error().code == base::Code::NotFound) return;
  auto e = bytes ? decodeEntry(*bytes) : base::Result<entry>(bytes.error());
  if (!e) {
    giveUp(path, number - 1, e.error().message);
    return;
  }
  auto sent = sender(*e);
  if (!sent) {
    failed(path, number, giveUpAt, sent.error());
    return;
  }
  removeSent(path);
  base::Report("sent email kept in %q at attempt %d\n", path, number);
}

void spool::failed(const std::string& path, int number, os::TimePoint giveUpAt,
                   const base::Error& why) {
  const os::TimePoint now = steady.Now();
  if (now >= giveUpAt) {
    giveUp(path, number, why.message);
    return;
  }
  // 1, 2, 4, ... times the first delay, never more than the longest, and
  // the last attempt exactly at the give-up time.
  os::Duration delay = times.FirstRetry;
  for (int i = 1; i < number && delay < times.LongestRetry; ++i) delay *= 2;
  delay = std::min({delay, times.LongestRetry, giveUpAt - now});
  base::Report("cannot send email: %s; kept in %q, next attempt in %s\n",
               why.message, path, os::DelayText(delay));
  scheduler.After(delay, [this, path, number, giveUpAt] {
    // The timer thread only starts the attempt: a mail dialogue is long.
    scheduler.Spawn([this, path, number, giveUpAt] {
      attempt(path, number + 1, giveUpAt);
    });
  });
}

void spool::giveUp(const std::string& path, int attempts,
                   std::string_view why) {
  auto moved = moveToFailed(dir, path);
  if (!moved) {
    base::Report(
        "ERROR: gave up sending email kept in %q after %d attempts: "
        "%s; cannot move it: %s\n",
        path, attempts, why, moved.error().message);
    return;
  }
  base::Report(
      "ERROR: gave up sending email kept in %q after %d attempts: "
      "%s; moved to %q\n",
      path, attempts, why, *moved);
}

void spool::removeSent(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // The next start sends it again: at least once.
    base::Report("ERROR: cannot remove sent email %q: %s\n", path,
                 os::ErrorText(errno));
    return;
  }
  static_cast<void>(syncDirectory(dir));
}

}  // namespace contact
