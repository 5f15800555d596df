#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "platform/base/ascii.h"
#include "platform/base/diag.h"
#include "platform/base/host_port.h"
#include "platform/http/connection.h"
#include "platform/http/stats.h"
#include "platform/os/error_text.h"
#include "platform/os/report_limit.h"

namespace http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr os::Duration firstRetryDelay = std::chrono::milliseconds(5);
constexpr os::Duration lastRetryDelay = std::chrono::seconds(1);
// The accept retry line is written at most this often.
constexpr os::Duration reportSpacing = std::chrono::seconds(1);
// Connections taken from the backlog at once after an accept completes.
constexpr int acceptBatch = 256;
// How often a stop looks whether every connection has ended.
constexpr auto stopPollInterval = std::chrono::milliseconds(10);

// A socket address and its length, IPv4 or IPv6.
struct socketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Parses "host:port" with a numeric host, an IPv6 host in brackets.
base::Result<socketAddress> parseAddress(std::string_view address) {
  auto split = base::SplitHostPort(address);
  if (!split) return std::move(split).error();
  if (!split->Port) return base::Fail("missing port in address");
  const std::optional<int> port = base::ParsePort(*split->Port);
  if (!port)
    return base::Fail("invalid port \"" + std::string(*split->Port) + "\"");
  const std::string host(split->Host);
  socketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(*port));
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(*port));
    a.length = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  } else {
    return base::Fail("host " + host + " is not a numeric IP address");
  }
  return a;
}

// accept(2) failures that concern one connection or a passing shortage of
// resources; the listener itself is fine. The network errors are those the
// manual page asks to treat like EAGAIN.
bool isTemporary(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

base::Result<int> openListener(const std::string& address) {
  auto a = parseAddress(address);
  if (!a) return std::move(a).error();
  const int fd = ::socket(a->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: " + os::ErrorText(errno));
  // A restarted service can bind again while old connections linger.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string failed;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a->storage), a->length) !=
      0) {
    failed = "bind: " + os::ErrorText(errno);
  } else if (::listen(fd, SOMAXCONN) != 0) {
    failed = "listen: " + os::ErrorText(errno);
  }
  if (failed.empty()) return fd;
  ::close(fd);
  return base::Fail(failed);
}

// One loop per processor this process may run on (taskset narrows it).
int defaultLoops() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors the process holds now (the loops' own, the listener, the
// standard streams, whatever start-up opened), or 0 when /proc is not there.
std::size_t openDescriptors() {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n > 0 ? n - 1 : 0;  // less the one the listing itself holds
}

// The descriptors left free by those open at Listen, less the reserve for
// blocking work, picture files and whatever else the process opens. Each
// loop holds three descriptors of its
// own, so on a machine with many processors a small limit is half gone
// before the first connection; counting only the limit would let the
// connections take the last descriptors, and then accept fails with EMFILE
// and no new client gets in until idle ones time out.
std::size_t defaultMaxConnections() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
    return 1 << 20;
  const auto limit = static_cast<std::size_t>(r.rlim_cur);
  const std::size_t open = std::min(openDescriptors(), limit);
  const std::size_t free = limit - open;
  const std::size_t reserve = DescriptorReserve(limit);
  return free > 2 * reserve ? free - reserve
                            : std::max<std::size_t>(1, free / 2);
}

using sharedPtr = std::shared_ptr<Server::shared>;

// Runs `context` until it stops. An exception out of a step is memory or a
// descriptor that ran out for it (an operation Asio allocates, a timer):
// that step is lost with one line, and the loop serves on.
void runLoop(asio::io_context& context) {
  static os::ReportLimit& lines = *new os::ReportLimit("http: event loop");
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      lines.Report("http: event loop: %s\n", e.what());
    }
  }
}

void acceptNext(const sharedPtr& s);

// Reports `reason` (at most once a second) and retries accepting after a
// wait: 5 ms after a success, twice the last wait after a failure, at most
// 1 s.
void backOff(const sharedPtr& s, const std::string& reason) {
  s->retryDelay = s->retryDelay == os::Duration::zero()
                      ? firstRetryDelay
                      : std::min(2 * s->retryDelay, lastRetryDelay);
  os::Clock& clock =
      s->limits.ReportClock ? *s->limits.ReportClock : os::RealClock();
  const os::TimePoint now = clock.Now();
  if (!s->lastRetryReport || now - *s->lastRetryReport >= reportSpacing) {
    base::Report("http: %s; retrying in %s\n", reason,
                 os::DelayText(s->retryDelay));
    s->lastRetryReport = now;
  }
  if (s->limits.Pause) {
    s->limits.Pause(s->retryDelay);
    acceptNext(s);
    return;
  }
  s->retryTimer->expires_after(s->retryDelay);
  s->retryTimer->async_wait([s](const error_code& ec) {
    if (!ec) acceptNext(s);
  });
}

void beginStop(const sharedPtr& s, stopMode mode);

eventLoop& nextLoop(Server::shared& s) {
  return *s.loops[s.nextLoop++ % static_cast<std::size_t>(s.runningLoops)];
}

// Without memory to queue it, the connection is closed (its socket goes
// with the failed task) and accepting goes on.
void handOver(const sharedPtr& s, eventLoop& target, tcp::socket socket) {
  try {
    asio::post(target.context,
               [s, &target, socket = std::move(socket)]() mutable {
                 startConnection(s, target, std::move(socket));
               });
  } catch (const std::bad_alloc&) {
    s->failureLines.Report("http: connection ended: out of memory\n");
  }
}

// A failed accept: retried after a back-off when the failure passes, else
// the end of serving.
void acceptFailed(const sharedPtr& s, const error_code& ec) {
  const int err =
      ec.category() == boost::system::system_category() ? ec.value() : EIO;
  if (isTemporary(err)) {
    backOff(s, "accept: " + os::ErrorText(err));
    return;
  }
  s->failure =
      base::Fail("accept tcp " + s->address + ": " + os::ErrorText(err));
  beginStop(s, stopMode::closing);
}

void acceptNext(const sharedPtr& s) {
  if (s->Stopping()) return;
  eventLoop& target = nextLoop(*s);
  s->acceptor->async_accept(
      target.context, [s, &target](const error_code& ec, tcp::socket socket) {
        if (s->Stopping()) return;
        if (ec) {
          acceptFailed(s, ec);
          return;
        }
        s->retryDelay = os::Duration::zero();
        handOver(s, target, std::move(socket));
        // The rest of the backlog is taken now: one accept per turn of a busy
        // first loop would leave new clients waiting for many turns.
        for (int i = 0; i < acceptBatch; ++i) {
          eventLoop& next = nextLoop(*s);
          error_code failed;
          tcp::socket more = s->acceptor->accept(next.context, failed);
          if (failed == asio::error::would_block ||
              failed == asio::error::try_again) {
            break;
          }
          if (failed) {
            acceptFailed(s, failed);
            return;
          }
          handOver(s, next, std::move(more));
        }
        acceptNext(s);
      });
}

// Ends Serve: every loop stops ticking and returns from run() once the
// handlers still queued have run, or at once when `now`, leaving behind the
// connections whose handlers still run on the blocking executor.
void endLoops(const sharedPtr& s, bool now) {
  for (auto& loop : s->loops) {
    asio::post(loop->context, [&l = *loop] {
      l.ticking = false;
      l.tick.cancel();
    });
    loop->work.reset();
    if (now) loop->context.stop();
  }
}

// Deadlines are checked this often: a time limit ends a step up to one tick
// late.
os::Duration tickInterval(const Limits& limits) {
  const os::Duration shortest =
      std::min({limits.HeaderTimeout, limits.IdleTimeout, limits.BodyTimeout,
                os::Duration(std::chrono::seconds(1))});
  return std::clamp(shortest / 8, os::Duration(std::chrono::milliseconds(1)),
                    os::Duration(std::chrono::milliseconds(250)));
}

void tickOn(eventLoop& loop, os::Duration interval, os::Clock& clock) {
  loop.tick.expires_after(interval);
  loop.tick.async_wait([&loop, interval, &clock](const error_code& ec) {
    if (ec || !loop.ticking) return;
    checkDeadlines(loop, clock.Now());
    tickOn(loop, interval, clock);
  });
}

// Watches the stop on the first loop: done when no connection is left; at
// the deadline the rest are closed, with a second and last wait for them.
void watchStop(const sharedPtr& s) {
  if (s->open.load() == 0) {
    endLoops(s, false);
    return;
  }
  if (os::RealClock().Now() >= s->stopDeadline) {
    if (s->forcedClose) {
      endLoops(s, true);
      return;
    }
    s->forcedClose = true;
    base::Report("http: stop: closing %d connections still open\n",
                 static_cast<std::int64_t>(s->open.load()));
    for (auto& loop : s->loops) {
      asio::post(loop->context, [&l = *loop] { closeConnections(l, true); });
    }
    s->stopDeadline = os::RealClock().Now() + std::chrono::seconds(1);
  }
  s->stopTimer->expires_after(stopPollInterval);
  s->stopTimer->async_wait([s](const error_code& ec) {
    if (!ec) watchStop(s);
  });
}

// Runs on the first loop. Draining lets requests in progress finish within
// StopTimeout; closing ends every connection now.
void stopOnFirstLoop(const sharedPtr& s, stopMode mode) {
  error_code ignored;
  s->acceptor->close(ignored);
  s->retryTimer->cancel();
  const bool all = mode == stopMode::closing;
  if (all) {
    s->stopDeadline = os::RealClock().Now();
    s->forcedClose = true;
  } else {
    s->stopDeadline = os::RealClock().Now() + s->limits.StopTimeout;
  }
  for (auto& loop : s->loops) {
    asio::post(loop->context, [&l = *loop, all] { closeConnections(l, all); });
  }
  if (all) s->stopDeadline += std::chrono::seconds(1);
  watchStop(s);
}

void beginStop(const sharedPtr& s, stopMode mode) {
  int current = s->mode.load();
  const int wanted = static_cast<int>(mode);
  do {
    if (current >= wanted) return;
  } while (!s->mode.compare_exchange_weak(current, wanted));
  // Held weakly: a stop posted after Serve has returned is never run, and
  // must not keep the loops alive from inside their own queue.
  asio::post(s->loops[0]->context, [weak = std::weak_ptr(s), mode] {
    if (auto alive = weak.lock()) stopOnFirstLoop(alive, mode);
  });
}

}  // namespace

std::size_t DescriptorReserve(std::size_t limit) {
  constexpr std::size_t blocking =
      static_cast<std::size_t>(BlockingThreads) * DescriptorsPerBlockingTask;
  return std::max(blocking + 64, limit / 10);
}

Stats& GlobalStats() {
  static Stats& stats = *new Stats;
  return stats;
}

Server::Server(std::string listenAddress, Handler handler, Limits limits)
    : common(std::make_shared<shared>()) {
  common->address = std::move(listenAddress);
  if (!handler) {
    common->router = &DefaultRouter();
  } else {
    common->handler = std::move(handler);
  }
  common->limits = std::move(limits);
  if (common->limits.Loops <= 0) common->limits.Loops = defaultLoops();
  // Each loop opens descriptors of its own; when they run out, serve on the
  // loops made, and with none Listen reports why.
  try {
    for (int i = 0; i < common->limits.Loops; ++i)
      common->loops.push_back(std::make_unique<eventLoop>());
  } catch (const boost::system::system_error& e) {
    if (common->loops.empty()) {
      loopFailure = "event loop: " + base::LowerFirst(e.code().message());
      return;
    }
  }
  common->retryTimer.emplace(common->loops[0]->context);
  common->stopTimer.emplace(common->loops[0]->context);
}

Server::Server(std::string listenAddress, const Router& router, Limits limits)
    : Server(std::move(listenAddress), Handler(), std::move(limits)) {
  common->router = &router;
}

Server::~Server() = default;

base::Result<void> Server::Listen() {
  if (!loopFailure.empty())
    return base::Fail("listen tcp " + common->address + ": " + loopFailure);
  auto fd = openListener(common->address);
  if (!fd)
    return base::Fail("listen tcp " + common->address + ": " +
                      fd.error().message);
  const bool v6 = parseAddress(common->address)->family == AF_INET6;
  error_code ec;
  common->acceptor.emplace(common->loops[0]->context);
  common->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), *fd, ec);
  if (!ec) common->acceptor->non_blocking(true, ec);
  if (ec) {
    ::close(*fd);
    return base::Fail("listen tcp " + common->address + ": " + ec.message());
  }
  common->maxConnections = common->limits.MaxConnections > 0
                               ? common->limits.MaxConnections
                               : defaultMaxConnections();
  return {};
}

int Server::Port() const {
  error_code ec;
  return common->acceptor->local_endpoint(ec).port();
}

base::Error Server::Serve() {
  const sharedPtr& s = common;
  for (auto& loop : s->loops) loop->work.emplace(loop->context.get_executor());
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s->loops.size(); ++i) {
    try {
      threads.emplace_back(
          [&context = s->loops[i]->context] { runLoop(context); });
    } catch (const std::system_error&) {
      break;  // serve on the loops that have a thread
    }
  }
  s->runningLoops = static_cast<int>(threads.size()) + 1;
  const os::Duration interval = tickInterval(s->limits);
  os::Clock& clock = deadlineClock(*s);
  for (auto& loop : s->loops) {
    asio::post(loop->context, [&l = *loop, interval, &clock] {
      l.ticking = true;
      tickOn(l, interval, clock);
    });
  }
  asio::post(s->loops[0]->context, [s] { acceptNext(s); });
  runLoop(s->loops[0]->context);
  for (std::thread& t : threads) t.join();
  if (s->failure) return *s->failure;
  return base::Error{base::Code::Closed, "http: server closed"};
}

base::Error Server::ListenAndServe() {
  if (auto listened = Listen(); !listened) return std::move(listened).error();
  return Serve();
}

void Server::Shutdown() { beginStop(common, stopMode::draining); }

void Server::Close() { beginStop(common, stopMode::closing); }

bool Server::Stopping() const { return common->Stopping(); }

}  // namespace http
