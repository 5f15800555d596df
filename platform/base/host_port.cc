/*
 * Splits address texts into host and port by position alone, and separately checks whether a text
 * is a valid port or a numeric IP address. The split returns views, so the text given must outlive
 * the result.
 */
#include "platform/base/host_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

#include "platform/base/ascii.h"

namespace base {

Result<HostPort> SplitHostPort(std::string_view text) {
  HostPort hp;
  std::string_view rest;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    // For "[::1]:7000", close is 4, so the host is the 3 characters "::1" and the rest is ":7000".
    hp.Host = text.substr(1, close - 1);
    hp.Bracketed = true;
    rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':'))
      return Fail("text after ']' in address");
  } else {
    const std::size_t colon = text.find(':');
    hp.Host = text.substr(0, colon);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) hp.Port = rest.substr(1);
  // "::1:80" splits at its first colon into an empty host and the port "::1:80" less that colon,
  // which still holds colons and is refused.
  if (hp.Port && hp.Port->find(':') != std::string_view::npos)
    return Fail("too many colons in address");
  return hp;
}

std::optional<int> ParsePort(std::string_view text) {
  // At most five digits, so the sum below stays within 99999 and cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  int port = 0;
  for (const char c : text) port = port * 10 + (c - '0');
  if (port > 65535) return std::nullopt;
  return port;
}

bool IsIPAddress(std::string_view host) {
  // inet_pton reads a C string: a text with a NUL inside is no address.
  if (host.find('\0') != std::string_view::npos) return false;
  const std::string text(host);
  // Large enough for either family: 16 bytes for IPv6, of which IPv4 fills 4.
  in6_addr buffer{};
  return ::inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace base
