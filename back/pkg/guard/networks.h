// Networks as the operator lists them (CIDR ranges) and the client address
// of a request: the connection's peer, or the address a trusted proxy names
// in X-Forwarded-For.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace guard {

// An IPv4 or IPv6 address as 16 bytes, IPv4 as its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so that one range type covers both.
using Address = std::array<std::uint8_t, 16>;

// The address written as `text` (IPv4 dotted decimal or IPv6 text form, as
// inet_pton reads them); nullopt for anything else.
std::optional<Address> ParseAddress(std::string_view text);

// One range: the addresses whose first `bits` bits equal those of `base`.
struct Network {
  Address base{};
  int bits = 128;
};

// "a.b.c.d/n" (n 0-32), "x::y/n" (n 0-128), or one address alone; nullopt
// for anything else.
std::optional<Network> ParseNetwork(std::string_view text);

// A list of ranges.
struct NetworkSet {
  std::vector<Network> Networks;
};

// The ranges of `entries`; fails on the first entry that is none, naming it.
base::Result<NetworkSet> ParseNetworks(const std::vector<std::string>& entries);

// The ranges of a text of entries separated by commas or blanks (the form of
// trusted_proxies); fails as ParseNetworks.
base::Result<NetworkSet> ParseNetworkList(std::string_view text);

// Whether `address` lies in one of the ranges.
bool Contains(const NetworkSet& set, const Address& address);

// The client of a request from `peer` (the connection's address) with the
// X-Forwarded-For value `forwarded` (empty when absent): the peer itself,
// unless it is one of the `trusted` proxies; then the right-most address of
// `forwarded` that is no trusted proxy, each proxy having appended the
// address it saw. A peer that is trusted but sent no usable address gives
// the peer. nullopt when the peer is no address.
std::optional<Address> ClientAddress(std::string_view peer,
                                     std::string_view forwarded,
                                     const NetworkSet& trusted);

}  // namespace guard
