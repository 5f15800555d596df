// Lists the operator keeps in files (blocked domains, blocked networks): one
// entry a line, read at start-up and read again now and then while serving,
// so that an edited file takes effect without a restart.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/report_limit.h"

namespace guard {

// The largest list file read; a larger one is refused whole, so that a
// runaway file can neither fill the memory nor slow every form.
inline constexpr std::size_t MaxListBytes = 1 << 20;

// The entries of the list file `path`: each line with the blanks and tabs
// around it dropped, empty lines and those starting with '#' left out, in
// file order. Fails with the path in the text when the file cannot be read
// or holds more than MaxListBytes ("<path>: larger than 1048576 bytes").
base::Result<std::vector<std::string>> ReadList(os::FileSystem& files,
                                                const std::string& path);

// A list file and what `parse` made of its entries, read again when `every`
// has passed since the last read, on the first call that needs it. A read or
// a parse that fails after the first keeps the list as it was, writes one
// "ERROR: cannot read list %q: %s\n" through `failures` and is tried again
// after the next `every`. Thread-safe; `files`, `clock` and `failures` must
// outlive it.
template <typename T>
class Reloaded {
 public:
  // The entries turned into T; an error text names the entry at fault.
  using Parse = std::function<base::Result<T>(const std::vector<std::string>&)>;

  Reloaded(std::string file, Parse parser, os::FileSystem& fileSystem,
           os::Clock& time, os::Duration interval, os::ReportLimit& lines)
      : path(std::move(file)),
        parse(std::move(parser)),
        files(fileSystem),
        clock(time),
        every(interval),
        failures(lines) {}

  // The first read: fails as ReadList or with the parse's error, both with
  // the path.
  base::Result<void> Load() {
    auto made = read();
    if (!made) return std::move(made).error();
    std::lock_guard lock(mutex);
    value = *std::move(made);
    next = os::AddSaturated(clock.Now(), every);
    return {};
  }

  // The list as last read, after a read again when one is due. Null before a
  // successful Load.
  std::shared_ptr<const T> Current() {
    std::lock_guard lock(mutex);
    if (value != nullptr && clock.Now() >= next) {
      next = os::AddSaturated(clock.Now(), every);
      if (auto made = read()) {
        value = *std::move(made);
      } else {
        failures.Report("ERROR: cannot read list %q: %s\n", path,
                        made.error().message);
      }
    }
    return value;
  }

 private:
  base::Result<std::shared_ptr<const T>> read() {
    auto entries = ReadList(files, path);
    if (!entries) return std::move(entries).error();
    auto made = parse(*entries);
    if (!made) return base::Fail(path + ": " + made.error().message);
    return std::make_shared<const T>(*std::move(made));
  }

  const std::string path;
  const Parse parse;
  os::FileSystem& files;
  os::Clock& clock;
  const os::Duration every;
  os::ReportLimit& failures;

  std::mutex mutex;  // guards every field below
  std::shared_ptr<const T> value;
  os::TimePoint next{};
};

}  // namespace guard
