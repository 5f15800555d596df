// The contact form's spam defences beyond the picture, each off by default:
// a wait-time trap, a honeypot field and a proof of work per challenge. The
// verdicts are plain functions of the form's parts, so the endpoint stays
// the one place that answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "back/pkg/guard/list_file.h"
#include "back/pkg/guard/networks.h"
#include "back/pkg/guard/rules.h"
#include "back/pkg/guard/work.h"
#include "platform/os/clock.h"

namespace guard {

// Why a form was not mailed although its answer may have been right.
enum class Refusal {
  Early,     // its right answer came sooner than the minimum
  Honeypot,  // the field no visitor sees was filled
  Work,      // the proof of work is missing or wrong
  Content,   // a content rule matched, and the rules refuse
};

// The label of `reason` in figures and lines: "early", "honeypot", "work",
// "content".
std::string_view Label(Refusal reason);

// Every defence's setting; the defaults switch all of them off.
struct Defences {
  // The least time between a challenge's issue and its right answer.
  os::Duration MinFillTime{};
  // The honeypot's JSON key; empty: none. REQUIRES: api::HoneypotKeyAllowed.
  std::string HoneypotField;
  // A caught form is answered 200 as a sent one (else 418 as a wrong answer).
  bool TrapLooksSent = false;
  // The zero bits of the proof of work; 0: none.
  std::int64_t WorkBits = 0;
  // false: challenges have no picture, and a form is checked by its work
  // and the traps instead of digits. REQUIRES: WorkBits > 0 when false.
  bool Picture = true;
  // The work's MAC key. REQUIRES: not empty when WorkBits > 0.
  std::string WorkKey;
  // The most links a form's texts may hold; below 0: no such rule.
  std::int64_t MaxLinks = -1;
  // The blocked domains of the form's e-mail address; null: no such rule.
  std::shared_ptr<Reloaded<DomainSet>> BlockedDomains;
  // The blocked networks of the form's client; null: no such rule.
  std::shared_ptr<Reloaded<NetworkSet>> BlockedNetworks;
  // The proxies whose X-Forwarded-For names the client.
  NetworkSet TrustedProxies;
  // A form matching a content rule is mailed with its verdict instead of
  // refused.
  bool TagOnly = false;
};

// Makes `d` the process's defences, which Configured() gives from then on.
// Call once at start-up, before serving.
void SetConfigured(Defences d);

// The process's defences; all off before SetConfigured. Never destroyed.
const Defences& Configured();

// What a form's content rules look at.
struct Content {
  std::span<const std::string_view> Texts;  // where links are counted
  std::string_view Email;
  std::string_view Peer;       // the connection's address (Request::Peer)
  std::string_view Forwarded;  // its X-Forwarded-For, empty when none
};

// The content rules that `form` matches, as their names joined by ", "
// ("links, email-domain, network"); empty when none does. The network rule
// looks at ClientAddress(Peer, Forwarded, TrustedProxies).
std::string CheckContent(const Defences& d, const Content& form);

// The work a page must solve for challenge `id`: no bits when the work is
// off. Throws as WorkFor.
Work WorkOf(const Defences& d, std::string_view id);

// Refusal::Work when the work is on and `solution` does not solve the work
// of `id`; nothing otherwise.
std::optional<Refusal> CheckWork(const Defences& d, std::string_view id,
                                 std::string_view solution);

// The trap that a form with a right answer falls into, if any: a non-empty
// honeypot value (only with a honeypot field), or an `age` of its challenge
// below MinFillTime. An age the store cannot tell
// (captchaengine::UnknownAge) never counts as early.
std::optional<Refusal> CheckTraps(const Defences& d, os::Duration age,
                                  std::string_view honeypot);

}  // namespace guard
