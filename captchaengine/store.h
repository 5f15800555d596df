// The challenge store: the digits of every issued challenge by id, kept in
// memory until the challenge is checked or swept away after its lifetime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "captchaengine/digits.h"
#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace os {
class Scheduler;
}

namespace captchaengine {

// An insertion that makes the count of insertions since the last sweep
// exceed CollectNum starts a sweep of expired challenges.
inline constexpr std::int64_t CollectNum = 100;

// The lifetime of a challenge in the engine's initial store.
inline constexpr os::Duration Expiration = std::chrono::minutes(10);

// A challenge as Store::Find sees it.
struct Found {
  Digits digits;  // empty: no challenge under that id
  // How long ago the challenge was stored, never negative; UnknownAge when
  // the store keeps no time. Zero when nothing was found.
  os::Duration age{};
};

// The age of a challenge in a store that keeps no time: longer than any
// lifetime, so that a rule "younger than X" never holds for it.
inline constexpr os::Duration UnknownAge = os::Duration::max();

// Where challenges are kept. Implementations are safe for concurrent use.
class Store {
 public:
  virtual ~Store() = default;

  // The digits stored for `id`, or an empty sequence when there are none.
  // With `clear` the id is removed, so that of several concurrent calls
  // with `clear` for one id at most one gets the digits. The age of an
  // entry is not looked at.
  virtual Digits Get(std::string_view id, bool clear) = 0;

  // Stores `digits` under `id` (any text), replacing an earlier value.
  virtual void Set(std::string_view id, const Digits& digits) = 0;

  // Set for a store that can fail to keep the digits (one on another
  // server): an error, with its context, when they were not stored. The
  // default calls Set and succeeds.
  virtual base::Result<void> TrySet(std::string_view id, const Digits& digits);

  // Get that tells a failure to look apart from an id that is not there:
  // an error, with its context, when the store could not be asked, and
  // then nothing was removed as far as this process knows. Otherwise Get's
  // result. The default calls Get and never fails.
  virtual base::Result<Digits> TryGet(std::string_view id, bool clear);

  // TryGet that also tells how long ago the challenge was stored (the time
  // since its Set, as this store measures it, in whole milliseconds: the
  // in-memory store by its clock (right for ages below 49 days), a shared
  // store by the server's, so that every process sharing it agrees, across
  // restarts too). Failure and `clear` as in TryGet. The default calls
  // TryGet and gives UnknownAge.
  virtual base::Result<Found> Find(std::string_view id, bool clear);
};

// A new, empty in-memory store. An insertion that makes more than
// `collectNum` insertions since the last sweep (every insertion, for 0 or
// less) starts a sweep, which removes every challenge stored more than
// `expiration` before the time the sweep runs. A sweep is a task due at once
// on the scheduler (Scheduler::After with no delay) and holds its own
// reference to the store. Neither argument is checked. The first form uses
// os::RealClock() and os::RealScheduler(); the second takes a monotonic
// clock and a scheduler, which must outlive the store and its sweeps.
std::shared_ptr<Store> NewMemoryStore(std::int64_t collectNum,
                                      os::Duration expiration);
std::shared_ptr<Store> NewMemoryStore(std::int64_t collectNum,
                                      os::Duration expiration, os::Clock& clock,
                                      os::Scheduler& scheduler);

}  // namespace captchaengine
