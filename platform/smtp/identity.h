// The name the client gives in EHLO and HELO (RFC 5321, sections 2.3.5 and
// 4.1.4). Private to platform/smtp.
#pragma once

#include <string>
#include <string_view>

namespace smtp {

// Returns `hostName` when it is a fully qualified domain name (labels of
// letters, digits and inner hyphens, at most 63 bytes each, at least two,
// at most 253 bytes in all; one final dot dropped); otherwise the address
// literal of `localAddress`, the client's own end of the connection:
// "[192.0.2.1]" or "[IPv6:2001:db8::1]" (a zone suffix "%eth0" dropped).
// With neither usable, returns "localhost".
std::string clientName(std::string_view hostName,
                       std::string_view localAddress);

}  // namespace smtp
