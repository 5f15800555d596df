#include "captchaengine/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "platform/os/tasks.h"

namespace captchaengine {
namespace {

// The head of a packed string (below): its first 8 bytes as one word.
std::uintptr_t packedWord(const unsigned char* bytes) {
  std::uintptr_t w;
  std::memcpy(&w, bytes, sizeof w);
  return w;
}

// The text of a packed string that is not vacant. Written once for every
// size, not per size in the class.
std::string_view packedView(const unsigned char* bytes) {
  if ((bytes[0] & 1) != 0) {
    return {reinterpret_cast<const char*>(bytes + 1),
            std::size_t{bytes[0]} >> 1};
  }
  const auto* block = reinterpret_cast<const unsigned char*>(packedWord(bytes));
  std::size_t length;
  std::memcpy(&length, block, sizeof length);
  return {reinterpret_cast<const char*>(block + sizeof length), length};
}

// A byte string of any length in `Size` bytes, so that a 20-character id and
// six digits need no allocation of their own. Up to Size - 1 bytes are kept
// inline, with (length << 1) | 1 in byte 0; a longer string is a heap block
// {length, bytes} whose pointer fills the first 8 bytes, and since such a
// pointer is aligned its low bit (byte 0 on this little-endian machine) is 0.
// All bytes zero is the vacant state, which no string has.
template <std::size_t Size>
class packedBytes {
  static_assert(Size >= sizeof(void*) && Size <= 128);
  static_assert(std::endian::native == std::endian::little);

 public:
  packedBytes() = default;
  explicit packedBytes(std::string_view s) { assign(s); }
  packedBytes(packedBytes&& other) noexcept { steal(other); }
  packedBytes& operator=(packedBytes&& other) noexcept {
    if (this != &other) release(), steal(other);
    return *this;
  }
  ~packedBytes() { release(); }

  bool vacant() const { return word() == 0; }

  // An independent copy. REQUIRES: !vacant().
  packedBytes copy() const { return packedBytes(view()); }

  // REQUIRES: !vacant().
  std::string_view view() const {
    assert(!vacant());
    return packedView(bytes);
  }

 private:
  void assign(std::string_view s) {
    if (s.size() < Size) {
      bytes[0] = static_cast<unsigned char>((s.size() << 1) | 1);
      std::copy(s.begin(), s.end(), bytes + 1);  // s.data() may be null
      return;
    }
    const std::size_t length = s.size();
    auto* block =
        static_cast<unsigned char*>(::operator new(sizeof length + length));
    assert((reinterpret_cast<std::uintptr_t>(block) & 1) == 0);
    std::memcpy(block, &length, sizeof length);
    std::memcpy(block + sizeof length, s.data(), length);
    std::memcpy(bytes, &block, sizeof block);
  }

  void steal(packedBytes& other) {
    std::memcpy(bytes, other.bytes, Size);
    std::memset(other.bytes, 0, Size);
  }

  void release() {
    if (!vacant() && !inlined()) ::operator delete(heap());
    std::memset(bytes, 0, Size);
  }

  bool inlined() const { return (bytes[0] & 1) != 0; }
  std::uintptr_t word() const { return packedWord(bytes); }
  void* heap() const { return reinterpret_cast<void*>(word()); }

  alignas(8) unsigned char bytes[Size] = {};
};

using packedId = packedBytes<24>;

// A challenge's digits with the millisecond they were stored, modulo 2^32
// (ages under 49 days come out right), in 8 bytes, so that a table slot is
// 32 bytes. Up to six digits of 0-15 are kept inline as nibbles: byte 0 is
// (length << 1) | 1, bytes 1-3 the nibbles, bytes 4-7 the stamp. Anything
// else is a heap block {stamp, length, bytes} whose aligned pointer (low
// bit 0) fills the word. All bytes zero is the vacant state.
class packedValue {
  static_assert(std::endian::native == std::endian::little);

 public:
  packedValue() = default;
  explicit packedValue(std::span<const std::uint8_t> digits) {
    const bool small =
        digits.size() <= 6 && std::all_of(digits.begin(), digits.end(),
                                          [](auto d) { return d < 16; });
    if (small) {
      bytes[0] = static_cast<unsigned char>((digits.size() << 1) | 1);
      for (std::size_t i = 0; i < digits.size(); ++i)
        bytes[1 + i / 2] |=
            static_cast<unsigned char>(digits[i] << (i % 2 * 4));
      return;
    }
    auto* block = static_cast<unsigned char*>(
        ::operator new(2 * sizeof(std::uint32_t) + digits.size()));
    assert((reinterpret_cast<std::uintptr_t>(block) & 1) == 0);
    const auto length = static_cast<std::uint32_t>(digits.size());
    std::memset(block, 0, sizeof(std::uint32_t));
    std::memcpy(block + sizeof(std::uint32_t), &length, sizeof length);
    if (!digits.empty())
      std::memcpy(block + 2 * sizeof(std::uint32_t), digits.data(),
                  digits.size());
    std::memcpy(bytes, &block, sizeof block);
  }
  packedValue(packedValue&& other) noexcept { steal(other); }
  packedValue& operator=(packedValue&& other) noexcept {
    if (this != &other) release(), steal(other);
    return *this;
  }
  ~packedValue() { release(); }

  bool vacant() const { return packedWord(bytes) == 0; }

  // REQUIRES: !vacant() for these.
  Digits digits() const {
    assert(!vacant());
    if (!inlined()) {
      const unsigned char* block = heap();
      std::uint32_t length;
      std::memcpy(&length, block + sizeof(std::uint32_t), sizeof length);
      const unsigned char* first = block + 2 * sizeof(std::uint32_t);
      return Digits(first, first + length);
    }
    Digits out(bytes[0] >> 1);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] =
          static_cast<std::uint8_t>((bytes[1 + i / 2] >> (i % 2 * 4)) & 15);
    return out;
  }
  std::uint32_t stamp() const {
    std::uint32_t ms;
    std::memcpy(&ms, stampAt(), sizeof ms);
    return ms;
  }
  void setStamp(std::uint32_t ms) { std::memcpy(stampAt(), &ms, sizeof ms); }
  // An independent copy; one kept inline costs no allocation, so that a
  // lookup allocates nothing under the store's lock.
  packedValue copy() const {
    packedValue c;
    if (inlined()) {
      std::memcpy(c.bytes, bytes, sizeof bytes);
      return c;
    }
    c = packedValue(digits());
    c.setStamp(stamp());
    return c;
  }

 private:
  bool inlined() const { return (bytes[0] & 1) != 0; }
  unsigned char* heap() const {
    return reinterpret_cast<unsigned char*>(packedWord(bytes));
  }
  const unsigned char* stampAt() const {
    return inlined() ? bytes + 4 : heap();
  }
  unsigned char* stampAt() { return inlined() ? bytes + 4 : heap(); }
  void steal(packedValue& other) {
    std::memcpy(bytes, other.bytes, sizeof bytes);
    std::memset(other.bytes, 0, sizeof bytes);
  }
  void release() {
    if (!vacant() && !inlined()) ::operator delete(heap());
    std::memset(bytes, 0, sizeof bytes);
  }

  alignas(8) unsigned char bytes[8] = {};
};

// The stamp of `t`: its milliseconds, modulo 2^32.
std::uint32_t stampOf(os::TimePoint t) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          t.time_since_epoch())
          .count());
}

// An id with its hash, computed before the store's lock is taken.
struct hashedId {
  explicit hashedId(std::string_view id)
      : text(id), hash(std::hash<std::string_view>{}(id)) {}
  std::string_view text;
  std::uint64_t hash;
};

// The map from id to digits: open addressing with linear probing in a
// power-of-two table at most three quarters full. A removal shifts the rest
// of its run back instead of leaving a marker, so lookups never wade through
// dead slots however many challenges have come and gone.
class digitsTable {
 public:
  // What is kept of one challenge: its digits and when they were stored.
  using value = packedValue;

  // The value stored for `id`, or nullptr.
  const value* find(const hashedId& id) const {
    const std::size_t i = locate(id);
    return i == absent ? nullptr : &slots[i].kept;
  }

  // Stores `kept` under `id`; `key` holds the id's bytes and is used only
  // when the id is new.
  void assign(const hashedId& id, packedId&& key, value&& kept) {
    if ((count + 1) * 4 > slots.size() * 3) grow();
    std::size_t i = home(id.hash);
    while (!slots[i].id.vacant() && slots[i].id.view() != id.text) i = next(i);
    if (slots[i].id.vacant()) slots[i].id = std::move(key), ++count;
    slots[i].kept = std::move(kept);
  }

  // Removes `id` and hands over its value; vacant digits when it is absent.
  value take(const hashedId& id) {
    const std::size_t i = locate(id);
    if (i == absent) return {};
    value kept = std::move(slots[i].kept);
    removeAt(i);
    return kept;
  }

  // Removes the id whose hash is `hash`, if one is there. Ids are told apart
  // by their 64-bit hashes here, which for the service's random ids never
  // meet; the time list keeps only the hash, 16 bytes less per challenge.
  void eraseHashed(std::uint64_t hash) {
    if (slots.empty()) return;
    for (std::size_t i = home(hash); !slots[i].id.vacant(); i = next(i)) {
      if (std::hash<std::string_view>{}(slots[i].id.view()) == hash) {
        removeAt(i);
        return;
      }
    }
  }

 private:
  struct slot {
    packedId id;  // vacant for a free slot
    value kept;
  };

  static constexpr std::size_t absent = ~std::size_t{0};

  std::size_t locate(const hashedId& id) const {
    if (slots.empty()) return absent;
    for (std::size_t i = home(id.hash);; i = next(i)) {
      if (slots[i].id.vacant()) return absent;
      if (slots[i].id.view() == id.text) return i;
    }
  }

  // Fibonacci hashing spreads the hash over the top bits, which pick the
  // slot, so ids whose hashes differ only in their high bits do not meet.
  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15) >> shift);
  }
  std::size_t home(const slot& s) const {
    return home(std::hash<std::string_view>{}(s.id.view()));
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots.size() - 1); }

  // Frees slot `gap` and moves later members of its run back into the hole
  // whenever that brings them no further from home, until the run ends.
  void removeAt(std::size_t gap) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = next(gap); !slots[i].id.vacant(); i = next(i)) {
      const std::size_t h = home(slots[i]);
      if (((i - h) & mask) >= ((i - gap) & mask)) {
        slots[gap] = std::move(slots[i]);
        gap = i;
      }
    }
    slots[gap] = slot{};
    --count;
  }

  void grow() {
    std::vector<slot> old(slots.empty() ? 16 : slots.size() * 2);
    old.swap(slots);
    shift = 64 - std::countr_zero(slots.size());
    for (slot& s : old) {
      if (s.id.vacant()) continue;
      std::size_t i = home(s);
      while (!slots[i].id.vacant()) i = next(i);
      slots[i] = std::move(s);
    }
  }

  std::vector<slot> slots;
  std::size_t count = 0;
  int shift = 64;
};

struct idByTimeValue {
  os::TimePoint timestamp;
  std::uint64_t hash;  // of the id
};

// The store is split by the ids' hashes into this many parts, each with its
// own lock, table and time list, so that threads on several cores rarely
// meet on one lock (at eight cores one reader/writer lock was the most
// waited-on futex of the service).
constexpr std::size_t shardCount = 16;

// One part of the store, on cache lines of its own.
struct alignas(64) shard {
  std::shared_mutex mutex;  // guards every field below but oldest
  digitsTable digitsById;
  std::deque<idByTimeValue> idByTime;  // oldest first
  // The time of idByTime's front in nanoseconds, the largest number when it
  // is empty: written under `mutex`, read by sweeps without it, so that a
  // sweep passes a part with nothing expired without taking its lock.
  std::atomic<std::int64_t> oldest{std::numeric_limits<std::int64_t>::max()};

  // REQUIRES: mutex held.
  void noteOldest() {
    oldest.store(idByTime.empty()
                     ? std::numeric_limits<std::int64_t>::max()
                     : idByTime.front().timestamp.time_since_epoch().count(),
                 std::memory_order_relaxed);
  }
};

}  // namespace

base::Result<void> Store::TrySet(std::string_view id, const Digits& digits) {
  Set(id, digits);
  return {};
}

base::Result<Digits> Store::TryGet(std::string_view id, bool clear) {
  return Get(id, clear);
}

base::Result<Found> Store::Find(std::string_view id, bool clear) {
  auto digits = TryGet(id, clear);
  if (!digits) return std::move(digits).error();
  if (digits->empty()) return Found{};
  return Found{std::move(*digits), UnknownAge};
}

// The in-memory Store. Sweeps run as background tasks holding their own
// reference to the store, so it is always made by std::make_shared.
class memoryStore final : public Store,
                          public std::enable_shared_from_this<memoryStore> {
 public:
  memoryStore(std::int64_t collectAfter, os::Duration lifetime, os::Clock& time,
              os::Scheduler& tasks)
      : clock(time),
        scheduler(tasks),
        collectNum(collectAfter),
        expiration(lifetime) {}

  // Hashing, copying and allocating happen outside the lock, which is held
  // only for the table and list work itself.
  Digits Get(std::string_view id, bool clear) override {
    const hashedId key(id);
    const digitsTable::value found = clear ? take(key) : copy(key);
    return found.vacant() ? Digits{} : found.digits();
  }

  base::Result<Found> Find(std::string_view id, bool clear) override {
    const hashedId key(id);
    const digitsTable::value found = clear ? take(key) : copy(key);
    if (found.vacant()) return Found{};
    // Modulo 2^32 ms, like the stamp; a clock that steps back (a fake one
    // in a test) would give a huge age, so a difference above half the
    // range counts as zero.
    const std::uint32_t ms = stampOf(clock.Now()) - found.stamp();
    const os::Duration age = ms > std::numeric_limits<std::uint32_t>::max() / 2
                                 ? os::Duration::zero()
                                 : std::chrono::milliseconds(ms);
    return Found{found.digits(), age};
  }

  void Set(std::string_view id, const Digits& digits) override {
    const hashedId key(id);
    packedId mapId(id);
    digitsTable::value value(digits);
    {
      shard& part = shardOf(key);
      std::unique_lock lock(part.mutex);
      // Read under the lock, so that the part's time list stays in order.
      const os::TimePoint now = clock.Now();
      value.setStamp(stampOf(now));
      // The time entry goes first: should the map fail to allocate, what
      // is left is an entry without an id, which a sweep drops, and never
      // an id that no sweep would reach.
      part.idByTime.push_back({now, key.hash});
      if (part.idByTime.size() == 1) part.noteOldest();
      part.digitsById.assign(key, std::move(mapId), std::move(value));
    }
    if (numStored.fetch_add(1, std::memory_order_relaxed) + 1 <= collectNum)
      return;
    // Every insertion past collectNum asks for a sweep of its own; only the
    // first of those not yet run puts a task on the scheduler, and that task
    // runs them all, one after another.
    if (sweepsWanted.fetch_add(1) > 0) return;
    // A task due at once on the scheduler's shared queue rather than a
    // thread of its own: starting a thread costs more than a hundred
    // insertions.
    scheduler.After(os::Duration::zero(),
                    [self = shared_from_this()] { self->sweep(); });
  }

 private:
  shard& shardOf(const hashedId& key) { return shards[key.hash % shardCount]; }

  digitsTable::value take(const hashedId& key) {
    shard& part = shardOf(key);
    std::unique_lock lock(part.mutex);
    return part.digitsById.take(key);
  }

  digitsTable::value copy(const hashedId& key) {
    shard& part = shardOf(key);
    std::shared_lock lock(part.mutex);
    const digitsTable::value* kept = part.digitsById.find(key);
    if (kept == nullptr) return {};
    return kept->copy();
  }

  void sweep() {
    while (collect()) {
    }
  }

  // One sweep. Returns whether more sweeps are wanted.
  bool collect() {
    const os::TimePoint now = clock.Now();
    numStored.store(0, std::memory_order_relaxed);
    // "timestamp + expiration before now", written so that no configured
    // lifetime, however long, can overflow the sum. An entry expiring
    // exactly at `now` stays.
    const auto expired = [&](os::TimePoint t) { return now - t > expiration; };
    for (shard& part : shards) {
      // A part with nothing expired is passed without its lock, and a part
      // busy with a request is left to the next sweep, which under load is
      // never far: the sweep never queues on the lock behind requests.
      const os::TimePoint oldest{
          os::Duration(part.oldest.load(std::memory_order_relaxed))};
      if (oldest == os::TimePoint::max()) continue;  // nothing stored
      if (!expired(oldest)) continue;
      std::unique_lock lock(part.mutex, std::try_to_lock);
      if (!lock.owns_lock()) continue;
      while (!part.idByTime.empty() &&
             expired(part.idByTime.front().timestamp)) {
        part.digitsById.eraseHashed(part.idByTime.front().hash);
        part.idByTime.pop_front();
      }
      part.noteOldest();
    }
    return sweepsWanted.fetch_sub(1) > 1;
  }

  os::Clock& clock;
  os::Scheduler& scheduler;
  std::array<shard, shardCount> shards;
  std::atomic<std::int64_t> numStored = 0;  // insertions since the last sweep
  std::atomic<std::int64_t> sweepsWanted = 0;  // asked for and not yet run
  const std::int64_t collectNum;
  const os::Duration expiration;
};

std::shared_ptr<Store> NewMemoryStore(std::int64_t collectNum,
                                      os::Duration expiration, os::Clock& clock,
                                      os::Scheduler& scheduler) {
  return std::make_shared<memoryStore>(collectNum, expiration, clock,
                                       scheduler);
}

std::shared_ptr<Store> NewMemoryStore(std::int64_t collectNum,
                                      os::Duration expiration) {
  return NewMemoryStore(collectNum, expiration, os::RealClock(),
                        os::RealScheduler());
}

}  // namespace captchaengine
