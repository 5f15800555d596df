/*
 * Checks FormatDate() by setting TZ for each row and comparing the whole text. Because TZ belongs
 * to the process, the fixture saves it before a test and restores it afterwards.
 */
#include "platform/mime/date.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace mime {
namespace {

// Sets TZ for one test and puts the previous value back.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Stays empty when TZ was not set, so that TearDown() removes the variable rather than setting
  // it to an empty text.
  std::optional<std::string> saved;
};

// POSIX TZ offsets count westward, so "MST7" gives -0700 and "IST-5:30" gives +0530, which carries
// 22:04 past midnight into Tuesday.
TEST_F(DateTest, WritesLocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* out;
  };
  // 1136239445 is 2006-01-02 22:04:05 UTC.
  const Case cases[] = {
      {"MST7", 1136239445, "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"UTC0", 1136239445, "Mon, 02 Jan 2006 22:04:05 +0000"},
      {"IST-5:30", 1136239445, "Tue, 03 Jan 2006 03:34:05 +0530"},
      {"NST3:30", 1136239445, "Mon, 02 Jan 2006 18:34:05 -0330"},
      {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"UTC0", 951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      // Summer time in central Europe: the offset follows the date.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1751371200,
       "Tue, 01 Jul 2025 14:00:00 +0200"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1765195199,
       "Mon, 08 Dec 2025 12:59:59 +0100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(FormatDate(c.when), c.out);
  }
}

}  // namespace
}  // namespace mime
