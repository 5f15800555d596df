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
  // The work's MAC key. REQUIRES: not empty when WorkBits > 0.
  std::string WorkKey;
  // The most links a form's texts may hold; below 0: no such rule.
  std::int64_t MaxLinks = -1;
  // The blocked domains of the form's e-mail address; null: no such rule.
  std::shared_ptr<Reloaded<DomainSet>> BlockedDomains;
  // A form matching a content rule is mailed with its verdict instead of
  // refused.
  bool TagOnly = false;
};

// Builds the defences of conf::Conf, which Configured() gives from then on;
// reads the list files named there. With no captcha_pow_key, the work's key
// is derived from the process key, so it lives as long as the challenges of
// an in-memory store. Fails, naming the key and the file, when a list cannot
// be read. Call once at start-up, before serving.
base::Result<void> Setup();

// The defences Setup built; all off before. Never destroyed.
const Defences& Configured();

// The content rules that the texts of a form (`texts`, its `email` among
// them or not) match, as their names joined by ", " ("links, email-domain");
// empty when none does.
std::string CheckContent(const Defences& d,
                         std::span<const std::string_view> texts,
                         std::string_view email);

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
