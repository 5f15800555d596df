// Files as the service uses them: one open per use, read once or written once,
// behind a small interface so that tests can inject faults (a full disk, a
// refused permission) that chmod cannot produce for root.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace os {

// An output byte stream. Not thread-safe; owned by one caller.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` (continuing short writes). Returns the number of
  // bytes taken, which is data.size(), or an Error such as
  // "write <path>: no space left on device".
  virtual base::Result<std::int64_t> Write(
      std::span<const std::uint8_t> data) = 0;
  // Makes what was written last across a power cut (fsync). Fails with
  // "fsync <path>: ..."; a writer that keeps nothing on disk fails with
  // "fsync <path>: not supported".
  virtual base::Result<void> Sync();
};

// A file open for reading. Not thread-safe; owned by one caller.
class Reader {
 public:
  virtual ~Reader() = default;
  // One read(2) into `buffer` (retried on EINTR only). Returns the number of
  // bytes delivered, 0 at end of file, or an Error such as
  // "read <path>: is a directory".
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// The file operations. Every error message names the operation and the path
// as given, Go style: "open <path>: <system text>". A passing shortage
// (descriptors or memory running out, an I/O error) has Code::Transient: it
// says nothing of the file. Thread-safe.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` read-only. Code::NotFound when it does not exist.
  virtual base::Result<std::unique_ptr<Reader>> Open(
      const std::string& path) = 0;

  // Creates `path` for writing, or truncates it when it exists, with the
  // permission bits 0666 reduced by the umask. The file is closed when the
  // Writer is destroyed.
  virtual base::Result<std::unique_ptr<Writer>> Create(
      const std::string& path) = 0;

  // Deletes `path`. Code::NotFound when it does not exist, so that callers
  // can tell "already gone" from a real failure ("remove <path>: ...").
  virtual base::Result<void> Remove(const std::string& path) = 0;

  // The steps of a durable write: a new file written under a name of its
  // own, synced, renamed into place and the rename synced with its folder.
  // File systems that keep nothing on disk fail each with "<op> <path>: not
  // supported".

  // Creates `path` for writing with the permission bits 0600, only when no
  // file (nor link) of that name exists: Code::Exists when one does.
  virtual base::Result<std::unique_ptr<Writer>> CreateNew(
      const std::string& path);

  // Renames `from` to `to` in one step, only when `to` does not exist:
  // Code::Exists when it does, Code::NotFound when `from` does not.
  virtual base::Result<void> RenameNew(const std::string& from,
                                       const std::string& to);

  // Makes the creations, renames and removals in the folder `dir` last
  // across a power cut. Fails with "fsync <dir>: ...".
  virtual base::Result<void> SyncDirectory(const std::string& dir);

  // The whole content of the regular file `path`, at most `limit` bytes.
  // Never follows a link in the last element of `path` and never waits on a
  // FIFO or a device: any file that is not a regular one fails ("open
  // <path>: not a regular file"), as does one larger than `limit` ("read
  // <path>: larger than <limit> bytes"), unread. Code::NotFound when it does
  // not exist.
  virtual base::Result<std::string> ReadRegular(const std::string& path,
                                                std::size_t limit);
};

// The process's real files (POSIX). Never destroyed.
FileSystem& RealFiles();

// One regular file of a directory listing.
struct FileEntry {
  std::string Name;  // the file name alone, without the directory
  std::chrono::system_clock::time_point Modified;  // its modification time
};

// The regular files directly in `dir` (symbolic links, folders and other
// kinds are left out), in no particular order. Fails with "open <dir>: ..."
// when the folder cannot be opened, "readdir <dir>: ..." when reading it
// fails; a file that goes away while the folder is read is left out.
// Thread-safe.
base::Result<std::vector<FileEntry>> ListFiles(const std::string& dir);

// Joins `dir` and `name` with one '/' and normalises the result lexically:
// repeated separators and "." elements go, ".." removes the element before it
// (at the root it stays at the root), and a trailing separator goes. An empty
// result is ".". `name` is a plain file name in practice.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace os
