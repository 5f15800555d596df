// The client's connection: net::Link, the mail dialogue over it, and the
// boundary for what the network objects throw.
#include "platform/smtp/smtp.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include <boost/system/system_error.hpp>

#include "platform/base/ascii.h"
#include "platform/net/net.h"
#include "platform/os/clock.h"
#include "platform/smtp/dialogue.h"
#include "platform/smtp/identity.h"

namespace smtp {
namespace {

// The mail dialogue's link: the network's, with the name the client gives.
class netLink : public net::Link {
 public:
  netLink(const Settings& settings, const net::Trust& trust)
      : net::Link(settings.Host, settings.Port, trust),
        configuredName(settings.ClientName) {}

  // The configured name; for "auto" the machine's full name, else the
  // literal of this end's address.
  std::string ClientName() {
    if (configuredName != "auto") return configuredName;
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    return clientName(name, LocalAddress());
  }

 private:
  std::string configuredName;  // Settings::ClientName
};

Outcome lacking(const Settings& settings, std::string why) {
  return Outcome(Step::Connect,
                 base::Fail("connect to " + settings.Host + ":" +
                            std::to_string(settings.Port) + ": " +
                            base::LowerFirst(std::move(why))));
}

}  // namespace

Outcome Send(const Settings& settings, const Envelope& envelope,
             const Composer& compose, const std::function<void()>& taken) {
  std::shared_ptr<const Trust> trust = settings.Authorities;
  if (!trust) {
    const auto& system = SystemTrust();
    if (!system) {
      return Outcome(Step::Tls, base::Fail("TLS setup for " + settings.Host +
                                           ":" + std::to_string(settings.Port) +
                                           ": " + system.error().message));
    }
    trust = *system;
  }
  bool tookIt = false;
  const std::function<void()> onTaken = [&] {
    tookIt = true;
    if (taken) taken();
  };
  // The boundary for what the loop, the socket or the TLS objects throw
  // when descriptors or memory run out: this mail fails, the process goes on.
  try {
    netLink link(settings, *trust);
    dialogue<netLink> run(link, settings, envelope, compose, os::RealClock());
    run.OnTaken(onTaken);
    auto sent = run.Run();
    if (sent) return {};
    return Outcome(run.FailedAt(), std::move(sent).error());
  } catch (const boost::system::system_error& e) {
    if (tookIt) return {};
    return lacking(settings, e.code().message());
  } catch (const std::system_error& e) {
    if (tookIt) return {};
    return lacking(settings, e.code().message());
  } catch (const std::bad_alloc&) {
    if (tookIt) return {};
    return lacking(settings, "out of memory");
  }
}

}  // namespace smtp
