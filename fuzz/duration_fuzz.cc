// Duration notation: the loader's parser agrees with a slow one written here
// from the notation's rules (every number kept as decimal digits, no
// shortcut), and an accepted value read back from "<n>ns" and from its
// h/m/s/ns pieces is the same value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "back/pkg/conf/duration.h"
#include "fuzz/check.h"
#include "platform/base/quote.h"

namespace {

__extension__ typedef unsigned __int128 wide;
// Any magnitude at or above this is out of range either way.
constexpr wide cap = wide{1} << 100;
constexpr wide limit = wide{1} << 63;

wide capped(wide v) { return v > cap ? cap : v; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of decimal `digits`, held at `cap`.
wide decimal(std::string_view digits) {
  wide v = 0;
  for (char c : digits) v = capped(v * 10 + static_cast<unsigned>(c - '0'));
  return v;
}

// floor(0.<digits> * unit): the digits times unit as a decimal number, its
// last digits.size() digits dropped.
wide fraction(std::string_view digits, std::uint64_t unit) {
  std::string product(digits.size() + 20, '0');
  // Schoolbook: the product of the digit string and `unit`, written from
  // the right.
  wide carry = 0;
  std::size_t at = product.size();
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const wide p = static_cast<wide>(*it - '0') * unit + carry;
    product[--at] = static_cast<char>('0' + static_cast<int>(p % 10));
    carry = p / 10;
  }
  while (carry > 0) {
    product[--at] = static_cast<char>('0' + static_cast<int>(carry % 10));
    carry /= 10;
  }
  return decimal(
      std::string_view(product).substr(0, product.size() - digits.size()));
}

std::optional<std::uint64_t> unitOf(std::string_view name) {
  if (name == "ns") return 1;
  if (name == "us" || name == "\xC2\xB5s" || name == "\xCE\xBCs") return 1000;
  if (name == "ms") return 1000000;
  if (name == "s") return 1000000000;
  if (name == "m") return 60000000000;
  if (name == "h") return 3600000000000;
  return std::nullopt;
}

// The slow reading: nothing when the text is not duration notation or out
// of range.
std::optional<std::int64_t> slowParse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  wide total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t intStart = i;
    while (i < text.size() && digit(text[i])) ++i;
    const std::string_view whole = text.substr(intStart, i - intStart);
    std::string_view frac;
    if (i < text.size() && text[i] == '.') {
      const std::size_t fracStart = ++i;
      while (i < text.size() && digit(text[i])) ++i;
      frac = text.substr(fracStart, i - fracStart);
    }
    if (whole.empty() && frac.empty()) return std::nullopt;
    const std::size_t nameStart = i;
    while (i < text.size() && !digit(text[i]) && text[i] != '.') ++i;
    const auto unit = unitOf(text.substr(nameStart, i - nameStart));
    if (!unit) return std::nullopt;
    total =
        capped(total + capped(decimal(whole) * *unit) + fraction(frac, *unit));
  }
  if (negative) {
    if (total > limit) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<std::int64_t>(total - 1) - 1);
  }
  if (total >= limit) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

// `ns` in pieces: "[-]<h>h<m>m<s>s<ns>ns".
std::string pieces(std::int64_t ns) {
  wide magnitude =
      ns < 0 ? static_cast<wide>(-(ns + 1)) + 1 : static_cast<wide>(ns);
  std::string out = ns < 0 ? "-" : "";
  const std::uint64_t hour = 3600000000000, minute = 60000000000,
                      second = 1000000000;
  const auto part = [&](std::uint64_t unit, const char* name) {
    out += std::to_string(static_cast<std::uint64_t>(magnitude / unit)) + name;
    magnitude %= unit;
  };
  part(hour, "h");
  part(minute, "m");
  part(second, "s");
  part(1, "ns");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const auto fast = conf::parseDuration(text);
  const auto slow = slowParse(text);
  fuzz::Check(fast.has_value() == slow.has_value(),
              "the parsers disagree on whether the text is a duration");
  if (!fast) {
    fuzz::Check(
        fast.error().message.find(base::Quote(text)) != std::string::npos,
        "a failure does not quote the text");
    return 0;
  }
  const std::int64_t ns = fast->count();
  fuzz::Check(ns == *slow, "the parsers disagree on the value");
  const auto again = conf::parseDuration(std::to_string(ns) + "ns");
  fuzz::Check(again && again->count() == ns, "\"<n>ns\" does not read back");
  const auto split = conf::parseDuration(pieces(ns));
  fuzz::Check(split && split->count() == ns, "the pieces do not read back");
  return 0;
}
