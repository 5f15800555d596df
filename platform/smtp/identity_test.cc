/*
 * Compares the whole result of clientName, first for a table of literal pairs, then for built
 * names on and just past the length limits.
 */
#include "platform/smtp/identity.h"

#include <string>

#include <gtest/gtest.h>

namespace smtp {
namespace {

TEST(ClientNameTest, FullNameElseAddressLiteral) {
  struct Case {
    const char* host;
    const char* local;
    const char* name;
  };
  const std::string longLabel(63, 'a');
  const std::string tooLongLabel(64, 'a');
  // Three labels of 63, three dots and 61 more bytes: 189 + 3 + 61.
  const std::string longName = longLabel + "." + longLabel + "." + longLabel +
                               "." + std::string(61, 'b');  // 253 bytes
  const Case cases[] = {
      {"web1.example.com", "192.0.2.7", "web1.example.com"},
      {"web1.example.com.", "192.0.2.7", "web1.example.com"},
      {"Web-1.Example.COM", "192.0.2.7", "Web-1.Example.COM"},
      {"web1", "192.0.2.7", "[192.0.2.7]"},
      {"", "127.0.0.1", "[127.0.0.1]"},
      {"web1", "2001:db8::7", "[IPv6:2001:db8::7]"},
      {"web1", "fe80::1%eth0", "[IPv6:fe80::1]"},
      {"web1", "::ffff:192.0.2.7", "[IPv6:::ffff:192.0.2.7]"},
      {"-web.example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web-.example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web..example.com", "192.0.2.7", "[192.0.2.7]"},
      {".example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web_1.example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web 1.example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web1.example.com\r\nRSET", "192.0.2.7", "[192.0.2.7]"},
      {"caf\xc3\xa9.example.com", "192.0.2.7", "[192.0.2.7]"},
      {"web1", "", "localhost"},
  };
  for (const Case& c : cases) {
    // Several rows share the host "web1", so there the compared values, not the trace, tell which
    // row failed.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(clientName(c.host, c.local), c.name);
  }
  EXPECT_EQ(clientName(longLabel + ".com", "192.0.2.7"), longLabel + ".com");
  // The name has 68 bytes in all, so only its 64-byte label can rule it out.
  EXPECT_EQ(clientName(tooLongLabel + ".com", "192.0.2.7"), "[192.0.2.7]");
  EXPECT_EQ(clientName(longName, "192.0.2.7"), longName);
  // The added byte makes the last label 62 long, still allowed, so only the total of 254 rules the
  // name out.
  EXPECT_EQ(clientName(longName + "b", "192.0.2.7"), "[192.0.2.7]");
}

}  // namespace
}  // namespace smtp
