#include "back/pkg/captcha/captcha.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <utility>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/audio.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/image.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/os/file.h"
#include "platform/os/tasks.h"

namespace captcha {
namespace {

// Files removed by one run of the drain before it yields the timer thread to
// the other tasks waiting there (the store's sweeps).
constexpr int drainBatch = 64;

// The longest delay handed to the scheduler. A later entry is reached by
// re-arming, so that the scheduler never adds a delay near the end of the
// clock's range to its own time.
constexpr os::Duration longestDelay = std::chrono::hours(24 * 365 * 100);

removalQueue& globalRemovals() {
  static auto* removals =
      new removalQueue(os::RealFiles(), os::RealClock(), os::RealScheduler(),
                       conf::Conf.CaptchaExpiration);
  return *removals;
}

}  // namespace

void Setup() {
  captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
      captchaengine::CollectNum, conf::Conf.CaptchaExpiration));
  globalRemovals();
}

void HandleNew(http::ResponseWriter& w, const http::Request& r) {
  handleNew(w, r, os::RealFiles(), globalRemovals());
}

std::string ImagePath(std::string_view id) {
  std::string name(id);
  name += ".png";
  return os::JoinPath(conf::Conf.CaptchaDirectory, name);
}

void RemoveImage(os::FileSystem& files, std::string_view id,
                 std::string_view format) {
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
  auto created = captchaengine::TryNewLen(conf::Conf.CaptchaLength);
  if (!created) {
    base::Report("ERROR: cannot store captcha: %s\n", created.error().message);
    api::Reply(w, 500, {false, ""});
    return;
  }
  std::string id = std::move(*created);
  if (!writeImage(files, id)) {
    api::Reply(w, 500, {false, ""});
    return;
  }
  removals.add(id);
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

removalQueue::removalQueue(os::FileSystem& fileSystem, os::Clock& time,
                           os::Scheduler& timers, os::Duration life)
    : files(fileSystem), clock(time), scheduler(timers), lifetime(life) {}

void removalQueue::add(std::string_view id) {
  assert(id.size() == captchaengine::idLen);
  entry e;
  std::copy_n(id.begin(), std::min(id.size(), captchaengine::idLen),
              e.id.begin());
  std::lock_guard lock(mutex);
  // The due time is taken under the lock, so the queue stays in due order.
  e.due = os::AddSaturated(clock.Now(), lifetime);
  queue.push_back(e);
  if (!armed) arm();
}

std::size_t removalQueue::pending() {
  std::lock_guard lock(mutex);
  return queue.size();
}

void removalQueue::arm() {
  const os::Duration delay =
      std::min(queue.front().due - clock.Now(), longestDelay);
  scheduler.After(delay, [this] { drain(); });
  armed = true;
}

void removalQueue::drain() {
  for (int done = 0;; ++done) {
    std::array<char, captchaengine::idLen> id;
    {
      std::lock_guard lock(mutex);
      if (queue.empty()) {
        armed = false;
        return;
      }
      if (done == drainBatch || queue.front().due > clock.Now()) {
        arm();
        return;
      }
      id = queue.front().id;
      queue.pop_front();
    }
    remove(id);
  }
}

void removalQueue::remove(const std::array<char, captchaengine::idLen>& id) {
  // Without a line break: the next message continues this line.
  RemoveImage(files, {id.data(), id.size()},
              "ERROR: cannot remove captcha image after expiration %q: %s");
}

}  // namespace captcha
