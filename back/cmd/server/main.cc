// The service's entry: command line, configuration, challenge store, the two
// routes, then HTTP until the listener fails or a stop signal arrives.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <thread>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/audio.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/contact.h"
#include "back/pkg/ops/figures.h"
#include "back/pkg/ops/ops.h"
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

// Every idle connection holds a descriptor; the soft limit a service is
// started with (often 1024) would cap it far below what the machine allows.
void raiseDescriptorLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// The stop signals reach the watcher below through a pipe: a signal handler
// may do little more than write(2). The first SIGTERM, SIGINT or SIGHUP (a
// terminal closing) starts the server's orderly stop, so the pending
// pictures go as the process ends; a second ends the process at once with
// 128 plus the signal's number, as a shell reports a process killed by it.
int stopPipe[2] = {-1, -1};
std::atomic<int> stopSignalsSeen{0};

extern "C" void onStopSignal(int sig) {
  if (stopSignalsSeen.fetch_add(1) > 0) ::_exit(128 + sig);
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] const ssize_t n = ::write(stopPipe[1], &byte, 1);
}

// Starts the watcher and installs the handlers; false, with the signals left
// to end the process as by default, when either cannot be done. SIGPIPE is
// ignored in any case: a peer gone mid-write is an error of that write
// (EPIPE), never the end of the process.
bool watchStopSignals(http::Server& server) {
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return false;
  try {
    std::thread([&server] {
      char byte;
      while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ops::SetStopping();
      server.Shutdown();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  return true;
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
  raiseDescriptorLimit();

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
    auto store = captchaengine::NewRedisStore(
        conf::Conf.CaptchaStore, conf::Conf.CaptchaExpiration,
        static_cast<std::size_t>(conf::Conf.CaptchaLength));
    if (!store) {
      base::Report("ERROR: cannot use captcha store: %s\n",
                   store.error().message);
      return 1;
    }
    captchaengine::SetCustomStore(*std::move(store));
  }
  // The contact endpoint reads a POST's body and waits for a whole mail
  // dialogue; the audio endpoint reads a POST's body and writes a sound file
  // of some hundred kilobytes: both run off the event loops. The challenge
  // endpoint draws on the loops, unless its store is a Redis server to wait
  // for.
  const bool storeOverNetwork = conf::Conf.CaptchaStore != "memory";
  if (conf::Conf.CaptchaAudio) {
    if (!captcha::SetupAudio()) return 1;
    http::Handle("/api/captcha/audio",
                 ops::Timed("/api/captcha/audio", captcha::HandleAudio),
                 {.BodyMethods = {"POST"}, .Blocking = true});
  }
  if (const auto ready = contact::Setup(); !ready) {
    base::Report("ERROR: %s\n", ready.error().message);
    return 1;
  }
  http::Handle("/api/contact/send",
               ops::Timed("/api/contact/send", contact::HandleSend),
               {.BodyMethods = {"POST"}, .Blocking = true});
  http::Handle("/api/captcha/new",
               ops::Timed("/api/captcha/new", captcha::HandleNew),
               {.BodyMethods = {}, .Blocking = storeOverNetwork});
  // A request the blocking executor has no room for gets the endpoints'
  // usual failure at once.
  http::DefaultRouter().HandleBusy(
      [](http::ResponseWriter& w, const http::Request&) {
        api::Reply(w, 503, {false, ""});
      });

  const conf::Config& c = conf::Conf;
  if (!c.MetricsListen.empty()) {
    if (const auto started = ops::Start(c.MetricsListen); !started) {
      base::Report("cannot listen for metrics at %s: %s\n", c.MetricsListen,
                   started.error().message);
      return 1;
    }
    contact::WatchSpool();
  }
  http::Server server(listenAddress(c.BindHost, c.BindPort));
  base::Error failure;
  if (auto listened = server.Listen(); !listened) {
    failure = std::move(listened).error();
  } else {
    watchStopSignals(server);
    notifyReady();
    failure = server.Serve();
  }
  if (failure.code != base::Code::Closed) {
    base::Report("cannot listen at %s:%d: %s\n", c.BindHost, c.BindPort,
                 failure.message);
    return 1;
  }
  // The orderly stop's last step, once every request has been answered: the
  // pictures of the challenges that end with the process go.
  captcha::RemovePendingPictures();
  return 0;
}
