// IP text check: agrees with the C library's inet_pton for IPv4 and IPv6,
// which refuses leading zeros in dotted parts, zones and brackets alike.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/base/host_port.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  bool expected = false;
  if (text.find('\0') == std::string_view::npos) {
    const std::string c(text);
    in6_addr v6{};
    in_addr v4{};
    expected = ::inet_pton(AF_INET, c.c_str(), &v4) == 1 ||
               ::inet_pton(AF_INET6, c.c_str(), &v6) == 1;
  }
  fuzz::Check(base::IsIPAddress(text) == expected,
              "the IP check and inet_pton disagree");
  return 0;
}
