#include "back/pkg/captcha/captcha.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <utility>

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
#include "platform/os/tasks.h"

namespace captcha {
namespace {

// Made by Setup, never destroyed.
removalQueue* removalsOfProcess = nullptr;

removalQueue& globalRemovals() {
  assert(removalsOfProcess != nullptr);
  return *removalsOfProcess;
}

void adoptLeftovers(removalQueue& removals) {
  const std::string& dir = conf::Conf.CaptchaDirectory;
  const auto listing = os::ListFiles(dir);
  if (!listing) {
    base::Report("ERROR: cannot list captcha directory %q: %s\n", dir,
                 listing.error().message);
    return;
  }
  adoptPictures(removals, os::RealClock(), *listing,
                std::chrono::system_clock::now(), conf::Conf.CaptchaExpiration);
}

}  // namespace

void Setup() {
  captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
      captchaengine::CollectNum, conf::Conf.CaptchaExpiration));
  removalsOfProcess =
      new removalQueue(os::RealFiles(), os::RealClock(), os::RealScheduler(),
                       conf::Conf.CaptchaExpiration,
                       static_cast<std::size_t>(conf::Conf.CaptchaMaxPending));
  adoptLeftovers(*removalsOfProcess);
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
  return globalRemovals().removeAll();
}

void HandleNew(http::ResponseWriter& w, const http::Request& r) {
  handleNew(w, r, os::RealFiles(), globalRemovals());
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
  auto remove = [&](const std::string& path) {
    const auto removed = files.Remove(path);
    if (removed || removed.error().code == base::Code::NotFound) return;
    base::Report(format, path, removed.error().message);
  };
  remove(ImagePath(id));
  // The spoken challenge, when there may be one, goes with its picture.
  if (conf::Conf.CaptchaAudio) remove(AudioPath(id));
}

void handleNew(http::ResponseWriter& w, const http::Request& r,
               os::FileSystem& files, removalQueue& removals) {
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
    base::Report("ERROR: cannot store captcha: %s\n", created.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  std::string id = std::move(*created);
  if (!writeImage(files, id)) {
    removals.release();
    ops::Count(ops::Challenge::WriteFailed);
    api::Reply(w, 500, {false, ""});
    return;
  }
  removals.addReserved(id);
  ops::Count(ops::Challenge::Issued);
  api::Reply(w, 200, {true, std::move(id)});
}

bool writeImage(std::string_view id) { return writeImage(os::RealFiles(), id); }

bool writeImage(os::FileSystem& files, std::string_view id) {
  const std::string path = ImagePath(id);
  auto file = files.Create(path);
  if (!file) {
    base::Report("ERROR: cannot write file %q: %s\n", path,
                 file.error().message);
    return false;
  }
  const auto written = captchaengine::WriteImage(
      **file, id, conf::Conf.CaptchaWidth, conf::Conf.CaptchaHeight);
  file->reset();  // closes the file on both paths
  if (!written) {
    base::Report("ERROR: cannot write captcha into file %q: %s\n", path,
                 written.error().message);
    return false;
  }
  return true;
}

}  // namespace captcha
