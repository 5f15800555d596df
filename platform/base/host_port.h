// "host:port" texts, the one rule the listeners, the configuration and the
// Redis address share: an IPv6 host stands in brackets, no other host holds
// a colon, and a port is plain decimal.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/result.h"

namespace base {

// `text` split at its port's colon. Views into the text given.
struct HostPort {
  std::string_view Host;                 // without the brackets
  bool Bracketed = false;                // the host stood in brackets
  std::optional<std::string_view> Port;  // after the colon, when there is one
};

// Splits "host", "host:port", "[host]" or "[host]:port"; the host and the
// port are not checked further (either may be empty). Errors: "missing ']'
// in address", "text after ']' in address" (something other than ":port"),
// "too many colons in address" (a colon in a host without brackets).
Result<HostPort> SplitHostPort(std::string_view text);

// The port of `text`: 0 to 65535 in decimal digits, without sign, blank or
// leading zero ("0" itself is 0); nothing for any other text.
std::optional<int> ParsePort(std::string_view text);

// True when `host` is a numeric IPv4 address (four decimal parts of 0-255,
// no leading zeros) or an IPv6 address in text form, as inet_pton(3) reads
// them; names, zones and brackets are refused.
bool IsIPAddress(std::string_view host);

}  // namespace base
