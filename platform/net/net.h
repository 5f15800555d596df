// The client side of one TCP connection, optionally upgraded to TLS with
// certificate and host-name checks, every operation bounded by a deadline.
// Shared by the mail client and the webhook client, so that both check
// servers the same way and fail with the same texts
// ("read from host:port: timed out").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace net {

// The authorities that server certificates are checked against, in one TLS
// client context that every Link given it shares. Immutable once loaded;
// thread-safe.
class Trust;

// Loads the system's authorities (OpenSSL's default paths, which honour
// SSL_CERT_FILE and SSL_CERT_DIR as they are now). Reads the bundle: tens of
// milliseconds, so done once. Fails with OpenSSL's reason.
base::Result<std::shared_ptr<const Trust>> LoadTrust();

// The process's authorities: LoadTrust() on the first call, the same result
// ever after. Thread-safe. Call it at start-up so that no request pays for it.
const base::Result<std::shared_ptr<const Trust>>& SystemTrust();

// One TCP connection at a time to host:port, optionally upgraded to TLS.
// Every operation runs on the calling thread's event loop (one epoll and one
// eventfd descriptor, made at the thread's first Link and kept for its life)
// until it completes or its deadline passes; a late operation is cancelled by
// closing the socket. Failure texts name the operation and host:port
// ("connect to mx.example:25: connection refused"). Not thread-safe.
class Link {
 public:
  // `trust` must outlive the Link. Throws what the event loop throws when
  // descriptors or memory run out (callers fail that one attempt).
  Link(std::string host, std::uint16_t port, const Trust& trust);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Resolves the host (a name or an IP literal; the lookup on a thread of its
  // own, so the deadline holds) and connects to each address in turn until
  // one answers, the deadline shared. Closes a connection already open.
  base::Result<void> Connect(os::TimePoint deadline);
  // The TLS handshake: the certificate is verified against the trust and must
  // be valid for the host (a name, or an IP literal); SNI carries a name.
  // On failure the verifier's verdict is added in brackets.
  base::Result<void> StartTls(os::TimePoint deadline);
  bool Secure() const;
  // The literal of this end's address; empty when not connected.
  std::string LocalAddress() const;
  // Reads what has arrived, at least one byte; Code::Closed at the end of
  // the stream.
  base::Result<std::size_t> ReadSome(std::span<char> into,
                                     os::TimePoint deadline);
  base::Result<void> Write(std::string_view bytes, os::TimePoint deadline);
  // Closes the socket without a TLS close_notify exchange, which could stall.
  void Close();

 private:
  class impl;
  std::unique_ptr<impl> p;
};

}  // namespace net
