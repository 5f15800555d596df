#include "captchaengine/captcha.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "captchaengine/random.h"
#include "platform/base/ascii.h"
#include "platform/base/diag.h"
#include "platform/base/fatal_error.h"
#include "platform/os/random.h"

namespace captchaengine {

const base::Error& ErrNotFound =
    *new base::Error{base::Code::NotFound, "captcha: id not found"};

std::shared_ptr<Store>& globalStore =
    *new std::shared_ptr<Store>(NewMemoryStore(CollectNum, Expiration));

void SetCustomStore(std::shared_ptr<Store> s) { globalStore = std::move(s); }

namespace {

drawnChallenge draw(os::RandomSource& source, std::int64_t length) {
  // Only a bug can get here with a negative count (the configuration refuses
  // one); it ends the request like any other misuse of the draws, before
  // anything is drawn or stored.
  if (length < 0)
    throw base::FatalError("captcha: bad length argument for NewLen");
  return randomChallenge(source, length);
}

}  // namespace

// The store is reached without copying the shared pointer: globalStore only
// changes before the threads that call these exist.
std::string NewLen(os::RandomSource& source, std::int64_t length) {
  drawnChallenge c = draw(source, length);
  globalStore->Set(c.id, c.digits);
  return std::move(c.id);
}

base::Result<std::string> TryNewLen(os::RandomSource& source,
                                    std::int64_t length) {
  drawnChallenge c = draw(source, length);
  if (auto stored = globalStore->TrySet(c.id, c.digits); !stored)
    return std::move(stored).error();
  return std::move(c.id);
}

base::Result<std::string> TryNewLen(std::int64_t length) {
  return TryNewLen(os::SystemRandom(), length);
}

std::string NewLen(std::int64_t length) {
  return NewLen(os::SystemRandom(), length);
}

namespace {

// The challenge `id`, removed from the store; nullopt when the store could
// not be asked (and then the line is written).
std::optional<Found> take(std::string_view id) {
  auto found = globalStore->Find(id, true);
  if (!found) {
    base::Report("ERROR: cannot check captcha: %s\n", found.error().message);
    return std::nullopt;
  }
  return *std::move(found);
}

// The age of the challenge when `answer` is right; nullopt otherwise.
std::optional<os::Duration> verifyValues(std::string_view id,
                                         std::span<const std::uint8_t> answer) {
  if (answer.empty()) return std::nullopt;
  // Removed before comparing, so a wrong answer uses the challenge up too.
  const auto found = take(id);
  if (!found || found->digits.empty() ||
      !std::ranges::equal(found->digits, answer)) {
    return std::nullopt;
  }
  return found->age;
}

// The typed answer as digit values in `small` or, when longer, in `large`;
// nullopt when a byte stands for no digit.
std::optional<std::span<std::uint8_t>> typedValues(
    std::string_view digits, std::array<std::uint8_t, 32>& small,
    std::vector<std::uint8_t>& large) {
  std::span<std::uint8_t> ns;
  if (digits.size() <= small.size()) {
    ns = std::span(small).first(digits.size());
  } else {
    large.resize(digits.size());
    ns = large;
  }
  // A blank or a comma stands for the digit 0 at its place; it is not
  // skipped, so the answer keeps one value per byte.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (base::IsDigit(c)) {
      ns[i] = static_cast<std::uint8_t>(c - '0');
    } else if (c != ' ' && c != ',') {
      return std::nullopt;
    }
  }
  return ns;
}

}  // namespace

bool Verify(std::string_view id, const Digits& digits) {
  return verifyValues(id, digits).has_value();
}

std::optional<os::Duration> ClaimAge(std::string_view id) {
  const auto found = take(id);
  if (!found || found->digits.empty()) return std::nullopt;
  return found->age;
}

bool VerifyString(std::string_view id, std::string_view digits) {
  return VerifyStringAge(id, digits).has_value();
}

std::optional<os::Duration> VerifyStringAge(std::string_view id,
                                            std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  // Typed answers are short; a long one takes the heap.
  std::array<std::uint8_t, 32> small{};
  std::vector<std::uint8_t> large;
  const auto ns = typedValues(digits, small, large);
  if (!ns) return std::nullopt;
  return verifyValues(id, *ns);
}

}  // namespace captchaengine
