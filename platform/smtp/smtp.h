// The SMTP client: delivers one composed mail over a new connection with
// implicit TLS or STARTTLS, certificate checks and AUTH, then closes it.
// Written here, not with libcurl's SMTP: a failure there is a CURLcode and a
// free text, where here it names the exchange that failed, for the answer,
// the message and the metrics ("MAIL FROM: read from host:port: timed out").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/base/result.h"

namespace smtp {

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
// paths, which honour SSL_CERT_FILE) and must be valid for Host. PLAIN and
// LOGIN are used only on TLS or when Host is "localhost", "127.0.0.1" or "::1";
// CRAM-MD5 anywhere. When the server ends the connection instead of answering
// MAIL, connects once more and tries again. Returns success once the server
// accepted the mail (a failing QUIT does not count), else an Error naming the
// step and the server's reply or the connection failure with host:port, e.g.
// "RCPT TO: 550 5.1.1 no such user". A reply to the login shows only its code
// and enhanced status code ("AUTH LOGIN: 535 5.7.8"), since servers may echo
// what was sent. No failure text holds the password. Blocks the calling
// thread for the whole dialogue; thread-safe, calls share nothing.
base::Result<void> Send(const Settings& settings, const Envelope& envelope,
                        const Composer& compose);

}  // namespace smtp
