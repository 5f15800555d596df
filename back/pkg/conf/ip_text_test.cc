/*
 * Checks the two address predicates against tables of text and expected answer. The first table
 * covers the accepted forms and near misses of each; the second covers which accepted addresses
 * count as loopback, along with texts that are no address at all.
 */
#include "back/pkg/conf/ip_text.h"

#include <gtest/gtest.h>

namespace conf {
namespace {

TEST(IPAddressTest, AcceptsOnlyIPv4AndIPv6TextForms) {
  struct Case {
    const char* text;
    bool good;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"256.0.0.1", false},
      {"127.000.0.1", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.4.", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"0x7f.0.0.1", false},
      {"1.2.3.-4", false},
      {"1.2.3.+4", false},
      {"2130706433", false},
      {"localhost", false},
      {"", false},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"fe80::1", true},
      {"FE80::ABCD:0", true},
      {"2001:db8:0:0:0:0:2:1", true},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", true},
      {"1:2:3:4:5:6:7::", true},
      {"::ffff:10.0.0.1", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::1.2.3.4", true},
      {"1:2:3:4:5:6:7:8:9", false},
      {"1:2:3:4:5:6:7", false},
      {"1:2:3:4:5:6:7:8::", false},
      {"1:2:3:4::5:6:7:8", false},
      {"1::2::3", false},
      {":::", false},
      {":1::", false},
      {"1:", false},
      {"1::2:", false},
      {"12345::1", false},
      {"g::1", false},
      {"::ffff:010.0.0.1", false},
      {"::ffff:1.2.3", false},
      {"1:2:3:4:5:6:7:1.2.3.4", false},
      {"1:2:3:4:5:6::1.2.3.4", false},
      {"::1.2.3.4:5", false},
      {"[::1]", false},
      {"fe80::1%eth0", false},
      {"fe80::1%1", false},
      {"::1 ", false},
      {"1.2.3.4::", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(isIPAddress(c.text), c.good);
  }
}

TEST(IPAddressTest, LoopbackIsTheWholeOf127AndIPv6OneMappedOrNot) {
  struct Case {
    const char* text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:1", true},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: not loopback
      {"10.0.0.127", false},
      {"localhost", false},
      {"127.0.0.1 ", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isLoopbackAddress(c.text), c.loopback);
  }
}

}  // namespace
}  // namespace conf
