// IP addresses in text form, as the configuration writes the address to
// listen at: dotted-decimal IPv4 and RFC 4291 IPv6.
#pragma once

#include <string_view>

namespace conf {

// True when `text` is an IPv4 address in dotted decimal (four parts of 0-255,
// no leading zeros) or an IPv6 address in text form, possibly with a dotted
// IPv4 tail. The first '.' or ':' in `text` selects the form. Brackets, zones,
// names and the empty text are refused.
bool isIPAddress(std::string_view text);

// True when `text` is an address of this host's loopback: IPv4 127.0.0.0/8,
// IPv6 ::1, or such an IPv4 address mapped into IPv6 (::ffff:127.0.0.1), in
// any text form isIPAddress accepts.
bool isLoopbackAddress(std::string_view text);

}  // namespace conf
