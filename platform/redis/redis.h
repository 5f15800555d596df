// A small synchronous Redis client: the server's address from a redis://
// URL, one connection per command at a time, and a pool that reuses
// connections, bounds every command in time and backs off while the server
// cannot be reached. hiredis brings the protocol and the sockets; its
// Debian version has no URL parser, pool or back-off, so those are here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/os/clock.h"

namespace redis {

// A server and how to log in to it.
struct Address {
  std::string Host;
  int Port = 6379;
  std::string Password;  // empty: no AUTH
  std::int64_t Db = 0;   // selected after connecting when not 0
};

// Reads "redis://[:password@]host[:port][/db]": host a name, an IPv4
// address or an IPv6 address in brackets; port 1-65535; db a decimal number
// 0-2147483647. The password is taken as written (no %-decoding) and may
// hold any byte but '@'. The error says which part is wrong and never holds
// any of the text. Thread-safe.
base::Result<Address> ParseUrl(std::string_view url);

// "host:port" (an IPv6 host in brackets), for messages: never the password.
std::string Where(const Address& address);

// A server's answer to one command. An error reply is not a Reply: Command
// returns it as an Error.
struct Reply {
  enum class Kind { Nil, String, Integer, Status, Array };
  Kind Type = Kind::Nil;
  std::string Text;          // String and Status
  std::int64_t Integer = 0;  // Integer; the element count for Array
};

// One command: its name, then its arguments.
using Args = std::span<const std::string_view>;

// One connection to a server. Not thread-safe: one command at a time.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends one command (`args`, the name first) and reads its reply. Errors:
  // the server's error reply (the connection stays usable), Code::Timeout
  // when the server does not answer in time, Code::Closed when it closed the
  // connection, Failed for other I/O faults; after any but the first the
  // connection is broken. Messages name the command, not the host.
  virtual base::Result<Reply> Command(
      std::span<const std::string_view> args) = 0;

  // Sends every command of `commands` and then reads their replies, one
  // per command in order, in a single round trip. Errors as Command's; an
  // error reply to any command is the whole result's error (the other
  // replies are still read, so the connection stays usable). The default
  // sends the commands one at a time through Command.
  virtual base::Result<std::vector<Reply>> Pipeline(
      std::span<const Args> commands);

  // False once an I/O fault made the connection unusable.
  virtual bool Usable() const = 0;
};

// Opens connections to one server.
class Connector {
 public:
  virtual ~Connector() = default;

  // A new connection, logged in and with its database selected. Errors name
  // the step ("connect", "AUTH", "SELECT") but not the host; a refused AUTH
  // has code Failed and says "password refused" with the server's error
  // code word only. Thread-safe.
  virtual base::Result<std::unique_ptr<Connection>> Connect() = 0;
};

// The most bytes a connection reads for the reply to one command unless
// told otherwise.
inline constexpr std::size_t DefaultMaxReplyBytes = std::size_t{1} << 20;

// Connects over TCP with hiredis. `timeout` bounds the connect, and then each
// command (or pipeline) as a whole, from its first byte sent to the last
// byte of its reply: a server that trickles its answer times out as one that
// sends nothing. A reply to a command longer than `maxReplyBytes` (a pipeline
// gets that many per command) is refused, with Code::Failed and "reply longer
// than N bytes", as soon as that many bytes have come, without reading the
// rest; the connection is then broken. An idle connection that the server
// closed meanwhile tells so by Usable(), before any command is sent on it.
std::unique_ptr<Connector> NewConnector(
    Address address, os::Duration timeout,
    std::size_t maxReplyBytes = DefaultMaxReplyBytes);

struct PoolOptions {
  std::size_t Size = 8;  // connections open at most at once
  // How long a command waits for one of `Size` busy connections.
  os::Duration Wait = std::chrono::seconds(1);
  // After a failed connect no other is tried for this long, doubled after
  // each further failure in a row up to LongestBackoff; commands meanwhile
  // fail at once with the last connect error.
  os::Duration FirstBackoff = std::chrono::milliseconds(50);
  os::Duration LongestBackoff = std::chrono::seconds(2);
};

// A bounded set of connections shared by all threads. Thread-safe; the
// connector and clock must outlive it.
class Pool {
 public:
  // `where` starts every error message ("redis 127.0.0.1:6379").
  Pool(std::unique_ptr<Connector> connector, std::string where,
       PoolOptions options, os::Clock& clock);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Command on an idle connection, or on a new one while fewer than Size are
  // open. An idle connection that Usable() shows closed is dropped unused.
  // One that had waited idle and fails as closed or broken (the server
  // restarted) is dropped and the command sent once more on a new
  // connection; a timeout is never retried. After a command timed out (the
  // server stopped or overloaded), only one command at a time goes to the
  // server, as a probe, and the others fail at once (Code::Timeout, "not
  // answering ..."), instead of each waiting out its time limit; the first
  // answer ends that. Errors are the connection's and connector's, prefixed
  // with `where` and ": ".
  base::Result<Reply> Command(std::span<const std::string_view> args);

  // Connection::Pipeline on a pooled connection, retried and failing as
  // Command does.
  base::Result<std::vector<Reply>> Pipeline(std::span<const Args> commands);

  // The `where` given at construction.
  const std::string& Name() const { return where; }

  // Connections now open (idle or busy); for tests.
  std::size_t Open();

 private:
  struct borrowed;
  // An idle connection (reused) or a new one; with `fresh` always a new
  // one, closing an idle one when the pool is full.
  base::Result<borrowed> borrow(bool fresh);
  // An error while the server is stalled and this command is not its
  // probe; otherwise nothing, the command going ahead (as the probe when
  // stalled).
  base::Result<void> stallRefusal();
  // The end of a command on this thread, and what it saw of the server: a
  // time-out starts a stall, any answer (an error reply or a closed
  // connection too) ends it; `unknown` (no connection was had) changes
  // nothing but the probe's end.
  enum class outcome { answered, timedOut, unknown };
  void endProbe(outcome seen);
  void giveBack(std::unique_ptr<Connection> connection);
  base::Result<std::unique_ptr<Connection>> connect();
  base::Error prefixed(const base::Error& e) const;

  const std::unique_ptr<Connector> connector;
  const std::string where;
  const PoolOptions options;
  os::Clock& clock;

  std::mutex mutex;  // guards every field below
  std::condition_variable returned;
  std::vector<std::unique_ptr<Connection>> idle;
  std::size_t open = 0;
  int failuresInARow = 0;
  os::TimePoint retryAt{};
  base::Error lastConnectError;
  bool stalled = false;  // a command timed out and no answer came since
  bool probing = false;  // a probe is under way, on thread probeHeld
  std::thread::id probeHeld;
};

}  // namespace redis
