/*
 * Runs the address splitter, the port parser and the IP address check over tables of accepted and
 * refused texts. Splitting is tested apart from validity: an empty host or port is a good split,
 * while the port and address tables hold the strict rules. Each row is traced by its text, so a
 * failure names the input that caused it.
 */
#include "platform/base/host_port.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HostPortTest, SplitsAtThePortsColon) {
  struct Case {
    std::string_view text;
    std::string_view host;
    bool bracketed;
    std::optional<std::string_view> port;
    // The expected message, or nullptr when the split must succeed; in a failing row the host,
    // bracket and port columns are not compared.
    const char* error;
  };
  // "h:" and "h" differ: the first has a port that is present but empty, the second has none.
  // "[::1]:1:2" shows that the colon check covers the port after a bracketed host too.
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", false, "9100", nullptr},
      {"cache.example.com", "cache.example.com", false, std::nullopt, nullptr},
      {"h:", "h", false, "", nullptr},
      {":80", "", false, "80", nullptr},
      {"", "", false, std::nullopt, nullptr},
      {"[::1]:7000", "::1", true, "7000", nullptr},
      {"[::1]", "::1", true, std::nullopt, nullptr},
      {"[]", "", true, std::nullopt, nullptr},
      {"[127.0.0.1]:80", "127.0.0.1", true, "80", nullptr},
      {"[::1:80", "", false, std::nullopt, "missing ']' in address"},
      {"[::1]x", "", false, std::nullopt, "text after ']' in address"},
      {"[::1]80", "", false, std::nullopt, "text after ']' in address"},
      {"::1:80", "", false, std::nullopt, "too many colons in address"},
      {"h:1:2", "", false, std::nullopt, "too many colons in address"},
      {"[::1]:1:2", "", false, std::nullopt, "too many colons in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto got = SplitHostPort(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    // Must stop the test on failure, because the lines below read the value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->Host, c.host);
    EXPECT_EQ(got->Bracketed, c.bracketed);
    EXPECT_EQ(got->Port, c.port);
  }
}

TEST(HostPortTest, PortIsPlainDecimalUpTo65535) {
  struct Case {
    std::string_view text;
    std::optional<int> port;
  };
  // "65536" and "99999" pass the length check and fail on the value, while "100000" already fails
  // on its length. "0" is good but "00" is not, since a leading zero is allowed only when it is
  // the whole text.
  const Case cases[] = {
      {"0", 0},         {"1", 1},      {"80", 80},     {"65535", 65535},
      {"65536", {}},    {"99999", {}}, {"100000", {}}, {"080", {}},
      {"00", {}},       {"+80", {}},   {"-1", {}},     {" 80", {}},
      {"80 ", {}},      {"8o", {}},    {"", {}},       {"99999999999", {}},
      {"\xd9\xa1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParsePort(c.text), c.port);
  }
}

// The forms the configuration's addresses may take; a NUL ends no text.
TEST(HostPortTest, IpAddressesAreIPv4AndIPv6TextForms) {
  struct Case {
    std::string_view text;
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
      {std::string_view("127.0.0.1\0x", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(IsIPAddress(c.text), c.good);
  }
}

}  // namespace
}  // namespace base
