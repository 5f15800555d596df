/*
 * Decides whether text is an IP address, and whether that address is loopback, without resolving
 * names. isIPAddress picks the IPv4 or IPv6 scanner by the first separator, and the IPv6 scanner
 * hands a dotted tail to the IPv4 one. isLoopbackAddress lets only text accepted there reach
 * inet_pton, then inspects the binary address.
 */
#include "back/pkg/conf/ip_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "platform/base/ascii.h"

namespace conf {
namespace {

using base::IsDigit;
using base::IsHexDigit;

// One part of a dotted quad: 0-255, no leading zero.
bool isByteText(std::string_view part) {
  // Three digits at most also keep the value below small, at 999 or less.
  if (part.empty() || part.size() > 3) return false;
  if (!std::all_of(part.begin(), part.end(), IsDigit)) return false;
  if (part.size() > 1 && part[0] == '0') return false;
  int value = 0;
  for (const char c : part) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isIPv4(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || !isByteText(text.substr(0, dot)))
      return false;
    text.remove_prefix(dot + 1);
  }
  // The last part takes all that remains, so a fifth part or a trailing dot fails here.
  return isByteText(text);
}

// RFC 4291 section 2.2 text forms: eight groups of one to four hex digits,
// one "::" standing for at least one group of zeros, and a dotted IPv4 tail
// in place of the last two groups.
bool isIPv6(std::string_view text) {
  int groups = 0;
  bool compressed = false;
  // A leading "::" is taken here because the loop expects each round to start with a group.
  if (text.starts_with("::")) {
    compressed = true;
    text.remove_prefix(2);
  }
  while (!text.empty()) {
    std::size_t n = 0;
    while (n < text.size() && IsHexDigit(text[n])) ++n;
    if (n == 0) return false;
    if (n < text.size() && text[n] == '.') {
      // The tail fills two groups, so at most six may precede it. It is matched from its first
      // digit, which the scan above has not consumed.
      if (groups > 6 || !isIPv4(text)) return false;
      groups += 2;
      break;
    }
    if (n > 4) return false;
    ++groups;
    text.remove_prefix(n);
    if (text.empty()) break;
    // A lone colon at the end is refused, which also leaves a character to read after the removal.
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      if (compressed) return false;
      compressed = true;
      text.remove_prefix(1);
    }
    if (groups >= 8) return false;
  }
  // Eight written groups leave "::" nothing to stand for, so "1:2:3:4::5:6:7:8" fails.
  return compressed ? groups < 8 : groups == 8;
}

}  // namespace

bool isIPAddress(std::string_view text) {
  const std::size_t first = text.find_first_of(".:");
  if (first == std::string_view::npos) return false;
  return text[first] == '.' ? isIPv4(text) : isIPv6(text);
}

bool isLoopbackAddress(std::string_view text) {
  if (!isIPAddress(text)) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string address(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // Byte 12 is the first byte of the embedded IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace conf
