// TCP through Boost.Asio, TLS through OpenSSL, a deadline on every
// operation.
#include "platform/net/net.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/base/ascii.h"

namespace net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Asio's texts are strerror's; the system's messages start in lower case.
// OpenSSL's reason alone reads better than Asio's "reason (library)".
std::string errorText(const error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason =
            ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) {
      text = reason;
    }
  }
  return base::LowerFirst(std::move(text));
}

// Name resolution runs on a thread of its own: getaddrinfo cannot be
// cancelled, and Asio's resolver would make the caller wait for it past the
// deadline. A late answer is dropped with the shared state.
struct lookup {
  std::mutex mutex;  // guards every field below
  std::condition_variable ready;
  bool done = false;
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

base::Result<std::vector<tcp::endpoint>> resolve(const std::string& host,
                                                 std::uint16_t port,
                                                 os::TimePoint deadline) {
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto state = std::make_shared<lookup>();
  try {
    std::thread([state, host, port] {
      error_code failure;
      std::vector<tcp::endpoint> found;
      // Nothing may escape a detached thread: a loop or a list that cannot
      // be had fails this lookup only.
      try {
        asio::io_context local(1);
        tcp::resolver resolver(local);
        auto results =
            resolver.resolve(host, std::to_string(port),
                             tcp::resolver::numeric_service, failure);
        for (const auto& entry : results) found.push_back(entry.endpoint());
      } catch (const boost::system::system_error& e) {
        failure = e.code();
      } catch (const std::bad_alloc&) {
        failure = asio::error::no_memory;
      }
      std::lock_guard lock(state->mutex);
      state->ec = failure;
      state->endpoints = std::move(found);
      state->done = true;
      state->ready.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // A task limit reached: this attempt fails, the process goes on.
    return base::Fail(std::string("cannot start name resolution: ") + e.what());
  }
  std::unique_lock lock(state->mutex);
  if (!state->ready.wait_until(lock, deadline, [&] { return state->done; })) {
    return base::Error{base::Code::Timeout, "name resolution timed out"};
  }
  if (state->ec) return base::Fail(errorText(state->ec));
  if (state->endpoints.empty()) return base::Fail("host has no address");
  return std::move(state->endpoints);
}

// One TCP connection at a time, optionally upgraded to TLS, every operation
// bounded by a deadline. Not thread-safe; owned by one Link.
class netLink {
 public:
  // `loop` runs every operation; `tls` gives each connection its settings.
  netLink(std::string name, std::uint16_t number, asio::io_context& loop,
          ssl::context& tls)
      : host(std::move(name)),
        port(number),
        where(host + ":" + std::to_string(port)),
        io(loop),
        tlsContext(tls) {}
  ~netLink() { Close(); }
  netLink(const netLink&) = delete;
  netLink& operator=(const netLink&) = delete;

  base::Result<void> Connect(os::TimePoint deadline) {
    Close();
    stream.emplace(io, tlsContext);
    secure = false;
    auto endpoints = resolve(host, port, deadline);
    if (!endpoints) return failure("connect to", std::move(endpoints).error());
    // Each address in turn until one answers, the time limit shared.
    base::Result<void> last = base::Fail("host has no address");
    for (const tcp::endpoint& endpoint : *endpoints) {
      last = connectTo(endpoint, deadline);
      if (last || last.error().code == base::Code::Timeout) break;
    }
    if (!last) return failure("connect to", last.error());
    return {};
  }

  base::Result<void> StartTls(os::TimePoint deadline) {
    if (auto r = prepareTls(); !r) return r;
    error_code result;
    stream->async_handshake(ssl::stream_base::client,
                            [&](const error_code& ec) { result = ec; });
    auto r = await(deadline, result);
    if (!r) {
      std::string text = r.error().message;
      const long verdict = SSL_get_verify_result(stream->native_handle());
      if (verdict != X509_V_OK)
        text +=
            std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
      return failure("TLS handshake with", base::Error{r.error().code, text});
    }
    secure = true;
    return {};
  }

  bool Secure() const { return secure; }

  std::string LocalAddress() const {
    if (!stream) return {};
    error_code ec;
    const auto endpoint = stream->next_layer().local_endpoint(ec);
    if (ec) return {};
    return endpoint.address().to_string();
  }

  base::Result<std::size_t> ReadSome(std::span<char> into,
                                     os::TimePoint deadline) {
    error_code result;
    std::size_t n = 0;
    auto done = [&](const error_code& ec, std::size_t bytes) {
      result = ec;
      n = bytes;
    };
    if (secure) {
      stream->async_read_some(asio::buffer(into.data(), into.size()), done);
    } else {
      stream->next_layer().async_read_some(
          asio::buffer(into.data(), into.size()), done);
    }
    auto r = await(deadline, result);
    if (!r) return failure("read from", r.error());
    return n;
  }

  base::Result<void> Write(std::string_view bytes, os::TimePoint deadline) {
    error_code result;
    auto done = [&](const error_code& ec, std::size_t) { result = ec; };
    if (secure) {
      asio::async_write(*stream, asio::buffer(bytes.data(), bytes.size()),
                        done);
    } else {
      asio::async_write(stream->next_layer(),
                        asio::buffer(bytes.data(), bytes.size()), done);
    }
    if (auto r = await(deadline, result); !r)
      return failure("write to", r.error());
    return {};
  }

  // Closes the socket without a TLS close_notify exchange: after QUIT the
  // server closes anyway, and waiting for its answer could stall.
  void Close() {
    if (!stream) return;
    error_code ignored;
    stream->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    stream->next_layer().close(ignored);
    stream.reset();
    secure = false;
  }

 private:
  base::Result<void> prepareTls() {
    // Set on the connection itself as well, so that nothing depends on when
    // the context was configured.
    stream->set_verify_mode(ssl::verify_peer);
    SSL* tls = stream->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(tls);
    X509_VERIFY_PARAM_set_hostflags(param,
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    error_code ec;
    asio::ip::make_address(host, ec);
    const bool literal = !ec;
    const int set =
        literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    // Server Name Indication carries host names only (RFC 6066, section 3).
    const bool named =
        literal || SSL_set_tlsext_host_name(tls, host.c_str()) == 1;
    if (set != 1 || !named)
      return failure("TLS setup for", base::Fail("bad host name"));
    return {};
  }

  // The socket is opened here rather than by the connect, which would tell
  // a descriptor that cannot be had as a cancelled operation.
  base::Result<void> connectTo(const tcp::endpoint& endpoint,
                               os::TimePoint deadline) {
    tcp::socket& socket = stream->next_layer();
    error_code ec;
    socket.close(ec);
    if (socket.open(endpoint.protocol(), ec); ec)
      return base::Fail(errorText(ec));
    error_code result;
    socket.async_connect(endpoint, [&](const error_code& e) { result = e; });
    return await(deadline, result);
  }

  // Runs the started operation until it completes or `deadline` passes; a
  // late operation is cancelled by closing the socket.
  base::Result<void> await(os::TimePoint deadline, const error_code& result) {
    io.restart();
    io.run_until(deadline);
    if (!io.stopped()) {
      error_code ignored;
      stream->next_layer().close(ignored);
      io.restart();
      io.run();
      return base::Error{base::Code::Timeout, "timed out"};
    }
    if (result == asio::error::eof || result == ssl::error::stream_truncated) {
      return base::Error{base::Code::Closed, "connection closed by the server"};
    }
    if (result) return base::Fail(errorText(result));
    return {};
  }

  base::Error failure(std::string_view operation, base::Error e) const {
    return base::Error{e.code,
                       std::string(operation) + " " + where + ": " + e.message};
  }

  std::string host;
  std::uint16_t port;
  std::string where;  // "host:port" for failure texts
  asio::io_context& io;
  ssl::context& tlsContext;
  std::optional<ssl::stream<tcp::socket>> stream;
  bool secure = false;
};

// One loop per thread that connects, made at its first Link and kept for
// the thread's life: a loop costs an epoll and an eventfd descriptor, and a
// thread holds one connection at a time. Throws what io_context throws.
asio::io_context& threadLoop() {
  thread_local std::unique_ptr<asio::io_context> loop;
  if (!loop) loop = std::make_unique<asio::io_context>(1);
  return *loop;
}

}  // namespace

class Trust {
 public:
  // SSL_new only reads it; Asio's streams ask for a non-const reference.
  mutable ssl::context context{ssl::context::tls_client};
};

base::Result<std::shared_ptr<const Trust>> LoadTrust() {
  try {
    auto trust = std::make_shared<Trust>();
    error_code ec;
    trust->context.set_default_verify_paths(ec);
    if (ec) return base::Fail(errorText(ec));
    trust->context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(trust->context.native_handle(),
                                  TLS1_2_VERSION);
    return std::shared_ptr<const Trust>(std::move(trust));
  } catch (const boost::system::system_error& e) {
    return base::Fail(base::LowerFirst(e.code().message()));
  } catch (const std::bad_alloc&) {
    return base::Fail("out of memory");
  }
}

const base::Result<std::shared_ptr<const Trust>>& SystemTrust() {
  static const auto* trust =
      new base::Result<std::shared_ptr<const Trust>>(LoadTrust());
  return *trust;
}

class Link::impl : public netLink {
 public:
  using netLink::netLink;
};

Link::Link(std::string host, std::uint16_t port, const Trust& trust)
    : p(std::make_unique<impl>(std::move(host), port, threadLoop(),
                               trust.context)) {}
Link::~Link() = default;

base::Result<void> Link::Connect(os::TimePoint deadline) {
  return p->Connect(deadline);
}
base::Result<void> Link::StartTls(os::TimePoint deadline) {
  return p->StartTls(deadline);
}
bool Link::Secure() const { return p->Secure(); }
std::string Link::LocalAddress() const { return p->LocalAddress(); }
base::Result<std::size_t> Link::ReadSome(std::span<char> into,
                                         os::TimePoint deadline) {
  return p->ReadSome(into, deadline);
}
base::Result<void> Link::Write(std::string_view bytes, os::TimePoint deadline) {
  return p->Write(bytes, deadline);
}
void Link::Close() { p->Close(); }

}  // namespace net
