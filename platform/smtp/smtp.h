// The SMTP client: delivers one composed mail over a new connection with
// implicit TLS or STARTTLS, certificate checks and AUTH, then closes it.
// Written here, not with libcurl's SMTP: a failure there is a CURLcode and a
// free text, where here it names the exchange that failed, for the answer,
// the message and the metrics ("MAIL FROM: read from host:port: timed out").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/result.h"
#include "platform/net/net.h"

namespace smtp {

// The authorities that server certificates are checked against; see
// platform/net/net.h.
using net::LoadTrust;
using net::SystemTrust;
using net::Trust;

struct Settings {
  std::string Host;  // name or IP literal; the certificate must match it
  std::uint16_t Port = 25;
  std::string Username;  // AUTH login name
  std::string Password;  // AUTH password; never appears in a failure text
  // TLS from the first byte instead of STARTTLS. The service sets it for
  // port 465; tests set it for any port.
  bool ImplicitTls = false;
  // The name the client gives in EHLO and HELO. "auto": the machine's full
  // host name, else the address literal of the connection's own end
  // ("[192.0.2.1]"), as RFC 5321 asks.
  std::string ClientName = "localhost";
  // Limit on the connection attempt, name resolution included.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Limit on each TLS handshake, each write and the reading of each reply.
  std::chrono::milliseconds IoTimeout{30'000};
  // The authorities to verify the server with; unset: SystemTrust().
  std::shared_ptr<const Trust> Authorities;
};

// The step a delivery failed at, for figures and decisions: Connect (name
// resolution, the connection and what it needs: descriptors, threads,
// memory), Tls (the handshake of implicit TLS or STARTTLS), Greeting (the
// greeting, EHLO, HELO), Auth (the login), Mail (the envelope addresses,
// MAIL FROM, RCPT TO, DATA).
enum class Step { Connect, Tls, Greeting, Auth, Mail };

// What Send did: the mail taken, or the step it failed at and the error.
// The names follow base::Result.
class [[nodiscard]] Outcome {
 public:
  Outcome() = default;  // taken
  Outcome(Step at, base::Error why)
      : failed(true), step(at), e(std::move(why)) {}

  bool has_value() const { return !failed; }
  explicit operator bool() const { return has_value(); }
  // REQUIRES: !has_value().
  Step FailedAt() const { return step; }
  const base::Error& error() const { return e; }
  // The outcome without its step.
  base::Result<void> Plain() const {
    if (!failed) return {};
    return e;
  }

 private:
  bool failed = false;
  Step step = Step::Connect;
  base::Error e;
};

// Who the mail is from and for: each a mailbox as written in a header (an
// address, optionally with a display name); only the address part goes into
// MAIL FROM and RCPT TO. Each must be one plain-ASCII address, or the sending
// fails after the login.
struct Envelope {
  std::string From;
  std::string To;
};

// Returns the whole message (header fields, empty line, body; CR LF line
// ends). Called once the server has accepted DATA, so that a Date it writes
// is the moment of sending; called at most once per Send.
using Composer = std::function<std::string()>;

// Connects to Host:Port, introduces itself by the machine's full name (or,
// lacking one, by its own address on the connection), logs in when the server
// offers AUTH, and hands over the message `compose` returns for `envelope`.
// Certificates are verified against the system's authorities (OpenSSL's default
// paths, which honour SSL_CERT_FILE; see Settings::Authorities) and must be
// valid for Host. PLAIN and LOGIN are used only on TLS or when Host is
// "localhost", "127.0.0.1" or "::1"; CRAM-MD5 anywhere. When the server ends
// the connection instead of answering MAIL, connects once more and tries again.
// Returns success once the server accepted the mail (a failing QUIT does not
// count), else an Error naming the step and the server's reply or the
// connection failure with host:port, e.g. "RCPT TO: 550 5.1.1 no such user". A
// reply to the login shows only its code and enhanced status code ("AUTH LOGIN:
// 535 5.7.8"), since servers may echo what was sent. No failure text holds the
// password. `taken`, when set, runs once the server has accepted the mail,
// before QUIT, so that a caller can forget the mail at the earliest moment. No
// failure to get a descriptor, a thread or memory escapes as an exception: it
// fails this Send (Step::Connect). Blocks the calling thread for the whole
// dialogue; thread-safe. Calls on one thread share that thread's event loop
// (one epoll and one eventfd descriptor, kept for the thread's life); calls
// share nothing else but the authorities.
Outcome Send(const Settings& settings, const Envelope& envelope,
             const Composer& compose, const std::function<void()>& taken = {});

}  // namespace smtp
