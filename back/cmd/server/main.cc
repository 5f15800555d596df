// The service's entry: command line, configuration, challenge store, the two
// routes, then HTTP until the listener fails.
#include <cstdint>
#include <span>
#include <string>

#include "back/pkg/captcha/audio.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/contact.h"
#include "captchaengine/captcha.h"
#include "captchaengine/redis_store.h"
#include "platform/base/diag.h"
#include "platform/flags/flags.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/os/notify.h"

namespace {

// "host:port"; an IPv6 host goes in brackets, or its colons would run into
// the port's.
std::string listenAddress(const std::string& host, std::int64_t port) {
  const std::string hostPart =
      host.find(':') == std::string::npos ? host : "[" + host + "]";
  return hostPart + ":" + std::to_string(port);
}

// Tells the service manager, when there is one, that requests are taken; a
// failure is reported and serving goes on (the manager then gives up on its
// own time limit).
void notifyReady() {
  if (const auto told = os::NotifyReady(); !told) {
    base::Report("%s\n", told.error().message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  flags::FlagSet flagSet(argc > 0 ? argv[0] : "server");
  const std::string& configPath =
      flagSet.String("c", "server.conf", "Config file");
  const auto args = argc > 0 ? std::span<const char* const>(argv + 1, argc - 1)
                             : std::span<const char* const>();
  if (const auto outcome = flagSet.Parse(args);
      outcome != flags::Outcome::Parsed) {
    return flags::ExitStatus(outcome);
  }

  if (!conf::ParseFile(configPath)) return 1;
  captcha::Setup();
  // A shared store replaces the in-memory one before any request comes.
  if (conf::Conf.CaptchaStore != "memory") {
    auto store = captchaengine::NewRedisStore(conf::Conf.CaptchaStore,
                                              conf::Conf.CaptchaExpiration);
    if (!store) {
      base::Report("ERROR: cannot use captcha store: %s\n",
                   store.error().message);
      return 1;
    }
    captchaengine::SetCustomStore(*std::move(store));
  }
  if (conf::Conf.CaptchaAudio) {
    if (!captcha::SetupAudio()) return 1;
    http::Handle("/api/captcha/audio", captcha::HandleAudio);
  }
  if (const auto ready = contact::Setup(); !ready) {
    base::Report("ERROR: %s\n", ready.error().message);
    return 1;
  }
  http::Handle("/api/contact/send", contact::HandleSend);
  http::Handle("/api/captcha/new", captcha::HandleNew);

  const conf::Config& c = conf::Conf;
  http::Server server(listenAddress(c.BindHost, c.BindPort));
  const base::Result<void> listening = server.Listen();
  if (listening) notifyReady();
  const base::Error failure = listening ? server.Serve() : listening.error();
  base::Report("cannot listen at %s:%d: %s\n", c.BindHost, c.BindPort,
               failure.message);
  return 1;
}
