#include "back/pkg/contact/defences.h"

#include <chrono>
#include <memory>
#include <utility>

#include "back/pkg/conf/conf.h"
#include "back/pkg/guard/defences.h"
#include "captchaengine/random.h"
#include "platform/os/clock.h"
#include "platform/os/file.h"
#include "platform/os/report_limit.h"

namespace contact {
namespace {

// List files are read again every 10 s: an edit takes effect within that,
// and a form costs one clock read otherwise.
constexpr os::Duration listRefresh = std::chrono::seconds(10);

os::ReportLimit& listLines() {
  static auto* limit = new os::ReportLimit("cannot read list");
  return *limit;
}

// The network rule's part of the configuration.
base::Result<guard::Defences> withNetworks(const conf::Config& c,
                                           guard::Defences d) {
  auto trusted = guard::ParseNetworkList(c.TrustedProxies);
  if (!trusted) {
    return base::Fail("cannot use trusted_proxies: " + trusted.error().message);
  }
  d.TrustedProxies = *std::move(trusted);
  if (c.ContactBlockedNetworks.empty()) return d;
  d.BlockedNetworks = std::make_shared<guard::Reloaded<guard::NetworkSet>>(
      c.ContactBlockedNetworks, guard::ParseNetworks, os::RealFiles(),
      os::RealClock(), listRefresh, listLines());
  if (auto loaded = d.BlockedNetworks->Load(); !loaded) {
    return base::Fail("cannot use contact_blocked_networks: " +
                      loaded.error().message);
  }
  return d;
}

}  // namespace

base::Result<guard::Defences> defencesOf(const conf::Config& c) {
  guard::Defences d;
  d.MinFillTime = c.ContactMinFillTime;
  d.HoneypotField = c.ContactHoneypotField;
  d.TrapLooksSent = c.ContactTrapAnswer == "200";
  d.WorkBits = c.CaptchaPowBits;
  d.Picture = c.CaptchaPicture;
  d.WorkKey = c.CaptchaPowKey;
  if (d.WorkKey.empty()) {
    const auto derived =
        captchaengine::deriveSeed(captchaengine::workKeyPurpose, "", {});
    d.WorkKey.assign(derived.begin(), derived.end());
  }
  d.MaxLinks = c.ContactMaxLinks;
  d.TagOnly = c.ContactRulesAction == "tag";
  if (!c.ContactBlockedEmailDomains.empty()) {
    d.BlockedDomains = std::make_shared<guard::Reloaded<guard::DomainSet>>(
        c.ContactBlockedEmailDomains, guard::ParseDomains, os::RealFiles(),
        os::RealClock(), listRefresh, listLines());
    if (auto loaded = d.BlockedDomains->Load(); !loaded) {
      return base::Fail("cannot use contact_blocked_email_domains: " +
                        loaded.error().message);
    }
  }
  return withNetworks(c, std::move(d));
}

}  // namespace contact
