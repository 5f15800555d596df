#include "back/pkg/guard/defences.h"

#include <chrono>
#include <utility>

#include "back/pkg/conf/conf.h"
#include "captchaengine/random.h"

namespace guard {
namespace {

Defences& configured() {
  static auto* d = new Defences;
  return *d;
}

// List files are read again every 10 s: an edit takes effect within that,
// and a form costs one clock read otherwise.
constexpr os::Duration listRefresh = std::chrono::seconds(10);

os::ReportLimit& listLines() {
  static auto* limit = new os::ReportLimit("cannot read list");
  return *limit;
}

base::Result<Defences> fromConfiguration(const conf::Config& c) {
  Defences d;
  d.MinFillTime = c.ContactMinFillTime;
  d.HoneypotField = c.ContactHoneypotField;
  d.TrapLooksSent = c.ContactTrapAnswer == "200";
  d.WorkBits = c.CaptchaPowBits;
  d.WorkKey = c.CaptchaPowKey;
  if (d.WorkKey.empty()) {
    const auto derived =
        captchaengine::deriveSeed(captchaengine::workKeyPurpose, "", {});
    d.WorkKey.assign(derived.begin(), derived.end());
  }
  d.MaxLinks = c.ContactMaxLinks;
  d.TagOnly = c.ContactRulesAction == "tag";
  if (!c.ContactBlockedEmailDomains.empty()) {
    d.BlockedDomains = std::make_shared<Reloaded<DomainSet>>(
        c.ContactBlockedEmailDomains, ParseDomains, os::RealFiles(),
        os::RealClock(), listRefresh, listLines());
    if (auto loaded = d.BlockedDomains->Load(); !loaded) {
      return base::Fail("cannot use contact_blocked_email_domains: " +
                        loaded.error().message);
    }
  }
  return d;
}

}  // namespace

base::Result<void> Setup() {
  auto d = fromConfiguration(conf::Conf);
  if (!d) return std::move(d).error();
  configured() = *std::move(d);
  return {};
}

const Defences& Configured() { return configured(); }

std::string CheckContent(const Defences& d,
                         std::span<const std::string_view> texts,
                         std::string_view email) {
  std::string matched;
  const auto add = [&](std::string_view rule) {
    if (!matched.empty()) matched += ", ";
    matched += rule;
  };
  if (d.MaxLinks >= 0) {
    std::size_t links = 0;
    for (const std::string_view text : texts) links += CountLinks(text);
    if (links > static_cast<std::size_t>(d.MaxLinks)) add(LinksRule);
  }
  if (d.BlockedDomains) {
    const auto domains = d.BlockedDomains->Current();
    if (domains && Blocked(*domains, email)) add(EmailDomainRule);
  }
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
  if (d.WorkBits <= 0 || Solves(WorkOf(d, id), solution)) return std::nullopt;
  return Refusal::Work;
}

std::optional<Refusal> CheckTraps(const Defences& d, os::Duration age,
                                  std::string_view honeypot) {
  if (!d.HoneypotField.empty() && !honeypot.empty()) return Refusal::Honeypot;
  if (age < d.MinFillTime) return Refusal::Early;
  return std::nullopt;
}

}  // namespace guard
