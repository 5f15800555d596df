/*
 * Carries out the file operations with POSIX calls and turns each errno into a base::Error that
 * has a code to branch on and a message to show. posixFiles opens a descriptor and hands it to an
 * fdReader or fdWriter, which owns it from then on and closes it when destroyed; descriptors used
 * within a single call are closed before it returns. The FileSystem and Writer bodies further down
 * are fallbacks for implementations that do not override them. Every open passes O_CLOEXEC, so a
 * program started by exec does not inherit the descriptor.
 */
#include "platform/os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/path.h"
#include "platform/os/error_text.h"

namespace os {
namespace {

// A full disk (ENOSPC) or a refused permission (EACCES) falls to the default and is Failed, not
// Transient.
base::Code codeOf(int err) {
  switch (err) {
    case ENOENT:
      return base::Code::NotFound;
    case EEXIST:
      return base::Code::Exists;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
    case EIO:
      return base::Code::Transient;
    default:
      return base::Code::Failed;
  }
}

// The errno value comes in as an argument, so it is read before the string building here can
// change it.
base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Error{codeOf(err),
                     std::string(op) + " " + path + ": " + ErrorText(err)};
}

base::Error unsupported(std::string_view op, const std::string& path) {
  return base::Fail(std::string(op) + " " + path + ": not supported");
}

// With a clock that ticks in microseconds, 1 s and 1500 ns become 1000001 ticks; the cast drops
// the rest.
std::chrono::system_clock::time_point modifiedAt(const struct stat& st) {
  const auto sinceEpoch = std::chrono::seconds(st.st_mtim.tv_sec) +
                          std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          sinceEpoch));
}

class fdReader final : public Reader {
 public:
  fdReader(int descriptor, std::string filePath)
      : fd(descriptor), path(std::move(filePath)) {}
  ~fdReader() override { ::close(fd); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      // An empty buffer can also give 0, which a caller cannot tell from end of file.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return pathError("read", path, errno);
    }
  }

 private:
  int fd;
  std::string path;
};

class fdWriter final : public Writer {
 public:
  fdWriter(int descriptor, std::string filePath)
      : fd(descriptor), path(std::move(filePath)) {}
  ~fdWriter() override { ::close(fd); }

  base::Result<std::int64_t> Write(
      std::span<const std::uint8_t> data) override {
    // Taken before the loop, because `data` shrinks: of 10 bytes a write may accept 4, leaving a
    // span of 6. On an error, bytes accepted earlier stay in the file.
    const auto total = static_cast<std::int64_t>(data.size());
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathError("write", path, errno);
      }
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return total;
  }

  base::Result<void> Sync() override {
    if (::fsync(fd) != 0) return pathError("fsync", path, errno);
    return {};
  }

 private:
  int fd;
  std::string path;
};

// Reads what is left of `fd` up to `limit` bytes; one byte more fails, so a
// file that grew after its size was taken is still refused.
base::Result<std::string> readUpTo(int fd, const std::string& path,
                                   std::size_t limit, std::size_t expected) {
  std::string bytes;
  // The spare byte lets the read that finds end of file have room. With 10 bytes expected and a
  // larger limit, the buffer holds 11: one read can fill 10, the next returns 0 without growing
  // it.
  bytes.resize(std::min(expected, limit) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) {
      // A full buffer of limit + 1 bytes proves the file too large; exactly `limit` bytes still
      // pass.
      if (bytes.size() > limit) break;
      // Doubles, but stops at limit + 1: with a limit of 30, 11 grows to 22 and then to 31.
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", path, errno);
    if (n == 0) {
      bytes.resize(have);
      return bytes;
    }
    have += static_cast<std::size_t>(n);
  }
  return base::Fail("read " + path + ": larger than " + std::to_string(limit) +
                    " bytes");
}

class posixFiles final : public FileSystem {
 public:
  base::Result<std::unique_ptr<Reader>> Open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<Reader>(new fdReader(fd, path));
  }

  base::Result<std::unique_ptr<Writer>> Create(
      const std::string& path) override {
    // O_TRUNC empties an existing file at once, so its old content is gone even if no write
    // follows.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<Writer>(new fdWriter(fd, path));
  }

  base::Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
    return {};
  }

  base::Result<std::unique_ptr<Writer>> CreateNew(
      const std::string& path) override {
    // O_EXCL fails for a link of that name too, dangling or not.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<Writer>(new fdWriter(fd, path));
  }

  base::Result<void> RenameNew(const std::string& from,
                               const std::string& to) override {
    // The kernel checks for `to` and renames in one step, so no other process can create `to` in
    // between. The error names `from` even when `to` is the cause.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                    RENAME_NOREPLACE) != 0)
      return pathError("rename", from, errno);
    return {};
  }

  base::Result<void> SyncDirectory(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return pathError("open", dir, errno);
    const int synced = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (synced != 0) return pathError("fsync", dir, err);
    return {};
  }

  base::Result<std::string> ReadRegular(const std::string& path,
                                        std::size_t limit) override {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a
    // writer; the fstat below then refuses it before any read.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    struct stat st {};
    base::Result<std::string> bytes = base::Fail("");
    // Asks the open descriptor, not the path, so the file checked is the one read even if the name
    // is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
      bytes = pathError("fstat", path, errno);
    } else if (!S_ISREG(st.st_mode)) {
      bytes = base::Fail("open " + path + ": not a regular file");
    } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
      bytes = base::Fail("read " + path + ": larger than " +
                         std::to_string(limit) + " bytes");
    } else {
      // The size is only a first guess for the buffer; a file that reports 0 but has content is
      // still read to its end, within the limit.
      bytes = readUpTo(fd, path, limit, static_cast<std::size_t>(st.st_size));
    }
    ::close(fd);
    return bytes;
  }
};

}  // namespace

base::Result<void> Writer::Sync() { return unsupported("fsync", "file"); }

// Only Open, Create and Remove are pure virtual, so a simple implementation can leave out the
// durable-write steps.
base::Result<std::unique_ptr<Writer>> FileSystem::CreateNew(
    const std::string& path) {
  return unsupported("open", path);
}

base::Result<void> FileSystem::RenameNew(const std::string& from,
                                         const std::string&) {
  return unsupported("rename", from);
}

base::Result<void> FileSystem::SyncDirectory(const std::string& dir) {
  return unsupported("fsync", dir);
}

base::Result<std::string> FileSystem::ReadRegular(const std::string& path,
                                                  std::size_t) {
  return unsupported("open", path);
}

base::Result<std::vector<FileEntry>> ListFiles(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close.
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return pathError("open", dir, err);
  }
  std::vector<FileEntry> files;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every turn because a failed fstatat leaves its own value behind.
    errno = 0;
    const dirent* e = ::readdir(stream);
    if (e == nullptr) break;
    struct stat st;
    // fstatat without following links: a link is never taken for its target.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Also drops "." and "..", which are folders.
    if (!S_ISREG(st.st_mode)) continue;
    files.push_back({e->d_name, modifiedAt(st)});
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) return pathError("readdir", dir, err);
  return files;
}

FileSystem& RealFiles() {
  // Left on the heap so that destructors running at process exit can still use it.
  static auto* files = new posixFiles;
  return *files;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  // "/var/www/" and "abc.png" first give "/var/www//abc.png"; CleanPath then removes the doubled
  // separator.
  joined.append(dir).append("/").append(name);
  return base::CleanPath(joined);
}

}  // namespace os
