// The challenge store in a Redis server, so that challenges outlive a restart
// and every instance of the service that shares the server knows them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "captchaengine/store.h"
#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace redis {
class Pool;
}

namespace captchaengine {

// The prefix of every key the store writes: "<prefix><id>".
inline constexpr std::string_view RedisKeyPrefix = "contactd:captcha:";

// Each command's time limit, and how long a command waits for a connection.
inline constexpr os::Duration RedisTimeout = std::chrono::seconds(1);

// The longest reply the store reads to one command: far more than any
// value it writes (a challenge has at most a hundred digits) or any error the
// server sends, far less than what would hurt to hold.
inline constexpr std::size_t RedisMaxReplyBytes = 4096;

// Connections the store keeps open at most.
inline constexpr std::size_t RedisConnections = 32;

// A store in the Redis server of `url` ("redis://[:password@]host[:port][/db]",
// see redis::ParseUrl). Each challenge is one key holding its digits as raw
// bytes (0-9), written with `expiration` (rounded up to whole milliseconds,
// at least 1) as the key's expiry and only if the key is new; Get without
// `clear` reads the key, Get with `clear` reads and deletes it in one atomic
// step, so of any number of processes at most one gets the digits. Find
// asks the key's remaining time (PTTL) in the same round trip and gives the
// age as the lifetime less that time, on the server's clock.
//
// The store differs from the in-memory one where a shared server needs it:
// TrySet fails ("id already in use") instead of replacing an id that is
// there; TrySet and TryGet fail when the server cannot be reached or does not
// answer within RedisTimeout, after which connecting is retried with a
// growing pause; Set and Get write such a failure as one line to the
// diagnostics ("ERROR: captcha store: <reason>") and then act as if nothing
// was stored. Messages name the server as "redis host:port", never with the
// password.
//
// A value the store reads that is not of the form it writes (1 to
// `maxDigits` bytes, each 0-9; the server may hold anything under a key) is
// no challenge: lookups find nothing, after the line "ERROR: captcha store:
// redis host:port: value of <key quoted> is no challenge (<n> bytes), taken
// as none". Failure lines are limited to a few a second (os::ReportLimit),
// the rest counted. A reply longer than RedisMaxReplyBytes is a failure.
//
// Errors: a `url` that does not parse, and a server that refuses the
// password or the database at once; a server that cannot be reached yet is
// no error (the first command reports it). Thread-safe.
base::Result<std::shared_ptr<Store>> NewRedisStore(std::string_view url,
                                                   os::Duration expiration,
                                                   std::size_t maxDigits);

// The same over `pool`, with keys under `prefix`; for tests.
std::shared_ptr<Store> NewRedisStore(std::unique_ptr<redis::Pool> pool,
                                     std::string prefix,
                                     os::Duration expiration,
                                     std::size_t maxDigits);

}  // namespace captchaengine
