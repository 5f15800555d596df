/*
 * Turns duration text into a signed nanosecond count with integer arithmetic alone. parseDuration
 * strips the sign, then calls takePiece until the text is used up; each call consumes one number
 * and its unit from the front of the same view and yields a magnitude. Magnitudes are summed
 * unsigned, and the sign is applied last, because only a negative total may reach 2^63. The uncut
 * input travels along as `whole` so that errors can quote it in full.
 */
#include "back/pkg/conf/duration.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

#include "platform/base/ascii.h"
#include "platform/base/diag.h"

namespace conf {
namespace {

using base::IsDigit;

constexpr std::uint64_t limit = std::uint64_t{1} << 63;  // |INT64_MIN|

struct unit {
  std::string_view name;
  std::uint64_t nanoseconds;
};
constexpr unit units[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

std::string_view takeDigits(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && IsDigit(text[n])) ++n;
  const std::string_view digits = text.substr(0, n);
  text.remove_prefix(n);
  return digits;
}

// The value of a digit string, or nothing above 2^63.
std::optional<std::uint64_t> wholeValue(std::string_view digits) {
  std::uint64_t value = 0;
  for (const char c : digits) {
    // At most 922337203685477580 passes here, so the next step yields no more than
    // 9223372036854775809: it cannot wrap, and the check after it catches any excess over 2^63. An
    // empty string skips the loop and counts as 0, as in ".5s".
    if (value > (limit - 1) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

// floor(scale * 0.<digits>), exactly for any number of digits: multiplying
// from the last digit up leaves the integer part as the final carry, which
// stays below 10 * scale.
std::uint64_t fractionValue(std::string_view digits, std::uint64_t scale) {
  std::uint64_t carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // With "25" and a scale of 1000 the carry goes 0, 500, 250. The largest scale, an hour, keeps
    // the product plus carry below 3.6e13, far inside 64 bits.
    carry = (scale * static_cast<std::uint64_t>(*it - '0') + carry) / 10;
  }
  return carry;
}

// One piece such as "1.5h" at the front of `text`, in nanoseconds (at most
// 2^63), consumed from `text`.
base::Result<std::uint64_t> takePiece(std::string_view& text,
                                      std::string_view whole) {
  const auto invalid = [whole] {
    return base::Fail(base::Format("invalid duration %q", {whole}));
  };
  const auto outOfRange = [whole] {
    return base::Fail(base::Format("duration %q is out of range", {whole}));
  };
  // Reads text[0] unchecked, so the caller must pass non-empty text.
  if (text[0] != '.' && !IsDigit(text[0])) return invalid();
  const std::string_view integer = takeDigits(text);
  std::string_view fraction;
  if (!text.empty() && text[0] == '.') {
    text.remove_prefix(1);
    fraction = takeDigits(text);
  }
  if (integer.empty() && fraction.empty()) return invalid();
  // The unit runs to the next digit or point, so "1h-5m" yields the name "h-", which matches no
  // entry.
  std::size_t n = 0;
  while (n < text.size() && text[n] != '.' && !IsDigit(text[n])) ++n;
  const std::string_view name = text.substr(0, n);
  text.remove_prefix(n);
  if (name.empty()) {
    return base::Fail(base::Format("missing unit in duration %q", {whole}));
  }
  const auto u = std::find_if(std::begin(units), std::end(units),
                              [name](const unit& x) { return x.name == name; });
  if (u == std::end(units)) {
    return base::Fail(
        base::Format("unknown unit %q in duration %q", {name, whole}));
  }
  const std::optional<std::uint64_t> count = wholeValue(integer);
  // Dividing the limit keeps the product below from overflowing: for hours the quotient is
  // 2562047, so 2562048h is refused before it is multiplied.
  if (!count || *count > limit / u->nanoseconds) return outOfRange();
  const std::uint64_t value = *count * u->nanoseconds;
  const std::uint64_t part = fractionValue(fraction, u->nanoseconds);
  if (part > limit - value) return outOfRange();
  return value + part;
}

}  // namespace

base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view whole = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only this exact text may lack a unit; "00" goes on to takePiece and fails there.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty())
    return base::Fail(base::Format("invalid duration %q", {whole}));
  std::uint64_t total = 0;
  while (!text.empty()) {
    auto piece = takePiece(text, whole);
    if (!piece) return std::move(piece).error();
    // The total never exceeds the limit, so this subtraction cannot wrap, whereas adding first
    // could: two pieces of 2^63 would sum to 0.
    if (*piece > limit - total) {
      return base::Fail(base::Format("duration %q is out of range", {whole}));
    }
    total += *piece;
  }
  if (negative) {
    // -(2^63) is the one value whose magnitude has no positive counterpart.
    if (total == limit)
      return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total == limit)
    return base::Fail(base::Format("duration %q is out of range", {whole}));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace conf
