/*
 * Runs one table of texts through the parser: rows with a host must be accepted with exactly that
 * host and port, rows without one must be refused.
 */
#include "back/pkg/conf/listen_address.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace conf {
namespace {

// The accepted rows include both ends of the port range, 1 and 65535; the refused ones step just
// outside it with 0 and 65536.
TEST(ListenAddressTest, NumericHostAndPort) {
  struct Case {
    std::string_view text;
    std::optional<std::string> host;  // none: refused
    int port;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", 9100},
      {"0.0.0.0:1", "0.0.0.0", 1},
      {"[::1]:65535", "::1", 65535},
      {"[::ffff:10.0.0.1]:80", "::ffff:10.0.0.1", 80},
      {"127.0.0.1:0", std::nullopt, 0},
      {"127.0.0.1:65536", std::nullopt, 0},
      {"127.0.0.1:09100", std::nullopt, 0},
      {"127.0.0.1:+9100", std::nullopt, 0},
      {"127.0.0.1:9100 ", std::nullopt, 0},
      {"127.0.0.1:", std::nullopt, 0},
      {"127.0.0.1", std::nullopt, 0},
      {":9100", std::nullopt, 0},
      {"localhost:9100", std::nullopt, 0},
      {"::1:9100", std::nullopt, 0},
      {"[::1]9100", std::nullopt, 0},
      {"[::1:9100", std::nullopt, 0},
      {"[127.0.0.1]:9100", std::nullopt, 0},
      {"[fe80::1%eth0]:9100", std::nullopt, 0},
      {"127.0.0.1:99999999999", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ListenAddress> got = ParseListenAddress(c.text);
    // A mismatch ends the whole test here, which keeps the dereferences below from touching an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.host.has_value());
    if (!got) continue;
    EXPECT_EQ(got->Host, *c.host);
    EXPECT_EQ(got->Port, c.port);
  }
}

}  // namespace
}  // namespace conf
