/*
 * Judges a form's text by two content rules: how many links it holds and whether an address lies
 * at a blocked domain. ParseDomains checks the entries and stores them in lower case with one
 * final dot cut. Blocked brings an address's domain to that same form before it looks it up, so a
 * change to the form on one side must be made on the other. CountLinks stands apart and walks the
 * text once from left to right.
 */
#include "back/pkg/guard/rules.h"

#include "platform/base/ascii.h"

namespace guard {
namespace {

// `prefix` must be in lower case already: only the characters of `text` are folded.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (base::ToLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = base::ToLower(c);
  return out;
}

bool domainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.front() == '.' || name.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : name) {
    const bool letter = base::ToLower(c) != base::ToUpper(c);
    if (!letter && !base::IsDigit(c) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::size_t CountLinks(std::string_view text) {
  std::size_t links = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    std::size_t scheme = 0;
    if (startsWithIgnoringCase(rest, "http://")) scheme = 7;
    if (startsWithIgnoringCase(rest, "https://")) scheme = 8;
    if (scheme > 0) {
      ++links;
      i += scheme;
      // A host written after the scheme is the same link.
      if (startsWithIgnoringCase(text.substr(i), "www.")) i += 4;
    } else if (startsWithIgnoringCase(rest, "www.")) {
      ++links;
      i += 4;
    } else {
      ++i;
    }
  }
  return links;
}

base::Result<DomainSet> ParseDomains(const std::vector<std::string>& entries) {
  DomainSet set;
  for (std::string_view entry : entries) {
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (!domainName(entry)) {
      return base::Fail("not a domain name: " + std::string(entry));
    }
    set.Domains.insert(lower(entry));
  }
  return set;
}

bool Blocked(const DomainSet& set, std::string_view email) {
  const std::size_t at = email.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view domain = email.substr(at + 1);
  while (!domain.empty() && (domain.back() == '>' || domain.back() == ' ' ||
                             domain.back() == '.')) {
    domain.remove_suffix(1);
  }
  const std::string name = lower(domain);
  // Tries the whole name, then what follows each dot: mail.spam.example, spam.example, example.
  // Cutting only at dots keeps notspam.example from matching spam.example.
  for (std::size_t from = 0; from < name.size();) {
    if (set.Domains.contains(name.substr(from))) return true;
    const std::size_t dot = name.find('.', from);
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  return false;
}

}  // namespace guard
