// The webhook client: one signed HTTPS POST over a net::Link, with the same
// certificate and host-name checks as the mail client. Written here, not with
// libcurl: the link, its deadlines and its failure texts are the mail
// client's already, and a POST with one bounded reply is a page of code.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/net.h"

namespace webhook {

// Where the POSTs go.
struct Url {
  std::string Host;  // a name or an IP literal (without brackets)
  std::uint16_t Port = 443;
  std::string Path = "/";  // from the first '/', query included
};

// Reads "https://host[:port][/path]". The scheme is https alone (in any
// case); the host a DNS name (letters, digits, '-' and '.') or an IPv4
// literal or a bracketed IPv6 literal; the port 1-65535; the path printable
// ASCII without blanks or '#'. No user part, no fragment. The error says what
// is wrong, never echoing the text (it may hold a token).
base::Result<Url> ParseUrl(std::string_view text);

// "sha256=" and the lower-case hex of HMAC-SHA-256(secret,
// timestamp + "." + body): what the receiver recomputes to trust a POST.
std::string Signature(std::string_view secret, std::string_view timestamp,
                      std::string_view body);

using Header = std::pair<std::string, std::string>;

// The header fields of one delivery of `body`: Content-Type
// application/json, X-Contact-Id `id`, X-Contact-Timestamp `timestamp` (Unix
// seconds) and X-Contact-Signature, the Signature of the timestamp and body.
// A retry passes the same id, timestamp and body, so that the receiver can
// drop a duplicate. REQUIRES: `id` is printable ASCII.
std::vector<Header> SignedHeaders(std::string_view id, std::int64_t timestamp,
                                  std::string_view secret,
                                  std::string_view body);

// The most bytes of the reply's status line and header fields read; a
// longer head fails the POST.
inline constexpr std::size_t MaxHeadBytes = 16 * 1024;
// The most bytes of the reply's body read (and dropped); the rest is left
// unread when the connection closes.
inline constexpr std::size_t MaxBodyBytes = 64 * 1024;

struct Settings {
  // Limit on the connection attempt, name resolution included.
  std::chrono::milliseconds ConnectTimeout{10'000};
  // Limit on the TLS handshake, the writing of the request and the reading
  // of the reply's head, each.
  std::chrono::milliseconds IoTimeout{30'000};
  // The authorities to verify the receiver with; unset: net::SystemTrust().
  std::shared_ptr<const net::Trust> Authorities;
};

// The status code of a reply's head (the bytes up to and including the empty
// line): "HTTP/1.x NNN reason". Fails for anything else.
base::Result<int> ParseStatus(std::string_view head);

// POSTs `body` with `headers` (names and values free of CR and LF, which the
// caller guarantees) and Content-Length, Host and "Connection: close" to
// `url` over TLS. Succeeds iff the reply's status is 2xx; else an error such
// as "POST to host:443: status 500" or the link's ("read from host:443: timed
// out"). No failure to get a descriptor, a thread or memory escapes as an
// exception. Blocks the calling thread; thread-safe.
base::Result<void> Post(const Url& url, const std::vector<Header>& headers,
                        std::string_view body, const Settings& settings);

}  // namespace webhook
