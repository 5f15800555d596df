#include "back/pkg/captcha/captcha.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/audio.h"
#include "back/pkg/captcha/removal_queue.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/ops/figures.h"
#include "captchaengine/captcha.h"
#include "captchaengine/image.h"
#include "captchaengine/random.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/metrics/metrics.h"
#include "platform/os/file.h"
#include "platform/os/report_limit.h"
#include "platform/os/tasks.h"

namespace captcha {
namespace {

// Made by Setup, never destroyed.
removalQueue* removalsOfProcess = nullptr;

std::string pathOf(std::string_view id, fileKind kind) {
  return kind == fileKind::picture ? ImagePath(id) : AudioPath(id);
}

// How long an idle removal worker waits for more before its thread ends:
// under any steady flow of challenges one worker lives on.
constexpr os::Duration workerLinger = std::chrono::seconds(1);

// The listing of the image directory, or nothing after its line.
std::optional<std::vector<os::FileEntry>> listDirectory() {
  const std::string& dir = conf::Conf.CaptchaDirectory;
  auto listing = os::ListFiles(dir);
  if (!listing) {
    base::Report("ERROR: cannot list captcha directory %q: %s\n", dir,
                 listing.error().message);
    return std::nullopt;
  }
  return std::move(*listing);
}

void adoptLeftovers(removalQueue& removals) {
  const auto listing = listDirectory();
  if (!listing) return;
  adoptPictures(removals, os::RealClock(), *listing,
                std::chrono::system_clock::now(), conf::Conf.CaptchaExpiration);
}

// The start-up removal of an earlier process's pictures, run in the
// background; the orderly stop waits for its end.
struct leftoverRemoval {
  std::mutex mutex;  // guards done
  std::condition_variable ended;
  bool done = false;
};
leftoverRemoval& leftovers = *new leftoverRemoval;

void removeLeftoversInTheBackground() {
  os::RealScheduler().Spawn([] {
    if (const auto listing = listDirectory()) {
      RemoveLeftovers(os::RealFiles(), *listing, [](std::string_view id) {
        return !captchaengine::globalStore->Get(id, false).empty();
      });
    }
    std::lock_guard lock(leftovers.mutex);
    leftovers.done = true;
    leftovers.ended.notify_all();
  });
}

// Lines that a full disk or a store out of reach could repeat for every
// request.
os::ReportLimit& writeFailures = *new os::ReportLimit("ERROR: cannot write");
os::ReportLimit& storeFailures =
    *new os::ReportLimit("ERROR: cannot store captcha");

}  // namespace

removalQueue& globalRemovals() {
  assert(removalsOfProcess != nullptr);
  return *removalsOfProcess;
}

void Setup() {
  captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
      captchaengine::CollectNum, conf::Conf.CaptchaExpiration));
  removalsOfProcess = new removalQueue(
      os::RealFiles(), os::RealClock(), os::RealScheduler(),
      conf::Conf.CaptchaExpiration,
      static_cast<std::size_t>(conf::Conf.CaptchaMaxPending),
      static_cast<std::uint64_t>(conf::Conf.CaptchaMaxBytes), workerLinger);
  // A shared store still holds the challenges of an earlier process, to be
  // answered here or elsewhere: their pictures stay for their lifetime. The
  // memory store died with that process, and its pictures can never be
  // answered: they go at once, without delaying the start.
  if (conf::Conf.CaptchaStore == "memory") {
    std::lock_guard lock(leftovers.mutex);
    leftovers.done = false;
    removeLeftoversInTheBackground();
  } else {
    adoptLeftovers(*removalsOfProcess);
  }
  metrics::Registry& figures = metrics::Default();
  figures.GaugeFunction(
      "contactd_challenges_live",
      "Challenges issued by this process within their lifetime.", {},
      [] { return static_cast<double>(globalRemovals().live()); });
  figures.GaugeFunction(
      "contactd_pending_picture_removals",
      "Pictures waiting for their removal, adopted ones included.", {},
      [] { return static_cast<double>(globalRemovals().pending()); });
}

std::size_t RemovePendingPictures() {
  // A shared store keeps the challenges for the other instances: their
  // pictures stay until their lifetime ends.
  if (conf::Conf.CaptchaStore != "memory") return 0;
  {
    // Not before the start-up's removal is over, so that nothing it was
    // about to remove stays.
    std::unique_lock lock(leftovers.mutex);
    leftovers.ended.wait(lock, [] { return leftovers.done; });
  }
  return globalRemovals().removeAll();
}

void HandleNew(http::ResponseWriter& w, const http::Request& r) {
  handleNew(w, r, os::RealFiles(), globalRemovals(), guard::Configured());
}

bool IssuedId(std::string_view id) {
  return id.size() == captchaengine::idLen &&
         id.find_first_not_of(captchaengine::idChars) == std::string_view::npos;
}

std::string ImagePath(std::string_view id) {
  assert(IssuedId(id));
  std::string name(id);
  name += ".png";
  return os::JoinPath(conf::Conf.CaptchaDirectory, name);
}

std::string AudioPath(std::string_view id) {
  assert(IssuedId(id));
  std::string name(id);
  name += ".wav";
  return os::JoinPath(conf::Conf.CaptchaDirectory, name);
}

void RemoveImage(os::FileSystem& files, std::string_view id,
                 std::string_view format) {
  if (!IssuedId(id)) return;
  auto remove = [&](fileKind kind) {
    const auto removed = removeFile(files, id, kind);
    if (removed || removed.error().code == base::Code::NotFound) return;
    base::Report(format, pathOf(id, kind), removed.error().message);
  };
  remove(fileKind::picture);
  // The spoken challenge, when there may be one, goes with its picture.
  if (conf::Conf.CaptchaAudio) remove(fileKind::sound);
}

// By path, each time: a folder renamed away, or removed and made anew, is
// followed at once. (A folder opened once and used by descriptor would save
// the kernel a path walk per file, but would go on writing into a folder
// moved away, where nobody serves the pictures and no removal looks.)
base::Result<std::unique_ptr<os::Writer>> createFile(os::FileSystem& files,
                                                     std::string_view id,
                                                     fileKind kind) {
  return files.Create(pathOf(id, kind));
}

base::Result<std::unique_ptr<os::Reader>> openFile(os::FileSystem& files,
                                                   std::string_view id,
                                                   fileKind kind) {
  return files.Open(pathOf(id, kind));
}

base::Result<void> removeFile(os::FileSystem& files, std::string_view id,
                              fileKind kind) {
  return files.Remove(pathOf(id, kind));
}

void handleNew(http::ResponseWriter& w, const http::Request& r,
               os::FileSystem& files, removalQueue& removals,
               const guard::Defences& defences) {
  if (r.Method != "POST") {
    api::Reply(w, 405, {false, ""});
    return;
  }
  if (!removals.reserve()) {
    ops::Count(ops::Challenge::Refused);
    api::Reply(w, 503, {false, ""});
    return;
  }
  auto created = captchaengine::TryNewLen(conf::Conf.CaptchaLength);
  if (!created) {
    removals.release();
    storeFailures.Report("ERROR: cannot store captcha: %s\n",
                         created.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  std::string id = std::move(*created);
  // Without a picture a challenge is its id and its work; it still holds a
  // place in the bound until its lifetime ends.
  const auto bytes = defences.Picture ? writePicture(files, id)
                                      : std::optional<std::uint64_t>(0);
  if (!bytes) {
    removals.release();
    ops::Count(ops::Challenge::WriteFailed);
    api::Reply(w, 500, {false, ""});
    return;
  }
  removals.addReserved(id, *bytes);
  ops::Count(ops::Challenge::Issued);
  guard::Work work = guard::WorkOf(defences, id);
  api::Reply(w, 200, {true, std::move(id)},
             {std::move(work.Salt), work.Bits, defences.Picture});
}

base::Result<std::int64_t> countingWriter::Write(
    std::span<const std::uint8_t> data) {
  auto n = inner.Write(data);
  if (n) total += static_cast<std::uint64_t>(*n);
  return n;
}

bool writeImage(std::string_view id) { return writeImage(os::RealFiles(), id); }

bool writeImage(os::FileSystem& files, std::string_view id) {
  return writePicture(files, id).has_value();
}

std::optional<std::uint64_t> writePicture(os::FileSystem& files,
                                          std::string_view id) {
  const std::string path = ImagePath(id);
  auto file = createFile(files, id, fileKind::picture);
  if (!file) {
    writeFailures.Report("ERROR: cannot write file %q: %s\n", path,
                         file.error().message);
    return std::nullopt;
  }
  countingWriter counted(**file);
  const auto written = captchaengine::WriteImage(
      counted, id, conf::Conf.CaptchaWidth, conf::Conf.CaptchaHeight);
  file->reset();  // closes the file on both paths
  if (!written) {
    writeFailures.Report("ERROR: cannot write captcha into file %q: %s\n", path,
                         written.error().message);
    // A part of a picture is no use to anyone, and nothing would remove it.
    static_cast<void>(removeFile(files, id, fileKind::picture));
    return std::nullopt;
  }
  return counted.total;
}

}  // namespace captcha
