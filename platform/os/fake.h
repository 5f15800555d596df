// Test doubles for the seams of this folder: a clock that tests advance, a
// scheduler that runs tasks when the test says so, a file system that fails
// on demand. Header-only, for tests.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/tasks.h"

namespace os {

class FakeClock final : public Clock {
 public:
  TimePoint Now() override {
    std::lock_guard lock(mutex);
    return now;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mutex);
    now += d;
  }

 private:
  std::mutex mutex;  // guards now
  TimePoint now{Duration{1'000'000'000}};
};

// Records tasks; RunSpawned runs what Spawn received, RunDue what After
// received and is due on `clock`. Tasks run on the calling thread.
class FakeScheduler final : public Scheduler {
 public:
  explicit FakeScheduler(Clock& time) : clock(time) {}

  void Spawn(Task task) override {
    std::lock_guard lock(mutex);
    spawned.push_back(std::move(task));
  }
  void After(Duration delay, Task task) override {
    std::lock_guard lock(mutex);
    delayed.push_back({AddSaturated(clock.Now(), delay), std::move(task)});
  }

  // Runs every spawned task (and any they spawn). Returns how many ran.
  int RunSpawned() {
    int ran = 0;
    for (;;) {
      std::vector<Task> batch;
      {
        std::lock_guard lock(mutex);
        batch.swap(spawned);
      }
      if (batch.empty()) return ran;
      for (Task& t : batch) t(), ++ran;
    }
  }

  // Runs the delayed tasks whose time has come, earliest first.
  int RunDue() {
    std::vector<std::pair<TimePoint, Task>> due;
    {
      std::lock_guard lock(mutex);
      const TimePoint now = clock.Now();
      auto late =
          std::stable_partition(delayed.begin(), delayed.end(),
                                [&](const auto& e) { return e.first <= now; });
      due.assign(std::make_move_iterator(delayed.begin()),
                 std::make_move_iterator(late));
      delayed.erase(delayed.begin(), late);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
      return a.first < b.first;
    });
    for (auto& e : due) e.second();
    return static_cast<int>(due.size());
  }

  std::size_t Pending() {
    std::lock_guard lock(mutex);
    return delayed.size();
  }

  // Spawned tasks not yet run: the threads the real scheduler would run.
  std::size_t Spawned() {
    std::lock_guard lock(mutex);
    return spawned.size();
  }

 private:
  Clock& clock;
  std::mutex mutex;  // guards spawned and delayed
  std::vector<Task> spawned;
  std::vector<std::pair<TimePoint, Task>> delayed;
};

// Passes every call to the real files unless a fault is set for it. Each
// fault is asked with the path of the call (for RenameNew, its `from`) and
// fails the call with the error it gives.
class FaultyFiles final : public FileSystem {
 public:
  using Fault = std::function<std::optional<base::Error>(const std::string&)>;

  explicit FaultyFiles(FileSystem& inner) : real(inner) {}

  Fault openFault;    // Open and ReadRegular
  Fault createFault;  // Create and CreateNew
  Fault removeFault;
  // Applied to each Write of a created file: an error fails that write.
  Fault writeFault;
  // Applied to each Sync of a created file and to SyncDirectory.
  Fault syncFault;
  Fault renameFault;

  base::Result<std::unique_ptr<Reader>> Open(const std::string& path) override {
    if (auto e = faultOf(openFault, path)) return *e;
    return real.Open(path);
  }
  base::Result<std::unique_ptr<Writer>> Create(
      const std::string& path) override {
    if (auto e = faultOf(createFault, path)) return *e;
    return wrap(real.Create(path), path);
  }
  base::Result<void> Remove(const std::string& path) override {
    if (auto e = faultOf(removeFault, path)) return *e;
    return real.Remove(path);
  }
  base::Result<std::unique_ptr<Writer>> CreateNew(
      const std::string& path) override {
    if (auto e = faultOf(createFault, path)) return *e;
    return wrap(real.CreateNew(path), path);
  }
  base::Result<void> RenameNew(const std::string& from,
                               const std::string& to) override {
    if (auto e = faultOf(renameFault, from)) return *e;
    return real.RenameNew(from, to);
  }
  base::Result<void> SyncDirectory(const std::string& dir) override {
    if (auto e = faultOf(syncFault, dir)) return *e;
    return real.SyncDirectory(dir);
  }
  base::Result<std::string> ReadRegular(const std::string& path,
                                        std::size_t limit) override {
    if (auto e = faultOf(openFault, path)) return *e;
    return real.ReadRegular(path, limit);
  }

 private:
  static std::optional<base::Error> faultOf(const Fault& fault,
                                            const std::string& path) {
    if (!fault) return std::nullopt;
    return fault(path);
  }

  base::Result<std::unique_ptr<Writer>> wrap(
      base::Result<std::unique_ptr<Writer>> w, const std::string& path) {
    if (!w || (!writeFault && !syncFault)) return w;
    return std::unique_ptr<Writer>(
        new faultyWriter(*std::move(w), path, writeFault, syncFault));
  }

  class faultyWriter final : public Writer {
   public:
    faultyWriter(std::unique_ptr<Writer> writer, std::string filePath,
                 Fault onWrite, Fault onSync)
        : inner(std::move(writer)),
          path(std::move(filePath)),
          writeFault(std::move(onWrite)),
          syncFault(std::move(onSync)) {}
    base::Result<std::int64_t> Write(
        std::span<const std::uint8_t> data) override {
      if (auto e = faultOf(writeFault, path)) return *e;
      return inner->Write(data);
    }
    base::Result<void> Sync() override {
      if (auto e = faultOf(syncFault, path)) return *e;
      return inner->Sync();
    }

   private:
    std::unique_ptr<Writer> inner;
    std::string path;
    Fault writeFault;
    Fault syncFault;
  };

  FileSystem& real;
};

}  // namespace os
