#include "platform/redis/redis.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <hiredis/hiredis.h>

#include "platform/base/ascii.h"
#include "platform/base/host_port.h"
#include "platform/os/error_text.h"

namespace redis {
namespace {

constexpr std::string_view scheme = "redis://";

// A decimal number in [least, most], digits only.
bool parseNumber(std::string_view text, std::int64_t least, std::int64_t most,
                 std::int64_t& out) {
  if (text.empty() || text.size() > 10) return false;
  if (!std::all_of(text.begin(), text.end(), base::IsDigit)) return false;
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  if (n < least || n > most) return false;
  out = n;
  return true;
}

std::string commandName(Args args) {
  return std::string(args.empty() ? "" : args.front());
}

bool plainHostChar(char c) {
  return base::IsLetterOrDigit(c) || c == '.' || c == '-' || c == '_';
}

// "host[:port]" into `a`; an IPv6 host stands in brackets.
base::Result<void> parseHostPort(std::string_view text, Address& a) {
  auto split = base::SplitHostPort(text);
  if (!split) return std::move(split).error();
  const std::string_view host = split->Host;
  const auto hex = [](char c) {
    return base::IsHexDigit(c) || c == ':' || c == '.';
  };
  const bool fine = split->Bracketed
                        ? std::all_of(host.begin(), host.end(), hex)
                        : std::all_of(host.begin(), host.end(), plainHostChar);
  if (host.empty() || !fine) return base::Fail("bad host");
  a.Host = std::string(host);
  if (split->Port) {
    const std::optional<int> port = base::ParsePort(*split->Port);
    if (!port || *port == 0) return base::Fail("port should be 1-65535");
    a.Port = *port;
  }
  return {};
}

// Is the hiredis context's fault a time limit passing? hiredis writes the
// system's text for EAGAIN when a read or write on a socket with a timeout
// gives up.
bool timedOut(const redisContext& c) {
  return c.err == REDIS_ERR_IO &&
         (std::strcmp(c.errstr, std::strerror(EAGAIN)) == 0 ||
          std::strcmp(c.errstr, std::strerror(ETIMEDOUT)) == 0);
}

base::Error contextError(const redisContext& c, std::string_view step) {
  std::string text(step);
  text += ": ";
  if (timedOut(c)) return {base::Code::Timeout, text + "timed out"};
  if (c.err == REDIS_ERR_EOF)
    return {base::Code::Closed, text + "connection closed by the server"};
  return base::Fail(text + base::LowerFirst(c.errstr));
}

timeval asTimeval(os::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::max(d, os::Duration(std::chrono::microseconds(1))));
  return {static_cast<time_t>(us.count() / 1'000'000),
          static_cast<suseconds_t>(us.count() % 1'000'000)};
}

Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.Type = Reply::Kind::String;
      out.Text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.Type = Reply::Kind::Status;
      out.Text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.Type = Reply::Kind::Integer;
      out.Integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.Type = Reply::Kind::Array;
      out.Integer = static_cast<std::int64_t>(r.elements);
      break;
    default:
      break;
  }
  return out;
}

// A request in the protocol's form: the commands one after another.
base::Result<std::string> formatted(std::span<const Args> commands) {
  std::string out;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const Args& args : commands) {
    argv.clear();
    lengths.clear();
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    char* text = nullptr;
    const int n = redisFormatCommandArgv(&text, static_cast<int>(argv.size()),
                                         argv.data(), lengths.data());
    if (n < 0) return base::Fail(commandName(args) + ": out of memory");
    out.append(text, static_cast<std::size_t>(n));
    redisFreeCommand(text);
  }
  return out;
}

using steadyTime = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` or `deadline` passes.
base::Result<void> await(int fd, short events, steadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Error{base::Code::Timeout, "timed out"};
    pollfd p{fd, events, 0};
    const int n = ::poll(
        &p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return base::Fail(os::ErrorText(errno));
  }
}

// A connection whose every command, from the first byte sent to the last
// byte of its reply, ends within one time limit, and whose replies are
// refused once they pass a size bound. hiredis formats the commands and
// parses the replies; the socket is read and written here, since its own
// blocking calls bound each read, not a command, and read a reply of any
// length to its end.
class hiredisConnection final : public Connection {
 public:
  hiredisConnection(redisContext* c, os::Duration limit, std::size_t bound)
      : context(c),
        reader(redisReaderCreate()),
        timeout(limit),
        maxReplyBytes(bound) {}
  ~hiredisConnection() override {
    if (reader != nullptr) redisReaderFree(reader);
    redisFree(context);
  }

  base::Result<Reply> Command(std::span<const std::string_view> args) override {
    auto replies = Pipeline(std::span(&args, 1));
    if (!replies) return std::move(replies).error();
    return std::move(replies->front());
  }

  base::Result<std::vector<Reply>> Pipeline(
      std::span<const Args> commands) override {
    const std::string name =
        commandName(commands.empty() ? Args{} : commands.front());
    if (broken || reader == nullptr) return fault(name, "connection broken");
    auto request = formatted(commands);
    if (!request) return fault(name, request.error());
    const steadyTime deadline = std::chrono::steady_clock::now() + timeout;
    if (auto sent = send(*request, deadline); !sent)
      return fault(name, sent.error());
    return receive(commands, deadline);
  }

  // Unusable too once the server closed the connection or sent what nobody
  // asked for while it was idle: the socket is readable between commands.
  bool Usable() const override {
    if (broken) return false;
    pollfd p{context->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  base::Result<void> send(std::string_view bytes, steadyTime deadline) {
    while (!bytes.empty()) {
      if (auto ready = await(context->fd, POLLOUT, deadline); !ready)
        return ready;
      const ssize_t n = ::send(context->fd, bytes.data(), bytes.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return base::Fail(os::ErrorText(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // The replies to `commands`, read until the last is whole. An error
  // reply fails the result once every reply is in.
  base::Result<std::vector<Reply>> receive(std::span<const Args> commands,
                                           steadyTime deadline) {
    std::vector<Reply> replies;
    std::optional<base::Error> refused;
    const std::size_t bound = maxReplyBytes * commands.size();
    std::size_t received = 0;
    while (replies.size() < commands.size()) {
      const std::string name = commandName(commands[replies.size()]);
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK)
        return fault(name, "protocol error");
      if (raw != nullptr) {
        std::unique_ptr<redisReply, void (*)(void*)> owner(
            static_cast<redisReply*>(raw), freeReplyObject);
        if (owner->type == REDIS_REPLY_ERROR && !refused)
          refused =
              base::Fail(name + ": " + std::string(owner->str, owner->len));
        replies.push_back(convert(*owner));
        continue;
      }
      if (received > bound)
        return fault(name,
                     "reply longer than " + std::to_string(bound) + " bytes");
      auto more = readSome(deadline, bound + 1 - received);
      if (!more) return fault(name, more.error());
      received += *more;
    }
    if (refused) return std::move(*refused);
    return replies;
  }

  // Reads at most `most` bytes into the reader; how many it read.
  base::Result<std::size_t> readSome(steadyTime deadline, std::size_t most) {
    char buffer[16384];
    for (;;) {
      if (auto ready = await(context->fd, POLLIN, deadline); !ready)
        return std::move(ready).error();
      const ssize_t n = ::recv(context->fd, buffer,
                               std::min(sizeof buffer, most), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return base::Fail(os::ErrorText(errno));
      if (n == 0)
        return base::Error{base::Code::Closed,
                           "connection closed by the server"};
      const auto size = static_cast<std::size_t>(n);
      if (redisReaderFeed(reader, buffer, size) != REDIS_OK)
        return base::Fail("out of memory");
      return size;
    }
  }

  // Breaks the connection: whatever the server sends later would be taken
  // for the reply to the next command.
  base::Error fault(const std::string& name, const base::Error& e) {
    broken = true;
    return {e.code, name + ": " + e.message};
  }
  base::Error fault(const std::string& name, const std::string& why) {
    return fault(name, base::Fail(why));
  }

  redisContext* const context;
  redisReader* const reader;
  const os::Duration timeout;
  const std::size_t maxReplyBytes;
  bool broken = false;
};

// The first word of an error reply ("WRONGPASS", "NOAUTH"): what an AUTH
// failure shows, since the rest of the server's text could quote what was
// sent.
std::string firstWord(const std::string& message) {
  const std::size_t at = message.find(": ");
  const std::string reply =
      at == std::string::npos ? message : message.substr(at + 2);
  return reply.substr(0, reply.find(' '));
}

class tcpConnector final : public Connector {
 public:
  tcpConnector(Address a, os::Duration limit, std::size_t bound)
      : address(std::move(a)), timeout(limit), maxReplyBytes(bound) {}

  base::Result<std::unique_ptr<Connection>> Connect() override {
    const timeval tv = asTimeval(timeout);
    redisContext* c =
        redisConnectWithTimeout(address.Host.c_str(), address.Port, tv);
    if (c == nullptr) return base::Fail("connect: out of memory");
    if (c->err != 0) {
      base::Error e = contextError(*c, "connect");
      redisFree(c);
      return e;
    }
    auto connection =
        std::make_unique<hiredisConnection>(c, timeout, maxReplyBytes);
    if (auto logged = login(*connection); !logged)
      return std::move(logged).error();
    return std::unique_ptr<Connection>(std::move(connection));
  }

 private:
  base::Result<void> login(Connection& c) {
    if (!address.Password.empty()) {
      const std::string_view auth[] = {"AUTH", address.Password};
      auto r = c.Command(auth);
      if (!r && c.Usable())
        return base::Fail("AUTH: password refused (" +
                          firstWord(r.error().message) + ")");
      if (!r) return std::move(r).error();
    }
    if (address.Db != 0) {
      const std::string db = std::to_string(address.Db);
      const std::string_view select[] = {"SELECT", db};
      if (auto r = c.Command(select); !r) return std::move(r).error();
    }
    return {};
  }

  const Address address;
  const os::Duration timeout;
  const std::size_t maxReplyBytes;
};

}  // namespace

base::Result<Address> ParseUrl(std::string_view url) {
  const auto bad = [](std::string_view why) {
    return base::Fail("should be redis://[:password@]host[:port][/db] (" +
                      std::string(why) + ")");
  };
  if (!url.starts_with(scheme)) return bad("no redis:// at the start");
  std::string_view rest = url.substr(scheme.size());
  Address a;
  // The last '@' ends the password, which may hold any byte, '@' and '/'
  // included; host, port and db never hold one.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view login = rest.substr(0, at);
    if (login.size() < 2 || login.front() != ':')
      return bad("a password goes between ':' and '@'");
    a.Password = std::string(login.substr(1));
    rest = rest.substr(at + 1);
  }
  const std::size_t slash = rest.find('/');
  if (auto hp = parseHostPort(rest.substr(0, slash), a); !hp)
    return bad(hp.error().message);
  if (slash != std::string_view::npos &&
      !parseNumber(rest.substr(slash + 1), 0, 2147483647, a.Db))
    return bad("db should be a number 0-2147483647");
  return a;
}

std::string Where(const Address& address) {
  const bool v6 = address.Host.find(':') != std::string::npos;
  return (v6 ? "[" + address.Host + "]" : address.Host) + ":" +
         std::to_string(address.Port);
}

std::unique_ptr<Connector> NewConnector(Address address, os::Duration timeout,
                                        std::size_t maxReplyBytes) {
  return std::make_unique<tcpConnector>(std::move(address), timeout,
                                        maxReplyBytes);
}

base::Result<std::vector<Reply>> Connection::Pipeline(
    std::span<const Args> commands) {
  std::vector<Reply> replies;
  for (const Args& args : commands) {
    auto reply = Command(args);
    if (!reply) return std::move(reply).error();
    replies.push_back(std::move(*reply));
  }
  return replies;
}

struct Pool::borrowed {
  std::unique_ptr<Connection> connection;
  bool reused;
};

Pool::Pool(std::unique_ptr<Connector> c, std::string w, PoolOptions o,
           os::Clock& time)
    : connector(std::move(c)), where(std::move(w)), options(o), clock(time) {}

Pool::~Pool() = default;

base::Error Pool::prefixed(const base::Error& e) const {
  return {e.code, where + ": " + e.message};
}

std::size_t Pool::Open() {
  std::lock_guard lock(mutex);
  return open;
}

base::Result<Reply> Pool::Command(std::span<const std::string_view> args) {
  auto replies = Pipeline(std::span(&args, 1));
  if (!replies) return std::move(replies).error();
  return std::move(replies->front());
}

base::Result<std::vector<Reply>> Pool::Pipeline(
    std::span<const Args> commands) {
  if (auto refused = stallRefusal(); !refused) return refused.error();
  for (int attempt = 0;; ++attempt) {
    // The second try is on a new connection: after a restart of the server
    // every idle one may be as dead as the first.
    auto b = borrow(attempt > 0);
    if (!b) {
      endProbe(outcome::unknown);
      return prefixed(b.error());
    }
    auto reply = b->connection->Pipeline(commands);
    const bool usable = b->connection->Usable();
    const base::Code code = reply ? base::Code::Failed : reply.error().code;
    giveBack(usable ? std::move(b->connection) : nullptr);
    endProbe(code == base::Code::Timeout ? outcome::timedOut
                                         : outcome::answered);
    if (reply) return reply;
    // Only an idle connection that the server dropped meanwhile is worth a
    // second try: the command most likely never reached the server.
    const bool stale = b->reused && !usable && code != base::Code::Timeout;
    if (!stale || attempt > 0) return prefixed(reply.error());
  }
}

base::Result<void> Pool::stallRefusal() {
  std::lock_guard lock(mutex);
  if (!stalled) return {};
  if (probing)
    return base::Error{base::Code::Timeout,
                       where +
                           ": not answering (a command timed out, and "
                           "another is waiting for the server)"};
  // This command is the probe: the one let through until the server
  // answers again.
  probing = true;
  probeHeld = std::this_thread::get_id();
  return {};
}

void Pool::endProbe(outcome seen) {
  std::lock_guard lock(mutex);
  if (probing && probeHeld == std::this_thread::get_id()) probing = false;
  if (seen == outcome::answered) {
    stalled = false;
  } else if (seen == outcome::timedOut) {
    stalled = true;
  }
}

base::Result<Pool::borrowed> Pool::borrow(bool fresh) {
  std::vector<std::unique_ptr<Connection>> dropped;  // closed unlocked
  {
    std::unique_lock lock(mutex);
    const auto ready = [&] { return !idle.empty() || open < options.Size; };
    if (!returned.wait_for(lock, options.Wait, ready))
      return base::Error{
          base::Code::Timeout,
          "all " + std::to_string(options.Size) + " connections busy"};
    // An idle connection the server has closed is dropped here, before a
    // command is lost on it; a fresh one is wanted, make room for it.
    const auto drop = [&] {
      dropped.push_back(std::move(idle.back()));
      idle.pop_back();
      --open;
    };
    while (!idle.empty() && !idle.back()->Usable()) drop();
    if (fresh && !idle.empty() && open >= options.Size) drop();
    if (!idle.empty() && !fresh) {
      borrowed b{std::move(idle.back()), true};
      idle.pop_back();
      return b;
    }
    if (failuresInARow > 0 && clock.Now() < retryAt) return lastConnectError;
    ++open;
  }
  dropped.clear();
  auto c = connect();
  if (!c) return std::move(c).error();
  return borrowed{std::move(*c), false};
}

base::Result<std::unique_ptr<Connection>> Pool::connect() {
  auto c = connector->Connect();
  std::lock_guard lock(mutex);
  if (c) {
    failuresInARow = 0;
    return c;
  }
  --open;
  returned.notify_one();
  // 2^failures grows no further once the delay reaches its bound.
  os::Duration delay = options.FirstBackoff;
  for (int i = 0; i < failuresInARow && delay < options.LongestBackoff; ++i)
    delay *= 2;
  ++failuresInARow;
  retryAt =
      os::AddSaturated(clock.Now(), std::min(delay, options.LongestBackoff));
  lastConnectError = c.error();
  return c;
}

void Pool::giveBack(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex);
  if (connection)
    idle.push_back(std::move(connection));
  else
    --open;
  returned.notify_one();
}

}  // namespace redis
