/*
 * Turns address and CIDR text into 16-byte values and compares leading bits, which ClientAddress
 * relies on to decide how far a forwarded header is believed. IPv4 is kept in its mapped form with
 * prefix lengths shifted to match, so one comparison serves both families. Parsing a list gives
 * the whole set or an error: a single bad entry fails it.
 */
#include "back/pkg/guard/networks.h"

#include <arpa/inet.h>

#include <charconv>

namespace guard {
namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The entries of `text` between any of `separators`, without empty ones.
std::vector<std::string> split(std::string_view text,
                               std::string_view separators) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of(separators);
    const std::string_view part = trimmed(text.substr(0, end));
    if (!part.empty()) parts.emplace_back(part);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return parts;
}

}  // namespace

std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() > 45) return std::nullopt;  // INET6_ADDRSTRLEN - 1
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string terminated(text);
  Address out{};
  if (inet_pton(AF_INET6, terminated.c_str(), out.data()) == 1) return out;
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, terminated.c_str(), v4.data()) != 1) {
    return std::nullopt;
  }
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

std::optional<Network> ParseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  Network n{*base, 128};
  if (slash == std::string_view::npos) return n;
  const std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first character it cannot use, so the `end` test rejects "2x" and
  // "24/8". It does accept a minus sign, hence the test for negative values.
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      digits.empty() || bits < 0 || bits > (v4 ? 32 : 128)) {
    return std::nullopt;
  }
  // The mapped prefix takes the first 96 bits, so an IPv4 /24 is stored as 120.
  n.bits = v4 ? bits + 96 : bits;
  return n;
}

base::Result<NetworkSet> ParseNetworks(
    const std::vector<std::string>& entries) {
  NetworkSet set;
  for (const std::string& entry : entries) {
    const auto n = ParseNetwork(entry);
    if (!n) return base::Fail("not an address or a CIDR range: " + entry);
    set.Networks.push_back(*n);
  }
  return set;
}

base::Result<NetworkSet> ParseNetworkList(std::string_view text) {
  return ParseNetworks(split(text, ", \t"));
}

bool Contains(const NetworkSet& set, const Address& address) {
  for (const Network& n : set.Networks) {
    int bits = n.bits;
    std::size_t i = 0;
    // Whole bytes first. `bits` is tested before the bytes are read, so a full 128-bit match ends
    // at 0 without touching index 16.
    for (; bits >= 8 && address[i] == n.base[i]; bits -= 8) ++i;
    if (bits == 0) return true;
    // Eight or more bits left mean that the loop stopped at a differing byte.
    if (bits >= 8) continue;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((address[i] & mask) == (n.base[i] & mask)) return true;
  }
  return false;
}

std::optional<Address> ClientAddress(std::string_view peer,
                                     std::string_view forwarded,
                                     const NetworkSet& trusted) {
  const auto from = ParseAddress(peer);
  // Covers two cases: a peer that does not parse gives nullopt, and an untrusted one gives itself.
  // The header is read in neither.
  if (!from || !Contains(trusted, *from)) return from;
  const std::vector<std::string> hops = split(forwarded, ",");
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = ParseAddress(*hop);
    if (!address) break;  // what lies further left is not to be believed
    if (!Contains(trusted, *address)) return address;
  }
  return from;
}

}  // namespace guard
