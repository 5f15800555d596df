/*
 * Tests a Redis client at three levels: parsing of addresses, the connection pool over scripted
 * fakes, and the real connector over real sockets. In most pool tests a command goes through the
 * pool to a fakeConnection, which takes its outcome from the front of a script that the test also
 * holds, so outcomes are queued before the call they are meant for. Back-off is tested by
 * advancing a fake clock instead of sleeping. The connector tests talk either to a redis-server
 * process or to a thread that sends prepared bytes, and there the time limits are real.
 */
#include "platform/redis/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/fake.h"
#include "platform/redis/test_server.h"

namespace redis {
namespace {

using std::chrono::milliseconds;

// Parts left out come back as port 6379, an empty password and database 0. The brackets around an
// IPv6 address are not part of the host. The password runs to the last "@": from
// ":p@ss/w:rd@h:65535/0" come the password "p@ss/w:rd" and the host "h".
TEST(ParseUrlTest, ReadsEveryPart) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* password;
    std::int64_t db;
  } cases[] = {
      {"redis://localhost", "localhost", 6379, "", 0},
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", 0},
      {"redis://cache.example.com:1/15", "cache.example.com", 1, "", 15},
      {"redis://[::1]:7000/2", "::1", 7000, "", 2},
      {"redis://[::1]", "::1", 6379, "", 0},
      {"redis://:s3cret@h", "h", 6379, "s3cret", 0},
      {"redis://:p@ss/w:rd@h:65535/0", "h", 65535, "p@ss/w:rd", 0},
      {"redis://h/2147483647", "h", 6379, "", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto a = ParseUrl(c.url);
    // Stops the test here on an error, since the checks below read through the result.
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->Host, c.host);
    EXPECT_EQ(a->Port, c.port);
    EXPECT_EQ(a->Password, c.password);
    EXPECT_EQ(a->Db, c.db);
  }
}

// Several cases sit just outside what is accepted: ports 0 and 65536 around the range 1 to 65535,
// and database 2147483648, one more than the largest in the test above.
TEST(ParseUrlTest, RefusesWithoutShowingTheText) {
  const char* bad[] = {
      "",
      "memory",
      "redis:/h",
      "REDIS://h",
      "rediss://h",
      "redis://",
      "redis://:topsecret@",
      "redis://user:topsecret@h",
      "redis://:@h",
      "redis://topsecret@h",
      "redis://h:",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:+1",
      "redis://h:80x",
      "redis://h/",
      "redis://h/-1",
      "redis://h/2147483648",
      "redis://h/1/2",
      "redis://h?db=1",
      "redis://h o",
      "redis://[::1",
      "redis://[]",
      "redis://[::1]x",
      "redis://[topsecret]",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    const auto a = ParseUrl(url);
    ASSERT_FALSE(a);
    // Bites only for the URLs that contain "topsecret", in the place of a password, a user or a
    // host: an error must not quote any of them.
    EXPECT_EQ(a.error().message.find("topsecret"), std::string::npos);
    EXPECT_TRUE(a.error().message.starts_with(
        "should be redis://[:password@]host[:port][/db] ("))
        << a.error().message;
  }
}

// The brackets keep the colons of the address apart from the one before the port. The password
// "pw" and the database 3 must not appear in the text.
TEST(WhereTest, BracketsIpv6) {
  EXPECT_EQ(Where(Address{"h", 1, "pw", 3}), "h:1");
  EXPECT_EQ(Where(Address{"::1", 6379, "", 0}), "[::1]:6379");
}

// Scripted connections: each command pops the next scripted outcome.
struct script {
  // The front is the next outcome. There is no lock, so commands that run at the same time must
  // not both reach this queue.
  std::deque<base::Result<Reply>> replies;
  // Atomic because a test reads it while another thread may be running a command.
  std::atomic<int> commands = 0;
  std::function<void()> onCommand;  // run first by every command, if set
};

// Holds the script by reference, so the script must outlive each connection made from it.
class fakeConnection final : public Connection {
 public:
  explicit fakeConnection(script& s) : plan(s) {}
  base::Result<Reply> Command(std::span<const std::string_view>) override {
    // Counted before the hook runs, so a command blocked inside the hook is already included.
    ++plan.commands;
    if (plan.onCommand) plan.onCommand();
    // With nothing scripted a command succeeds, so tests queue only the outcomes that matter to
    // them.
    if (plan.replies.empty()) return Reply{Reply::Kind::Status, "OK", 0};
    auto r = std::move(plan.replies.front());
    plan.replies.pop_front();
    // Failed stands for an error reply from the server, after which the connection can still be
    // used. Any other code, such as Closed or Timeout, breaks it for good.
    if (!r && r.error().code != base::Code::Failed) broken = true;
    return r;
  }
  bool Usable() const override { return !broken; }

 private:
  script& plan;
  bool broken = false;
};

class fakeConnector final : public Connector {
 public:
  explicit fakeConnector(script& s) : plan(s) {}
  base::Result<std::unique_ptr<Connection>> Connect() override {
    // Refused attempts count too, which lets a test prove that no connect was tried during a
    // pause.
    ++connects;
    // Each refusal uses up one: with refusals at 1 the next connect fails and the one after it
    // succeeds.
    if (refusals > 0) {
      --refusals;
      return base::Fail("connect: connection refused");
    }
    return std::unique_ptr<Connection>(std::make_unique<fakeConnection>(plan));
  }
  std::atomic<int> connects = 0;
  std::atomic<int> refusals = 0;

 private:
  script& plan;
};

class PoolTest : public testing::Test {
 protected:
  PoolTest() {
    auto c = std::make_unique<fakeConnector>(plan);
    // Kept before the pointer is moved into the pool. It stays valid as long as the pool keeps its
    // connector.
    connector = c.get();
    PoolOptions o;
    o.Size = 2;
    // No waiting for a free connection, so a test never sleeps here.
    o.Wait = os::Duration::zero();
    // With these two bounds the pauses after failures in a row are 50, 100, 200 and 400 ms, and
    // then stay at 400.
    o.FirstBackoff = milliseconds(50);
    o.LongestBackoff = milliseconds(400);
    pool = std::make_unique<Pool>(std::move(c), "redis h:1", o, clock);
  }
  base::Result<Reply> ping() {
    const std::string_view args[] = {"PING"};
    return pool->Command(args);
  }

  // Declared before the pool and so destroyed after it, because the connector and its connections
  // refer to this script.
  script plan;
  os::FakeClock clock;
  fakeConnector* connector;
  std::unique_ptr<Pool> pool;
};

// Each command has given its connection back before the next one starts, so a second connection is
// never needed although the pool may hold two.
TEST_F(PoolTest, ReusesOneConnectionForSequentialCommands) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ping());
  EXPECT_EQ(connector->connects, 1);
  EXPECT_EQ(pool->Open(), 1u);
}

TEST_F(PoolTest, ServerErrorKeepsTheConnection) {
  plan.replies.push_back(base::Fail("SET: ERR syntax error"));
  const auto r = ping();
  ASSERT_FALSE(r);
  // The pool puts its own name in front of the connection's message and changes nothing else.
  EXPECT_EQ(r.error().message, "redis h:1: SET: ERR syntax error");
  // The queue is empty again, so this succeeds, and the unchanged connect count shows that it ran
  // on the same connection.
  ASSERT_TRUE(ping());
  EXPECT_EQ(connector->connects, 1);
}

TEST_F(PoolTest, ADroppedIdleConnectionIsReplacedAndTheCommandSentAgain) {
  ASSERT_TRUE(ping());
  plan.replies.push_back(
      base::Error{base::Code::Closed, "PING: connection closed by the server"});
  ASSERT_TRUE(ping());
  EXPECT_EQ(connector->connects, 2);
  // The first ping, the one that met the closed connection, and the same one sent again on the new
  // connection.
  EXPECT_EQ(plan.commands, 3);
  EXPECT_EQ(pool->Open(), 1u);
}

// Only a reused connection found closed justifies sending again. After a time-out the server may
// already have run the command, and a second GETDEL could then find the key gone and lose its
// value.
TEST_F(PoolTest, NoSecondTryForATimeoutOrAFreshConnection) {
  struct Case {
    const char* name;
    bool warm;  // a connection is idle in the pool before the command
    base::Code code;
  } cases[] = {
      {"timeout on a reused connection", true, base::Code::Timeout},
      {"closed on a fresh connection", false, base::Code::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own script and pool, so a connection or a stall left by one case cannot
    // affect the next.
    script s;
    PoolOptions o;
    auto own = std::make_unique<fakeConnector>(s);
    Pool p(std::move(own), "redis h:1", o, clock);
    const std::string_view args[] = {"GETDEL", "k"};
    // Runs against an empty queue, succeeds and leaves its connection idle. The error is therefore
    // queued only afterwards, or this command would take it.
    if (c.warm) {
      ASSERT_TRUE(p.Command(args));
    }
    s.replies.push_back(base::Error{c.code, "GETDEL: broken"});
    const int before = s.commands;
    const auto r = p.Command(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    // Exactly one send: a retry would find the queue empty, succeed and hide the error.
    EXPECT_EQ(s.commands - before, 1);
    EXPECT_EQ(p.Open(), 0u) << "the broken connection is closed";
  }
}

// A server that stops answering costs each waiting command its whole time
// limit; after one time-out only one command at a time (the probe) waits for
// the server, the others fail at once, and the first answer ends that.
TEST_F(PoolTest, AfterATimeoutOnlyOneProbeWaitsForTheServer) {
  ASSERT_TRUE(ping());
  plan.replies.push_back(base::Error{base::Code::Timeout, "PING: timed out"});
  const auto first = ping();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "redis h:1: PING: timed out");

  // The probe waits inside the server until released.
  std::latch inside(1), release(1);
  // The exchange lets only the first command through the hook block. The last ping of the test
  // runs the same hook and returns at once.
  std::atomic<bool> hold = true;
  plan.onCommand = [&] {
    if (!hold.exchange(false)) return;
    inside.count_down();
    release.wait();
  };
  std::thread probe([&] { EXPECT_TRUE(ping()); });
  // Without this the second ping could reach the pool first and become the probe itself.
  inside.wait();
  // Already includes the probe, which was counted before it blocked.
  const int before = plan.commands;
  const auto refused = ping();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, base::Code::Timeout);
  EXPECT_EQ(refused.error().message,
            "redis h:1: not answering (a command timed out, and another is "
            "waiting for the server)");
  EXPECT_EQ(plan.commands, before) << "refused without a connection";
  release.count_down();
  // The probe's answer must be back in the pool before the next ping, which would otherwise be
  // refused as well.
  probe.join();
  EXPECT_TRUE(ping()) << "the probe's answer ended the stall";
}

TEST_F(PoolTest, BacksOffAfterFailedConnectsDoublingUpToTheBound) {
  // More than the five connects tried below, so each of them is refused.
  connector->refusals = 100;
  // Failures in a row and the pause each one starts.
  const int pauses[] = {50, 100, 200, 400, 400};
  for (int pause : pauses) {
    SCOPED_TRACE(pause);
    const int before = connector->connects;
    const auto tried = ping();
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().message, "redis h:1: connect: connection refused");
    EXPECT_EQ(connector->connects, before + 1);
    // One millisecond short of the pause: the command must still fail, with the error of the last
    // attempt and without a new one.
    clock.Advance(milliseconds(pause - 1));
    const auto waiting = ping();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().message, tried.error().message);
    EXPECT_EQ(connector->connects, before + 1) << "no connect while pausing";
    // Completes the pause, so the first ping of the next round connects again and its failure
    // starts the next longer pause.
    clock.Advance(milliseconds(1));
  }
  connector->refusals = 0;
  ASSERT_TRUE(ping());
  // A success ends the back-off: the next failure pauses from the start.
  connector->refusals = 1;
  plan.replies.push_back(base::Error{base::Code::Closed, "PING: closed"});
  // The Closed outcome makes the pool connect again to resend, and that connect uses the single
  // refusal.
  ASSERT_FALSE(ping());  // the reused connection drops, its replacement fails
  // Had the doubling gone on from before, 50 ms would not be enough and the next ping would fail.
  clock.Advance(milliseconds(50));
  ASSERT_TRUE(ping());
}

TEST_F(PoolTest, AllConnectionsBusyFailsOnceTheWaitIsOver) {
  // The first latch opens when both threads are inside a command, the second lets them go.
  std::latch inside(2), release(1);
  class blocking final : public Connection {
   public:
    blocking(std::latch& in, std::latch& out) : entered(in), leave(out) {}
    base::Result<Reply> Command(std::span<const std::string_view>) override {
      entered.count_down();
      leave.wait();
      return Reply{};
    }
    bool Usable() const override { return true; }
    std::latch& entered;
    std::latch& leave;
  };
  class blockingConnector final : public Connector {
   public:
    blockingConnector(std::latch& in, std::latch& out)
        : entered(in), leave(out) {}
    base::Result<std::unique_ptr<Connection>> Connect() override {
      return std::unique_ptr<Connection>(
          std::make_unique<blocking>(entered, leave));
    }
    std::latch& entered;
    std::latch& leave;
  };
  PoolOptions o;
  o.Size = 2;
  // The third command fails at once instead of waiting for one of the two connections.
  o.Wait = os::Duration::zero();
  Pool p(std::make_unique<blockingConnector>(inside, release), "redis h:1", o,
         clock);
  const std::string_view args[] = {"PING"};
  std::thread a([&] { EXPECT_TRUE(p.Command(args)); });
  std::thread b([&] { EXPECT_TRUE(p.Command(args)); });
  // From here both connections are surely taken; without it the third command might get one of
  // them and block.
  inside.wait();
  const auto r = p.Command(args);
  // Released and joined before the checks, because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  release.count_down();
  a.join();
  b.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, base::Code::Timeout);
  EXPECT_EQ(r.error().message, "redis h:1: all 2 connections busy");
  EXPECT_EQ(p.Open(), 2u);
}

// The hiredis connector against a real redis-server.
class ConnectorTest : public testing::Test {
 protected:
  static Address at(int port, std::string password = "", std::int64_t db = 0) {
    return Address{"127.0.0.1", port, std::move(password), db};
  }
  // The array behind the braced list lives until the end of the caller's full expression, so the
  // span stays valid for the whole command but must not be kept.
  static base::Result<Reply> run(Connection& c,
                                 std::initializer_list<std::string_view> args) {
    return c.Command(std::span(args.begin(), args.size()));
  }
};

TEST_F(ConnectorTest, SetGetDelAndTheirReplies) {
  TestServer server;
  auto c =
      NewConnector(at(server.Port(), "", 3), milliseconds(1000))->Connect();
  ASSERT_TRUE(c) << c.error().message;
  Connection& conn = **c;
  // The length is given because the zero byte would otherwise end the text after "a". The bytes
  // also hold the protocol's own line break, so the value comes back whole only if the reply is
  // read by its length.
  const std::string binary("a\0b\r\n", 5);
  const auto set = run(conn, {"SET", "k", binary, "PX", "60000", "NX"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Type, Reply::Kind::Status);
  // NX refuses to overwrite a key that exists. That is a nil reply, not an error, and the GET
  // below shows the first value still there.
  EXPECT_EQ(run(conn, {"SET", "k", "x", "PX", "60000", "NX"})->Type,
            Reply::Kind::Nil);
  EXPECT_EQ(run(conn, {"GET", "k"})->Text, binary);
  const auto taken = run(conn, {"GETDEL", "k"});
  EXPECT_EQ(taken->Type, Reply::Kind::String);
  EXPECT_EQ(taken->Text, binary);
  EXPECT_EQ(run(conn, {"GETDEL", "k"})->Type, Reply::Kind::Nil);
  // GETDEL removed the only key of this database.
  EXPECT_EQ(run(conn, {"DBSIZE"})->Integer, 0);
  const auto wrong = run(conn, {"NOSUCHCOMMAND"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message.find("NOSUCHCOMMAND: ERR unknown command"),
            0u)
      << wrong.error().message;
  // An unknown command is answered with a complete error reply, so the connection remains in step.
  EXPECT_TRUE(conn.Usable());
}

// A wrong password or database already fails the connect. With no password set the connect
// succeeds, and the server's refusal appears only with the first command.
TEST_F(ConnectorTest, LoginFailuresAreClearAndNeverShowThePassword) {
  TestServer server({"--requirepass", "right-one"});
  struct Case {
    const char* name;
    std::string password;
    std::int64_t db;
    const char* connectError;  // empty: connecting works
    const char* commandError;  // of a GET after connecting
  } cases[] = {
      {"right", "right-one", 0, "", ""},
      {"wrong", "wrong-one", 0, "AUTH: password refused (WRONGPASS)", ""},
      {"none", "", 0, "", "GET: NOAUTH Authentication required."},
      {"no such db", "right-one", 99, "SELECT: ERR DB index is out of range",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn =
        NewConnector(at(server.Port(), c.password, c.db), milliseconds(1000))
            ->Connect();
    if (*c.connectError != '\0') {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message, c.connectError);
      // Both passwords end in "-one", so this finds either of them in the message.
      EXPECT_EQ(conn.error().message.find("-one"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message;
    const auto got = run(**conn, {"GET", "k"});
    // The key does not exist, but a nil reply still counts as success.
    if (*c.commandError == '\0') {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.commandError);
    }
  }
}

TEST_F(ConnectorTest, DownStalledAndBackAgain) {
  TestServer server;
  Address a = at(server.Port());
  os::FakeClock clock;
  PoolOptions o;
  // No pause after a failure. The fake clock is not advanced here, so with a longer pause the
  // command after the restart would be refused without a connect.
  o.FirstBackoff = os::Duration::zero();
  Pool pool(NewConnector(a, milliseconds(200)), "redis " + Where(a), o, clock);
  const std::string_view set[] = {"SET", "k", "v"};
  ASSERT_TRUE(pool.Command(set));

  server.Stop();
  // The pooled connection was closed when the process was killed. The pool tries to replace it,
  // and the error seen is the one of that refused connect.
  const auto down = pool.Command(set);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "redis " + Where(a) + ": connect: connection refused");

  // The port is the same as before, so the pool's address still fits.
  server.Start();
  ASSERT_TRUE(server.Running());
  ASSERT_TRUE(pool.Command(set));

  // A stopped process accepts connections (the kernel does) but never
  // answers: the command ends at its time limit.
  ::kill(server.Pid(), SIGSTOP);
  const auto stalled = pool.Command(set);
  ::kill(server.Pid(), SIGCONT);
  ASSERT_FALSE(stalled);
  // The time-out says nothing about whether the SET runs: the server may still read it once it
  // continues.
  EXPECT_EQ(stalled.error().code, base::Code::Timeout);
  EXPECT_EQ(stalled.error().message, "redis " + Where(a) + ": SET: timed out");
  // The next command probes the stalled server and finds it answering.
  ASSERT_TRUE(pool.Command(set));
}

// A Redis server gone after a restart: every connection the pool kept idle
// was closed by the old process, and each must be noticed and replaced
// rather than failing a command.
TEST_F(ConnectorTest, EveryIdleConnectionClosedByARestartIsReplaced) {
  TestServer server;
  const Address a = at(server.Port());
  constexpr std::size_t size = 4;
  PoolOptions o;
  o.Size = size;
  o.FirstBackoff = os::Duration::zero();
  Pool pool(NewConnector(a, std::chrono::seconds(5)), "redis", o,
            os::RealClock());
  // Four commands blocked at once on the server open four connections.
  std::vector<std::thread> waiting;
  for (std::size_t i = 0; i < size; ++i) {
    waiting.emplace_back([&] {
      // A zero timeout makes BLPOP wait until an element arrives, so each of these commands keeps
      // a connection to itself.
      const std::string_view pop[] = {"BLPOP", "list", "0"};
      EXPECT_TRUE(pool.Command(pop));
    });
  }
  // A connection outside the pool, since the pool's own are all held by the blocked commands.
  auto direct = NewConnector(a, std::chrono::seconds(5))->Connect();
  ASSERT_TRUE(direct);
  // The server's own count is the proof that all four commands have arrived. Pushing earlier could
  // let one connection serve two of them.
  while (run(**direct, {"INFO", "clients"})->Text.find("blocked_clients:4") ==
         std::string::npos) {
    std::this_thread::yield();
  }
  // One element for each blocked command, so all four threads return.
  ASSERT_TRUE(run(**direct, {"LPUSH", "list", "a", "b", "c", "d"}));
  for (auto& w : waiting) w.join();
  ASSERT_EQ(pool.Open(), size);

  server.Stop();
  server.Start();
  ASSERT_TRUE(server.Running());
  // Eight commands for four dead connections: none may fail, whichever connection the pool picks.
  for (std::size_t i = 0; i < 2 * size; ++i) {
    SCOPED_TRACE(i);
    const std::string_view ping[] = {"PING"};
    const auto pong = pool.Command(ping);
    EXPECT_TRUE(pong) << pong.error().message;
  }
  EXPECT_LE(pool.Open(), size);
}

// A server on loopback that answers the first command of each connection
// with scripted bytes, each piece after its pause, then holds the connection
// until the client closes it.
class scriptedServer {
 public:
  // The pause comes before the bytes are sent, not after.
  struct piece {
    std::string bytes;
    milliseconds pause{0};
  };

  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. The socket listens before the constructor returns, so a client can connect at once, even
  // if the thread has not reached accept yet.
  explicit scriptedServer(std::vector<piece> pieces)
      : script(std::move(pieces)) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) !=
            0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      std::abort();
    port = ntohs(addr.sin_port);
    serving = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that no client ever reached. A thread already serving ends only
  // when its client closes, so the client must be destroyed first. The listener is closed after
  // the join because the thread uses it until then.
  ~scriptedServer() {
    ::shutdown(listener, SHUT_RDWR);
    serving.join();
    ::close(listener);
  }
  int Port() const { return port; }

 private:
  // Serves a single connection.
  void serve() {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char in[4096];
    // Waits for the first bytes of a command without looking at them.
    if (::recv(c, in, sizeof in, 0) > 0) {
      for (const piece& p : script) {
        std::this_thread::sleep_for(p.pause);
        // A client that has given up may have closed its end. MSG_NOSIGNAL turns the SIGPIPE that
        // would end the test program into an error, which stops the script.
        if (::send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    // Keeps the connection open after the last piece, so that the client meets its own limit and
    // not a closed connection.
    while (::recv(c, in, sizeof in, 0) > 0) {
    }
    ::close(c);
  }

  std::vector<piece> script;
  int listener = -1;
  int port = 0;
  std::thread serving;
};

TEST_F(ConnectorTest, TheTimeLimitAndTheSizeBoundHoldForAWholeReply) {
  // The reply has 5 + 16 + 2 = 23 bytes, one every 20 ms, so it takes about 460 ms against a limit
  // of 200 ms. A limit that started anew with each byte would never run out.
  std::vector<scriptedServer::piece> trickle;
  for (char c : std::string("$16\r\n0123456789abcdef\r\n"))
    trickle.push_back({std::string(1, c), milliseconds(20)});
  // In "declared huge" only 70,000 of the 300,000,000 bytes are sent, so a client waiting for the
  // rest would report a time-out instead. In the last case the first piece, 40,000 bytes, is below
  // the bound of 65536, and only the second one passes it.
  struct Case {
    const char* name;
    std::vector<scriptedServer::piece> reply;
    base::Code code;
    const char* error;
  } cases[] = {
      // Every byte comes well within the limit, the reply as a whole not.
      {"trickled", trickle, base::Code::Timeout, "GET: timed out"},
      // Refused once the bound is passed, not read to its end.
      {"declared huge",
       {{"$300000000\r\n" + std::string(70'000, 'x')}},
       base::Code::Failed,
       "GET: reply longer than 65536 bytes"},
      {"huge in pieces",
       {{"$70000\r\n" + std::string(40'000, 'x')},
        {std::string(30'000, 'x') + "\r\n", milliseconds(10)}},
       base::Code::Failed,
       "GET: reply longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scriptedServer server(c.reply);
    // Declared after the server and so destroyed before it, which lets the server's thread end.
    auto conn =
        NewConnector(at(server.Port()), milliseconds(200), 65536)->Connect();
    ASSERT_TRUE(conn) << conn.error().message;
    const auto got = run(**conn, {"GET", "k"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.error);
    // The rest of the reply may still arrive, and a later command would take it for its own
    // answer. So the connection is given up even where the code is Failed.
    EXPECT_FALSE((*conn)->Usable());
  }
}

TEST_F(ConnectorTest, APipelineGetsEveryReplyInOrder) {
  TestServer server;
  auto conn = NewConnector(at(server.Port()), milliseconds(1000))->Connect();
  ASSERT_TRUE(conn);
  const std::string_view set[] = {"SET", "k", "v", "PX", "60000"};
  const std::string_view ttl[] = {"PTTL", "k"};
  const std::string_view take[] = {"GETDEL", "k"};
  const std::string_view wrong[] = {"NOSUCHCOMMAND"};
  const Args commands[] = {set, ttl, take};
  const auto replies = (*conn)->Pipeline(commands);
  ASSERT_TRUE(replies) << replies.error().message;
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].Text, "OK");
  // The key was set with 60,000 ms to live; this allows up to a second to pass between the two
  // commands.
  EXPECT_GT((*replies)[1].Integer, 59'000);
  EXPECT_EQ((*replies)[2].Text, "v");

  // The error stands in the middle on purpose: the pipeline fails as a whole, yet the server still
  // runs the GETDEL after it.
  const Args refused[] = {set, wrong, take};
  const auto failed = (*conn)->Pipeline(refused);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.find("NOSUCHCOMMAND: ERR unknown command"),
            0u);
  EXPECT_TRUE((*conn)->Usable());
  // If the reply to the GETDEL were left unread, this GET would receive its "v" instead of nil.
  EXPECT_EQ(run(**conn, {"GET", "k"})->Type, Reply::Kind::Nil)
      << "the replies after the error were read too";
}

// Run by `ctest -L concurrency` in the ThreadSanitizer build: many threads
// through a pool smaller than their number, each reply to its own command.
TEST(PoolConcurrencyTest, ThreadsShareFewConnectionsAndGetTheirOwnReplies) {
  TestServer server;
  const Address a{"127.0.0.1", server.Port(), "", 0};
  PoolOptions o;
  o.Size = 3;
  // Eight threads share three connections, so commands often have to wait for one; the long wait
  // keeps that from becoming an error.
  o.Wait = std::chrono::seconds(10);
  Pool pool(NewConnector(a, std::chrono::seconds(10)), "redis", o,
            os::RealClock());
  constexpr int threads = 8;
  constexpr int perThread = 50;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // Unique for each thread and round, and stored as its own value, so a reply that reached
        // the wrong thread would not match.
        const std::string key = std::to_string(t) + "/" + std::to_string(i);
        const std::string_view set[] = {"SET", key, key};
        const std::string_view get[] = {"GETDEL", key};
        const std::string_view incr[] = {"INCR", "count"};
        EXPECT_TRUE(pool.Command(set));
        const auto got = pool.Command(get);
        EXPECT_TRUE(got && got->Text == key);
        EXPECT_TRUE(pool.Command(incr));
      }
    });
  }
  for (auto& w : workers) w.join();
  const std::string_view count[] = {"GET", "count"};
  // INCR is atomic in the server, so 8 threads with 50 rounds each must give exactly 400; a lost
  // or repeated command would change the sum.
  EXPECT_EQ(pool.Command(count)->Text, std::to_string(threads * perThread));
  EXPECT_LE(pool.Open(), 3u);
}

}  // namespace
}  // namespace redis
