// What a handler sees of one HTTP exchange: the Request it answers and the
// ResponseWriter it answers through. Free of any HTTP library, so that
// handlers compile and are tested with in-memory requests.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"

namespace http {

// The most a handler can read of a request body. A larger body is refused by
// Request::ReadBody, and the connection is closed after the answer.
inline constexpr std::size_t MaxBodyBytes = 1 << 20;

// One header field of a request, name and value as received.
struct Field {
  std::string_view Name;
  std::string_view Value;
};

// Supplies a request's body to its handler. The server receives the body
// before the handler runs, for the routes and methods that read it (see
// RouteOptions in router.h).
class BodySource {
 public:
  // The whole body; every call returns the same result. Fails when the body
  // exceeds MaxBodyBytes ("http: request body too large"), could not be
  // received in time or at all ("http: cannot read request body: ..."), or
  // was not read for this route ("http: request body not read for this
  // route"). The view stays valid until the handler returns.
  virtual base::Result<std::string_view> ReadBody() = 0;

 protected:
  ~BodySource() = default;
};

// One request, valid for the duration of the handler call that receives it:
// every view points into storage owned by the server (or by a FakeRequest).
struct Request {
  std::string_view Method;        // exactly as sent: "POST", "post", "GET"
  std::string_view Target;        // the request-target as sent: "/a/b?x=1"
  std::string_view Path;          // the target's path, percent-decoded: "/a/b"
  std::string_view Query;         // the raw text after '?', empty when none
  std::span<const Field> Fields;  // header fields, in the order received
  BodySource* Body = nullptr;     // null: the request has no body
  // The IP address of the connection's peer as text ("192.0.2.1",
  // "2001:db8::1"); empty when it is not known.
  std::string_view Peer;

  // The value of the first field called `name`, compared without regard to
  // letter case; nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;

  // The body, as BodySource::ReadBody; empty when Body is null.
  base::Result<std::string_view> ReadBody() const;
};

// `name` in canonical form: the first letter and every letter after a '-'
// upper case, the others lower case ("content-type" -> "Content-Type"). A
// name holding a character that is not allowed in a field name is returned
// unchanged.
std::string CanonicalName(std::string_view name);

// Response header fields, held under their canonical names in the order
// first set. Not thread-safe; owned by one response.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Replaces every value of `name` by the single `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds a value for `name` after the ones already held.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);
  // The first value of `name`, or nullopt. Names compare without case.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every field, names canonical, in order.
  const std::vector<Entry>& Entries() const { return entries; }
  void Clear() { entries.clear(); }

 private:
  std::vector<Entry> entries;
};

// Collects one response. The server sends it when the handler returns,
// adding Date and Content-Length; a failure to send (the client went away)
// closes the connection and is reported to nobody. Not thread-safe; owned by
// the request's connection.
class ResponseWriter {
 public:
  // The header map to fill before WriteHeader. After WriteHeader (or the
  // first Write) it returns a scratch map whose changes are not sent.
  Headers& Header() { return status == 0 ? header : late; }

  // Fixes the status code. Only the first call counts.
  // REQUIRES: 100 <= code <= 999.
  void WriteHeader(int code);

  // Appends `data` to the body, first fixing status 200 if no status was set.
  void Write(std::string_view data);

  // The status fixed so far, 0 while none.
  int Status() const { return status; }
  // The header fields to send.
  const Headers& SentHeader() const { return header; }
  // The body collected so far.
  std::string_view Body() const { return body; }

  // Forgets everything written, keeping the body's storage for reuse.
  void Reset();
  // Hands the body's storage over and takes `storage` back in its place,
  // so the server can send without a copy.
  void SwapBody(std::string& storage) { body.swap(storage); }

 private:
  int status = 0;
  Headers header;
  Headers late;
  std::string body;
};

// A request handler. One that may block (a mail exchange can take seconds)
// runs on the server's blocking executor, so only its own connection waits; see
// RouteOptions::Blocking. It may throw base::FatalError, which ends its
// request unanswered and closes its connection.
using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The path and query of a request-target.
struct TargetParts {
  std::string_view Path;
  std::string_view Query;
};

// Splits an origin-form ("/p?q") or absolute-form ("http://host/p?q") target.
// The path is percent-decoded into `scratch` when it holds escapes, and the
// result then points into `scratch`; otherwise it points into `target`.
// Fails on any other form ("*", "p") and on a malformed escape.
base::Result<TargetParts> SplitTarget(std::string_view target,
                                      std::string& scratch);

}  // namespace http
