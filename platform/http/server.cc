#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/base/diag.h"
#include "platform/http/connection.h"
#include "platform/http/router.h"
#include "platform/os/error_text.h"

namespace http {
namespace {

constexpr os::Duration firstRetryDelay = std::chrono::milliseconds(5);
constexpr os::Duration lastRetryDelay = std::chrono::seconds(1);

// A socket address and its length, IPv4 or IPv6.
struct socketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// Parses "host:port" with a numeric host, an IPv6 host in brackets.
base::Result<socketAddress> parseAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return base::Fail("missing port in address");
  std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return base::Fail("too many colons in address");
  }
  unsigned port = 0;
  const auto [end, err] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || err != std::errc() ||
      end != portText.data() + portText.size() || port > 65535) {
    return base::Fail("invalid port \"" + std::string(portText) + "\"");
  }
  socketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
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

std::string delayText(os::Duration d) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (d >= std::chrono::seconds(1) &&
      d % std::chrono::seconds(1) == os::Duration::zero()) {
    return std::to_string(duration_cast<std::chrono::seconds>(d).count()) + "s";
  }
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

void startConnection(int fd,
                     const std::shared_ptr<const Server::shared>& common) {
  // Answers go out in one write each; waiting to merge small writes would
  // only add latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread([fd, common] { serveConnection(fd, common); }).detach();
}

}  // namespace

Server::Server(std::string listenAddress, Handler handler, Limits limits)
    : address(std::move(listenAddress)) {
  if (!handler) {
    handler = [](ResponseWriter& w, const Request& r) {
      DefaultRouter().Serve(w, r);
    };
  }
  if (!limits.Pause)
    limits.Pause = [](os::Duration d) { std::this_thread::sleep_for(d); };
  common = std::make_shared<const shared>(
      shared{std::move(handler), std::move(limits)});
}

Server::~Server() {
  if (listener >= 0) ::close(listener);
}

base::Result<void> Server::Listen() {
  auto fd = openListener();
  if (!fd)
    return base::Fail("listen tcp " + address + ": " + fd.error().message);
  listener = *fd;
  return {};
}

base::Result<int> Server::openListener() {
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

int Server::Port() const {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&s), &length);
  const auto port = s.ss_family == AF_INET6
                        ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&s)->sin_port;
  return ntohs(port);
}

base::Error Server::Serve() {
  for (;;) {
    const int fd =
        ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int err = errno;
    if (closed.load()) {
      if (fd >= 0) ::close(fd);
      return base::Error{base::Code::Closed, "http: server closed"};
    }
    if (fd < 0) {
      if (err == EINTR) continue;
      if (!isTemporary(err))
        return base::Fail("accept tcp " + address + ": " + os::ErrorText(err));
      backOff("accept: " + os::ErrorText(err));
      continue;
    }
    try {
      startConnection(fd, common);
    } catch (const std::system_error& e) {
      ::close(fd);
      backOff(std::string("cannot start a connection thread: ") + e.what());
      continue;
    }
    retryDelay = os::Duration::zero();
  }
}

void Server::backOff(const std::string& reason) {
  retryDelay = retryDelay == os::Duration::zero()
                   ? firstRetryDelay
                   : std::min(2 * retryDelay, lastRetryDelay);
  base::Report("http: %s; retrying in %s\n", reason, delayText(retryDelay));
  common->limits.Pause(retryDelay);
}

base::Error Server::ListenAndServe() {
  if (auto listened = Listen(); !listened) return std::move(listened).error();
  return Serve();
}

void Server::Close() {
  closed.store(true);
  if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
}

}  // namespace http
