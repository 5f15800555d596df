/*
 * Checks parseDuration with two tables: texts that must parse, with their exact nanosecond counts,
 * and texts that must fail, with their exact messages. Both lean on the edges of the signed 64-bit
 * range, where the positive and negative sides differ by one. Because messages are compared whole,
 * rewording an error in the parser means changing the second table too.
 */
#include "back/pkg/conf/duration.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace conf {
namespace {

TEST(DurationTest, ParsesDurationNotation) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* text;
    std::int64_t nanoseconds;
  };
  // Truncation works on the magnitude, so "-1.5ns" gives -1, not -2, and the tenth decimal in
  // "1.0000000019s" is dropped. Units may repeat or come in any order, as "1h1h" and "1m1h" show.
  // The long hour fractions have far more digits than 64 bits could hold as one integer.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0s", 0},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\xC2\xB5s", 1'000},
      {"1\xCE\xBCs", 1'000},
      {"1ms", 1'000'000},
      {"1s", 1'000'000'000},
      {"90s", 90'000'000'000},
      {"10m", 600'000'000'000},
      {"1h", 3'600'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"1m1h", 3'660'000'000'000},
      {"300ms", 300'000'000},
      {"+5m", 300'000'000'000},
      {"-5m", -300'000'000'000},
      {"-1h30m", -5'400'000'000'000},
      {"2.5s", 2'500'000'000},
      {"1.5h", 5'400'000'000'000},
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"0.1s", 100'000'000},
      {"1.000000001s", 1'000'000'001},
      {"1.0000000019s", 1'000'000'001},
      {"0.333333333333333333333333333333h", 1'199'999'999'999},
      {"0.9999999999999999999999999999999999h", 3'599'999'999'999},
      {"1.5ns", 1},
      {"-1.5ns", -1},
      {"007s", 7'000'000'000},
      {"9223372036854775807ns", max},
      {"-9223372036854775807ns", -max},
      {"-9223372036854775808ns", min},
      {"2562047h47m16.854775807s", max},
      {"-2562047h47m16.854775808s", min},
      {"9223372036.854775807s", max},
      {"-9223372036854775807ns1ns", min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parseDuration(c.text);
    // An ASSERT ends the whole test at the first failure, which keeps the dereference below from
    // touching a result that holds an error.
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->count(), c.nanoseconds);
  }
}

TEST(DurationTest, RefusesOtherForms) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The out-of-range rows reach different checks. "99999999999999999999ns" fails while its digits
  // are read, "2562048h" when the count is compared with the unit, and the pair of 2^63 pieces
  // when they are added, where an unchecked sum would wrap to 0. "9223372036854775807ns1ns" adds
  // up to exactly 2^63 and fails only for want of a minus sign.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"-", "invalid duration \"-\""},
      {"+-1s", "invalid duration \"+-1s\""},
      {"s", "invalid duration \"s\""},
      {".s", "invalid duration \".s\""},
      {"1h-5m", "unknown unit \"h-\" in duration \"1h-5m\""},
      {" 1s", "invalid duration \" 1s\""},
      {"10", "missing unit in duration \"10\""},
      {"1.5", "missing unit in duration \"1.5\""},
      {"00", "missing unit in duration \"00\""},
      {"1h30", "missing unit in duration \"1h30\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"1S", "unknown unit \"S\" in duration \"1S\""},
      {"1sec", "unknown unit \"sec\" in duration \"1sec\""},
      {"1e3s", "unknown unit \"e\" in duration \"1e3s\""},
      {"1s\n", "unknown unit \"s\\n\" in duration \"1s\\n\""},
      {"9223372036854775808ns",
       "duration \"9223372036854775808ns\" is out of range"},
      {"-9223372036854775809ns",
       "duration \"-9223372036854775809ns\" is out of range"},
      {"2562048h", "duration \"2562048h\" is out of range"},
      {"2562047h47m16.854775808s",
       "duration \"2562047h47m16.854775808s\" is out of range"},
      {"99999999999999999999ns",
       "duration \"99999999999999999999ns\" is out of range"},
      {"9223372036854775807ns1ns",
       "duration \"9223372036854775807ns1ns\" is out of range"},
      {"-9223372036854775808ns1ns",
       "duration \"-9223372036854775808ns1ns\" is out of range"},
      {"-9223372036854775808ns9223372036854775808ns",
       "duration \"-9223372036854775808ns9223372036854775808ns\" is out of "
       "range"},
  };
  for (const Case& c : cases) {
    // Names the input in any failure report, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    const auto d = parseDuration(c.text);
    // If the text parses after all, the count it produced is printed.
    ASSERT_FALSE(d.has_value()) << d->count();
    EXPECT_EQ(d.error().message, c.message);
  }
}

}  // namespace
}  // namespace conf
