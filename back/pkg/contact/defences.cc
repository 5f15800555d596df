/*
 * Turns the configuration into a guard::Defences value in two steps: defencesOf copies the plain
 * settings and settles the work key, then hands the half-filled value to withRules, which parses
 * the proxy ranges and loads the list files. The first part that cannot be used ends the whole
 * call with an error, so a caller gets either a complete value or none. Both lists report through
 * one shared limit.
 */
#include "back/pkg/contact/defences.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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

// Allocated once and never deleted, so a list that still reports while the process exits does not
// meet a destroyed limit.
os::ReportLimit& listLines() {
  static auto* limit = new os::ReportLimit("cannot read list");
  return *limit;
}

// The list file that `key` names at `path`, read once now; null when the key
// is empty.
template <typename T>
base::Result<std::shared_ptr<guard::Reloaded<T>>> listOf(
    std::string_view key, const std::string& path,
    typename guard::Reloaded<T>::Parse parse) {
  // An empty path is a success holding null, so an unset list does not fail the configuration as
  // an unreadable one does.
  if (path.empty()) return std::shared_ptr<guard::Reloaded<T>>();
  auto list = std::make_shared<guard::Reloaded<T>>(
      path, std::move(parse), os::RealFiles(), os::RealClock(), listRefresh,
      listLines());
  // Loading now makes a bad file fail here, where the key can be put in front of the error.
  if (auto loaded = list->Load(); !loaded) {
    return base::Fail("cannot use " + std::string(key) + ": " +
                      loaded.error().message);
  }
  return list;
}

// The content rules' part of the configuration.
base::Result<guard::Defences> withRules(const conf::Config& c,
                                        guard::Defences d) {
  d.MaxLinks = c.ContactMaxLinks;
  // Only the exact text "tag" gives true; any other value gives false without an error.
  d.TagOnly = c.ContactRulesAction == "tag";
  auto trusted = guard::ParseNetworkList(c.TrustedProxies);
  if (!trusted) {
    return base::Fail("cannot use trusted_proxies: " + trusted.error().message);
  }
  d.TrustedProxies = *std::move(trusted);
  auto domains = listOf<guard::DomainSet>("contact_blocked_email_domains",
                                          c.ContactBlockedEmailDomains,
                                          guard::ParseDomains);
  if (!domains) return std::move(domains).error();
  d.BlockedDomains = *std::move(domains);
  auto networks =
      listOf<guard::NetworkSet>("contact_blocked_networks",
                                c.ContactBlockedNetworks, guard::ParseNetworks);
  if (!networks) return std::move(networks).error();
  d.BlockedNetworks = *std::move(networks);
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
  // A configured key is used as it stands; the derived one replaces only an empty key.
  if (d.WorkKey.empty()) {
    const auto derived =
        captchaengine::deriveSeed(captchaengine::workKeyPurpose, "", {});
    d.WorkKey.assign(derived.begin(), derived.end());
  }
  return withRules(c, std::move(d));
}

}  // namespace contact
