#include "captchaengine/redis_store.h"

#include <algorithm>
#include <utility>

#include "platform/base/diag.h"
#include "platform/os/report_limit.h"
#include "platform/redis/redis.h"

namespace captchaengine {
namespace {

// Whole milliseconds, rounded up: Redis keeps expiries in milliseconds and
// refuses one of zero or less, and a challenge must never vanish before its
// lifetime. A zero or negative lifetime becomes the shortest one Redis has.
std::string expiryMillis(os::Duration d) {
  if (d <= os::Duration::zero()) return "1";
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d);
  return std::to_string(ms.count());
}

class redisStore final : public Store {
 public:
  redisStore(std::unique_ptr<redis::Pool> connections, std::string keyPrefix,
             os::Duration expiration, std::size_t longest)
      : pool(std::move(connections)),
        prefix(std::move(keyPrefix)),
        px(expiryMillis(expiration)),
        lifetimeMs(std::stoll(px)),
        maxDigits(longest) {}

  Digits Get(std::string_view id, bool clear) override {
    auto digits = TryGet(id, clear);
    if (digits) return std::move(*digits);
    failures.Report("ERROR: captcha store: %s\n", digits.error().message);
    return {};
  }

  void Set(std::string_view id, const Digits& digits) override {
    if (auto stored = TrySet(id, digits); !stored)
      failures.Report("ERROR: captcha store: %s\n", stored.error().message);
  }

  base::Result<void> TrySet(std::string_view id,
                            const Digits& digits) override {
    const std::string key = prefix + std::string(id);
    // An empty vector may have no storage at all; the client copies from
    // the pointer it is given whatever the length.
    const std::string_view value =
        digits.empty()
            ? std::string_view("")
            : std::string_view(reinterpret_cast<const char*>(digits.data()),
                               digits.size());
    const std::string_view args[] = {"SET", key, value, "PX", px, "NX"};
    auto reply = pool->Command(args);
    if (!reply) return std::move(reply).error();
    // NX: the key was there, and another challenge must not be replaced.
    if (reply->Type == redis::Reply::Kind::Nil)
      return base::Fail(where() + ": SET: id already in use");
    return {};
  }

  // The key's remaining time and its value in one round trip. The time is
  // asked first: should the key expire between the two, the value is gone
  // too, and what was found is never older than it says.
  base::Result<Found> Find(std::string_view id, bool clear) override {
    const std::string key = prefix + std::string(id);
    const std::string_view ttl[] = {"PTTL", key};
    const std::string_view get[] = {clear ? "GETDEL" : "GET", key};
    const redis::Args commands[] = {ttl, get};
    auto replies = pool->Pipeline(commands);
    if (!replies) return std::move(replies).error();
    Digits digits = digitsOf((*replies)[1], key);
    if (digits.empty()) return Found{};
    return Found{std::move(digits), ageOf((*replies)[0])};
  }

  base::Result<Digits> TryGet(std::string_view id, bool clear) override {
    const std::string key = prefix + std::string(id);
    const std::string_view args[] = {clear ? "GETDEL" : "GET", key};
    auto reply = pool->Command(args);
    if (!reply) return std::move(reply).error();
    return digitsOf(*reply, key);
  }

 private:
  std::string where() const { return pool->Name(); }

  // The digits of a value read from the server when it has the form this
  // store writes (1 to maxDigits bytes, each 0-9); anything else, put there
  // by someone else, counts as no challenge. The server is not trusted:
  // such a value could index past a table of digit shapes or sounds.
  Digits digitsOf(const redis::Reply& value, std::string_view key) {
    if (value.Type != redis::Reply::Kind::String || value.Text.empty())
      return {};
    const std::string_view text = value.Text;
    const bool digitsOnly = std::all_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 9;
    });
    if (text.size() > maxDigits || !digitsOnly) {
      badValues.Report(
          "ERROR: captcha store: %s: value of %q is no challenge (%d bytes), "
          "taken as none\n",
          where(), key, text.size());
      return {};
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Digits(bytes, bytes + text.size());
  }

  // The lifetime written with the key less the time it has left. A key
  // without an expiry (-1, never written by this store) or one with more
  // time left than this store gives (another process configured with a
  // longer lifetime) counts as just stored.
  os::Duration ageOf(const redis::Reply& pttl) const {
    if (pttl.Type != redis::Reply::Kind::Integer || pttl.Integer < 0 ||
        pttl.Integer > lifetimeMs)
      return os::Duration::zero();
    return std::chrono::milliseconds(lifetimeMs - pttl.Integer);
  }

  const std::unique_ptr<redis::Pool> pool;
  const std::string prefix;
  const std::string px;
  const std::int64_t lifetimeMs;  // px as a number
  const std::size_t maxDigits;
  os::ReportLimit failures{"ERROR: captcha store"};
  os::ReportLimit badValues{"ERROR: captcha store: values no challenge"};
};

// One connection and a PING: a refused password or database, or a server
// that wants a password and got none, is a mistake in the configuration,
// better told at start-up than at the first visitor. A server that cannot
// be reached (yet) passes: the pool retries it later.
base::Result<void> refusal(redis::Connector& connector) {
  auto first = connector.Connect();
  if (!first) {
    if (first.error().code != base::Code::Failed ||
        first.error().message.starts_with("connect: "))
      return {};
    return std::move(first).error();
  }
  const std::string_view ping[] = {"PING"};
  auto pong = (*first)->Command(ping);
  if (!pong && (*first)->Usable()) return std::move(pong).error();
  return {};
}

}  // namespace

std::shared_ptr<Store> NewRedisStore(std::unique_ptr<redis::Pool> pool,
                                     std::string prefix,
                                     os::Duration expiration,
                                     std::size_t maxDigits) {
  return std::make_shared<redisStore>(std::move(pool), std::move(prefix),
                                      expiration, maxDigits);
}

base::Result<std::shared_ptr<Store>> NewRedisStore(std::string_view url,
                                                   os::Duration expiration,
                                                   std::size_t maxDigits) {
  auto address = redis::ParseUrl(url);
  if (!address) return std::move(address).error();
  const std::string where = "redis " + redis::Where(*address);
  auto connector =
      redis::NewConnector(*address, RedisTimeout, RedisMaxReplyBytes);
  if (auto refused = refusal(*connector); !refused)
    return base::Error{refused.error().code,
                       where + ": " + refused.error().message};
  redis::PoolOptions options;
  options.Size = RedisConnections;
  options.Wait = RedisTimeout;
  auto pool = std::make_unique<redis::Pool>(std::move(connector), where,
                                            options, os::RealClock());
  return NewRedisStore(std::move(pool), std::string(RedisKeyPrefix), expiration,
                       maxDigits);
}

}  // namespace captchaengine
