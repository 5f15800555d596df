// Content rules that judge a form's text: too many links, an e-mail address
// at a blocked domain. A form that matches is refused or only tagged, as the
// operator chose.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/base/result.h"

namespace guard {

// The rules' names, as the verdict names them.
inline constexpr std::string_view LinksRule = "links";
inline constexpr std::string_view EmailDomainRule = "email-domain";
inline constexpr std::string_view NetworkRule = "network";

// The links in `text`: each "http://" and "https://" in any letter case, and
// each "www." that does not directly follow one of them.
std::size_t CountLinks(std::string_view text);

// Domains whose addresses are blocked, with every domain below them.
struct DomainSet {
  std::unordered_set<std::string> Domains;  // lower case, no final dot
};

// The set of `entries`, each a domain name of letters, digits, hyphens and
// dots (any letter case, a final dot allowed), at most 253 bytes. Fails on
// the first other entry, naming it.
base::Result<DomainSet> ParseDomains(const std::vector<std::string>& entries);

// Whether the domain of `email` (after its last '@', an angle bracket and
// blanks at its end dropped, in any letter case) or one above it is in `set`.
// A text without '@' has no domain and is never blocked.
bool Blocked(const DomainSet& set, std::string_view email);

}  // namespace guard
