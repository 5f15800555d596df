#include "platform/os/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/path.h"
#include "platform/os/error_text.h"

namespace os {
namespace {

base::Error pathError(std::string_view op, const std::string& path, int err) {
  return base::Error{err == ENOENT ? base::Code::NotFound : base::Code::Failed,
                     std::string(op) + " " + path + ": " + ErrorText(err)};
}

class fdReader final : public Reader {
 public:
  fdReader(int descriptor, std::string filePath)
      : fd(descriptor), path(std::move(filePath)) {}
  ~fdReader() override { ::close(fd); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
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

 private:
  int fd;
  std::string path;
};

class posixFiles final : public FileSystem {
 public:
  base::Result<std::unique_ptr<Reader>> Open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<Reader>(new fdReader(fd, path));
  }

  base::Result<std::unique_ptr<Writer>> Create(
      const std::string& path) override {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<Writer>(new fdWriter(fd, path));
  }

  base::Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return pathError("remove", path, errno);
    return {};
  }
};

}  // namespace

FileSystem& RealFiles() {
  static auto* files = new posixFiles;
  return *files;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return base::CleanPath(joined);
}

}  // namespace os
