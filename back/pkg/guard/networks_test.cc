/*
 * Checks range matching, the rejection of malformed entries and the choice of client address, each
 * with a set of literal texts run through the parsers. Expected clients are compared as parsed
 * addresses, so the spelling of an address does not matter.
 */
#include "back/pkg/guard/networks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace guard {
namespace {

TEST(NetworksTest, RangesHoldTheirAddresses) {
  // The set mixes both families, bare addresses and ranges. Its /9 ends inside a byte, so the
  // masked comparison is used as well as the bytewise one.
  const auto set = ParseNetworks(
      {"192.0.2.0/24", "198.51.100.7", "2001:db8::/32", "10.0.0.0/9", "::1"});
  ASSERT_TRUE(set.has_value()) << set.error().message;
  struct Case {
    std::string_view address;
    bool listed;
  };
  const Case cases[] = {
      {"192.0.2.0", true},
      {"192.0.2.255", true},
      {"192.0.3.0", false},
      {"198.51.100.7", true},
      {"198.51.100.8", false},
      {"::ffff:192.0.2.9", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"10.127.255.255", true},
      {"10.128.0.0", false},
      {"::1", true},
      {"::2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto a = ParseAddress(c.address);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(Contains(*set, *a), c.listed);
  }
  // The stored length is 96 and not 0, so the mapped prefix must still match.
  const auto all = ParseNetworks({"0.0.0.0/0"});
  EXPECT_TRUE(Contains(*all, *ParseAddress("203.0.113.1")));
  EXPECT_FALSE(Contains(*all, *ParseAddress("2001:db8::1"))) << "IPv4 only";
}

TEST(NetworksTest, EntriesThatAreNoRange) {
  // The entries fail at different points: "/33" passes the IPv4 limit, a bare "/" leaves no
  // digits, and "192.0.2" is already refused as an address.
  for (const std::string entry :
       {"192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "192.0.2.0/-1",
        "192.0.2.0/2x", "192.0.2", "example.com", "192.0.2.0/24/8", "01.2.3.4",
        "1.2.3.4 5"}) {
    SCOPED_TRACE(entry);
    const auto set = ParseNetworks({entry});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, "not an address or a CIDR range: " + entry);
  }
}

TEST(NetworksTest, ClientAddressBelievesOnlyTrustedProxies) {
  // Commas and blanks both separate here, and the empty piece between a comma and the blank after
  // it is dropped.
  const auto trusted = ParseNetworkList("127.0.0.1, 10.0.0.0/8 ::1");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  struct Case {
    const char* name;
    std::string_view peer;
    std::string_view forwarded;
    std::optional<std::string_view> client;
  };
  const Case cases[] = {
      {"no proxy", "203.0.113.5", "", "203.0.113.5"},
      {"an untrusted peer's header is ignored", "203.0.113.5", "192.0.2.1",
       "203.0.113.5"},
      {"a trusted proxy", "127.0.0.1", "192.0.2.1", "192.0.2.1"},
      {"the right-most untrusted hop", "127.0.0.1",
       "198.51.100.1, 192.0.2.1, 10.1.2.3", "192.0.2.1"},
      {"a forged left part is not reached", "127.0.0.1", "1.1.1.1, 192.0.2.1",
       "192.0.2.1"},
      {"garbage stops the walk", "127.0.0.1", "192.0.2.1, junk, 10.0.0.1",
       "127.0.0.1"},
      {"a trusted proxy without a header", "::1", "", "::1"},
      {"every hop trusted", "127.0.0.1", "10.0.0.1", "127.0.0.1"},
      {"no peer", "", "192.0.2.1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = ClientAddress(c.peer, c.forwarded, *trusted);
    EXPECT_EQ(client, c.client ? ParseAddress(*c.client) : std::nullopt);
  }
}

}  // namespace
}  // namespace guard
