/*
 * Delivers a body as one HTTPS POST and counts only a 2xx reply as success. ParseUrl splits and
 * checks the address, SignedHeaders makes the headers with an HMAC over the body, and Post chooses
 * the authorities and runs the exchange: connect, TLS, write, read the head, drain the body.
 * SignedHeaders and Post must be given the same body, byte for byte, or the signature will not
 * match. Nothing is retried and no redirect is followed. Failures come back as results, including
 * the exceptions Post catches when resources run out.
 */
#include "platform/webhook/webhook.h"

#include <array>
#include <new>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/base/ascii.h"
#include "platform/base/host_port.h"
#include "platform/os/clock.h"

namespace webhook {
namespace {

// An underscore or a non-ASCII byte is refused, so an international name has to be given in its
// ASCII form.
bool isNameByte(char c) {
  return base::IsLetterOrDigit(c) || c == '-' || c == '.';
}

// The path goes into the request line as it is, where a blank or a line end would break the line.
// A '#' is refused because a fragment is not part of a request; a query with '?' passes.
bool isPathByte(char c) { return c > ' ' && c < 0x7f && c != '#'; }

base::Result<std::uint16_t> parsePort(std::optional<std::string_view> text) {
  if (!text) return std::uint16_t{443};
  const auto port = base::ParsePort(*text);
  // Port 0 parses as a number, but no server can be reached on it.
  if (!port || *port == 0) return base::Fail("bad port in URL");
  return static_cast<std::uint16_t>(*port);
}

// Gives the host without brackets, as the connection needs it; request() puts them back for the
// Host header.
base::Result<std::string> parseHost(const base::HostPort& split) {
  const std::string_view host = split.Host;
  if (host.empty()) return base::Fail("missing host in URL");
  if (split.Bracketed) {
    // The colon is asked for as well, so that an IPv4 address in brackets is refused.
    if (host.find(':') == std::string_view::npos || !base::IsIPAddress(host))
      return base::Fail("bad IPv6 address in URL");
    return std::string(host);
  }
  for (char c : host) {
    if (!isNameByte(c)) return base::Fail("bad host name in URL");
  }
  if (host.front() == '.' || host.front() == '-' ||
      host.find("..") != std::string_view::npos)
    return base::Fail("bad host name in URL");
  return std::string(host);
}

// Reads the head into `into` up to the empty line; what follows it stays
// in `into` after the head.
// `where` begins the text of a head beyond the bound.
base::Result<std::size_t> readHead(net::Link& link, std::string& into,
                                   os::TimePoint deadline,
                                   const std::string& where) {
  std::array<char, 4096> chunk;
  for (;;) {
    // Searched from the front each time, since the four bytes may be split between two reads. The
    // result counts them: "HTTP/1.1 200 OK\r\n\r\nhi" gives 19 and leaves "hi" as the start of the
    // body. Looking before the size check lets a head pass that ends exactly at the bound.
    if (const auto end = into.find("\r\n\r\n"); end != std::string::npos)
      return end + 4;
    if (into.size() >= MaxHeadBytes)
      return base::Fail(where + "reply head longer than 16 KiB");
    // Keeps `into` from growing beyond MaxHeadBytes; the check above ensures that the room is at
    // least one byte.
    const std::size_t room = std::min(chunk.size(), MaxHeadBytes - into.size());
    auto n = link.ReadSome(std::span(chunk.data(), room), deadline);
    if (!n) return std::move(n).error();
    into.append(chunk.data(), *n);
  }
}

// Reads up to MaxBodyBytes of the body and drops them, so that the receiver
// is not cut off while it writes; its end or a failure ends the reading.
void drainBody(net::Link& link, std::size_t already, os::TimePoint deadline) {
  // `already` counts the body bytes that came along with the head. The bound is checked between
  // reads, so the total may pass it by less than one chunk.
  std::array<char, 4096> chunk;
  std::size_t read = already;
  while (read < MaxBodyBytes) {
    auto n = link.ReadSome(chunk, deadline);
    if (!n) return;
    read += *n;
  }
}

std::string request(const Url& url, const std::vector<Header>& headers,
                    std::string_view body) {
  // An IPv6 host is known by its colon, and the default port is left out: "::1" with port 8443
  // gives "[::1]:8443", while example.com with 443 stays as it is.
  std::string host =
      url.Host.find(':') == std::string::npos ? url.Host : "[" + url.Host + "]";
  if (url.Port != 443) host += ":" + std::to_string(url.Port);
  std::string r = "POST " + url.Path + " HTTP/1.1\r\nHost: " + host +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n";
  // Names and values are written unchanged, so callers must pass them without line ends.
  for (const auto& [name, value] : headers) r += name + ": " + value + "\r\n";
  r += "\r\n";
  r.append(body);
  return r;
}

base::Result<void> exchange(const Url& url, const std::vector<Header>& headers,
                            std::string_view body, const Settings& settings,
                            const net::Trust& trust) {
  os::Clock& steady = os::RealClock();
  net::Link link(url.Host, url.Port, trust);
  if (auto r = link.Connect(steady.Now() + settings.ConnectTimeout); !r)
    return r;
  if (auto r = link.StartTls(steady.Now() + settings.IoTimeout); !r) return r;
  if (auto r = link.Write(request(url, headers, body),
                          steady.Now() + settings.IoTimeout);
      !r)
    return r;
  // One deadline for the whole reply, head and body together, so a server that sends a few bytes
  // at a time cannot stretch it. The handshake and the write before it each had a full IoTimeout
  // of their own.
  const os::TimePoint deadline = steady.Now() + settings.IoTimeout;
  std::string head;
  const std::string where =
      "POST to " + url.Host + ":" + std::to_string(url.Port) + ": ";
  auto end = readHead(link, head, deadline, where);
  if (!end) return std::move(end).error();
  auto status = ParseStatus(std::string_view(head).substr(0, *end));
  if (!status) return base::Fail(where + status.error().message);
  // Done before the status is judged, so a refusing receiver can finish writing too. A failure
  // while draining is ignored: the status alone decides.
  drainBody(link, head.size() - *end, deadline);
  if (*status < 200 || *status > 299)
    return base::Fail(where + "status " + std::to_string(*status));
  return {};
}

}  // namespace

base::Result<Url> ParseUrl(std::string_view text) {
  constexpr std::string_view scheme = "https://";
  if (text.size() < scheme.size() ||
      !base::EqualsIgnoreCase(text.substr(0, scheme.size()), scheme))
    return base::Fail("URL should start with https://");
  text.remove_prefix(scheme.size());
  const std::size_t slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? "/" : text.substr(slash);
  for (char c : path) {
    if (!isPathByte(c)) return base::Fail("bad path in URL");
  }
  // Only the part before the first slash is searched, so a path may hold an '@'.
  if (authority.find('@') != std::string_view::npos)
    return base::Fail("URL should not hold a user name");
  auto split = base::SplitHostPort(authority);
  if (!split) return base::Fail("bad host in URL");
  auto host = parseHost(*split);
  if (!host) return std::move(host).error();
  auto port = parsePort(split->Port);
  if (!port) return std::move(port).error();
  return Url{*std::move(host), *port, std::string(path)};
}

// Signs the timestamp, a dot and the body with HMAC-SHA-256, so neither can be changed alone. The
// result is "sha256=" and 64 lower-case hex digits.
std::string Signature(std::string_view secret, std::string_view timestamp,
                      std::string_view body) {
  std::string signed_ = std::string(timestamp) + "." + std::string(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(),
       mac, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "sha256=";
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xaf becomes "af".
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

std::vector<Header> SignedHeaders(std::string_view id, std::int64_t timestamp,
                                  std::string_view secret,
                                  std::string_view body) {
  // The same digits go into the header and the signature, so the receiver can rebuild the signed
  // text from what it gets.
  const std::string seconds = std::to_string(timestamp);
  return {{"Content-Type", "application/json"},
          {"X-Contact-Id", std::string(id)},
          {"X-Contact-Timestamp", seconds},
          {"X-Contact-Signature", Signature(secret, seconds, body)}};
}

base::Result<int> ParseStatus(std::string_view head) {
  const std::size_t line = head.find("\r\n");
  const std::string_view first = head.substr(0, line);
  constexpr std::string_view version = "HTTP/1.";
  // In "HTTP/1.1 200 OK" the minor version is at index 7, the blank at 8 and the status at 9 to
  // 11. Twelve bytes are the least, so a line without a reason text passes, while a fourth digit
  // as in "2000" does not. The length is tested first because the other tests index into the line.
  if (first.size() < 12 || first.substr(0, version.size()) != version ||
      !base::IsDigit(first[7]) || first[8] != ' ' ||
      (first.size() > 12 && first[12] != ' '))
    return base::Fail("not an HTTP reply");
  int status = 0;
  for (char c : first.substr(9, 3)) {
    if (!base::IsDigit(c)) return base::Fail("not an HTTP reply");
    status = status * 10 + (c - '0');
  }
  // Refuses three digits with a leading zero, such as "099".
  if (status < 100) return base::Fail("not an HTTP reply");
  return status;
}

base::Result<void> Post(const Url& url, const std::vector<Header>& headers,
                        std::string_view body, const Settings& settings) {
  // Authorities in the settings win over the system's. This pointer shares ownership, so they live
  // until the exchange is over.
  std::shared_ptr<const net::Trust> trust = settings.Authorities;
  if (!trust) {
    const auto& system = net::SystemTrust();
    if (!system) return base::Fail("TLS setup: " + system.error().message);
    trust = *system;
  }
  const std::string where =
      "POST to " + url.Host + ":" + std::to_string(url.Port) + ": ";
  // The boundary for what the loop, the socket or the TLS objects throw when
  // descriptors or memory run out: this POST fails, the process goes on.
  try {
    // Boost's system_error does not derive from the standard one, so each needs its own handler
    // below.
    return exchange(url, headers, body, settings, *trust);
  } catch (const boost::system::system_error& e) {
    return base::Fail(where + base::LowerFirst(e.code().message()));
  } catch (const std::system_error& e) {
    return base::Fail(where + base::LowerFirst(e.code().message()));
  } catch (const std::bad_alloc&) {
    return base::Fail(where + "out of memory");
  }
}

}  // namespace webhook
