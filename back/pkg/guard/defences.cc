/*
 * Judges a form against the settings passed in as Defences: CheckTraps and CheckWork each give at
 * most one refusal, while CheckContent gathers the names of the content rules that match. The
 * process-wide settings live in one object that SetConfigured overwrites without a lock, so it
 * must run before other threads use Configured. The checks read their parameter and not that
 * object.
 */
#include "back/pkg/guard/defences.h"

#include <chrono>
#include <utility>

namespace guard {
namespace {

Defences& configured() {
  // Created on first use and not deleted, so references from Configured stay valid while static
  // destructors run at exit.
  static auto* d = new Defences;
  return *d;
}

}  // namespace

void SetConfigured(Defences d) { configured() = std::move(d); }

const Defences& Configured() { return configured(); }

bool fromBlockedNetwork(const Defences& d, const Content& form) {
  if (!d.BlockedNetworks) return false;
  // This call may read the file again; the shared pointer keeps this list alive even if another
  // thread swaps in a newer one meanwhile.
  const auto networks = d.BlockedNetworks->Current();
  const auto client =
      ClientAddress(form.Peer, form.Forwarded, d.TrustedProxies);
  return networks && client && Contains(*networks, *client);
}

std::string CheckContent(const Defences& d, const Content& form) {
  std::string matched;
  const auto add = [&](std::string_view rule) {
    if (!matched.empty()) matched += ", ";
    matched += rule;
  };
  // The sign is tested first because the cast below would turn -1 into a huge limit. With MaxLinks
  // 2, two links pass and three match.
  if (d.MaxLinks >= 0) {
    std::size_t links = 0;
    for (const std::string_view text : form.Texts) links += CountLinks(text);
    if (links > static_cast<std::size_t>(d.MaxLinks)) add(LinksRule);
  }
  if (d.BlockedDomains) {
    const auto domains = d.BlockedDomains->Current();
    if (domains && Blocked(*domains, form.Email)) add(EmailDomainRule);
  }
  if (fromBlockedNetwork(d, form)) add(NetworkRule);
  return matched;
}

std::string_view Label(Refusal reason) {
  switch (reason) {
    case Refusal::Early:
      return "early";
    case Refusal::Honeypot:
      return "honeypot";
    case Refusal::Work:
      return "work";
    case Refusal::Content:
      return "content";
  }
  return "other";
}

Work WorkOf(const Defences& d, std::string_view id) {
  if (d.WorkBits <= 0) return {};
  return WorkFor(d.WorkKey, d.WorkBits, id);
}

std::optional<Refusal> CheckWork(const Defences& d, std::string_view id,
                                 std::string_view solution) {
  // The switch is tested first, so WorkKey plays no part while the work is off.
  if (d.WorkBits <= 0 || Solves(WorkOf(d, id), solution)) return std::nullopt;
  return Refusal::Work;
}

std::optional<Refusal> CheckTraps(const Defences& d, os::Duration age,
                                  std::string_view honeypot) {
  // Tested before the age, so a form caught by both traps is reported as Honeypot.
  if (!d.HoneypotField.empty() && !honeypot.empty()) return Refusal::Honeypot;
  if (age < d.MinFillTime) return Refusal::Early;
  return std::nullopt;
}

}  // namespace guard
