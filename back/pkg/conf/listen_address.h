// A listening address written as one text, "host:port": a numeric host (an
// IPv6 one in brackets, "[::1]:9100") and a decimal port.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace conf {

struct ListenAddress {
  std::string Host;  // without brackets: "127.0.0.1", "::1"
  int Port = 0;      // 1-65535
};

// The host and port of `text`, or nothing unless `text` is "<IPv4>:<port>"
// or "[<IPv6>]:<port>", the host as base::IsIPAddress takes it and the port 1
// to 65535 in decimal digits without sign or leading zero.
std::optional<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace conf
