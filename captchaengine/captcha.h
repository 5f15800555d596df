// The CAPTCHA engine's public face: create a challenge, check an answer once,
// and the process-wide challenge store they use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "captchaengine/digits.h"
#include "captchaengine/store.h"
#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace os {
class RandomSource;
}

namespace captchaengine {

// The error for an id that the store does not hold (code NotFound, text
// "captcha: id not found"). Never destroyed.
extern const base::Error& ErrNotFound;

// The process-wide store, at first NewMemoryStore(CollectNum, Expiration).
// Set once at start-up, before other threads use it, and only read
// afterwards; never destroyed.
extern std::shared_ptr<Store>& globalStore;

// Makes `s` the process-wide store. Takes no lock: call it before any other
// thread uses the engine. REQUIRES: s is not null.
void SetCustomStore(std::shared_ptr<Store> s);

// Draws a new id, then `length` random digits, stores them in globalStore
// and returns the id. A failing random source throws base::FatalError and
// stores nothing; so does a negative `length` ("captcha: bad length
// argument for NewLen"). Thread-safe. The second form draws from `source`.
std::string NewLen(std::int64_t length);
std::string NewLen(os::RandomSource& source, std::int64_t length);

// NewLen through Store::TrySet: the store's error when it could not keep
// the challenge (a shared store out of reach), so that no id is handed out
// that nobody could answer. Throws as NewLen does. Thread-safe.
base::Result<std::string> TryNewLen(std::int64_t length);
base::Result<std::string> TryNewLen(os::RandomSource& source,
                                    std::int64_t length);

// True when `digits` is not empty and equals the digits stored for `id`.
// A non-empty answer removes the challenge first, right or wrong, so a
// challenge is accepted at most once however many threads check it.
// An empty answer returns false and leaves the store alone. A store that
// cannot be asked (Store::TryGet fails) makes the answer false, with one
// line "ERROR: cannot check captcha: <reason>" to the diagnostics; so an
// answer is never taken as right unless the store confirmed it. Thread-safe.
bool Verify(std::string_view id, const Digits& digits);

// Verify with the answer as typed: each byte "0".."9" is that digit, a
// blank or a comma is the digit 0 at its place. Any other byte, or an empty
// text, returns false without touching the store. Thread-safe.
bool VerifyString(std::string_view id, std::string_view digits);

// Removes the challenge `id`, whatever its digits, and tells how long ago it
// was stored, as VerifyStringAge; nullopt when the store holds no such id.
// For challenges answered by other means than digits (a proof of work). A
// store that cannot be asked writes the line of Verify. Thread-safe.
std::optional<os::Duration> ClaimAge(std::string_view id);

// VerifyString that tells, for a right answer, how long ago the challenge was
// stored (Store::Find's age: UnknownAge when the store keeps no time);
// nullopt for a refused answer. Thread-safe.
std::optional<os::Duration> VerifyStringAge(std::string_view id,
                                            std::string_view digits);

}  // namespace captchaengine
