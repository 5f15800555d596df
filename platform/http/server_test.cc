#include "platform/http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "platform/base/diag.h"
#include "platform/base/fatal_error.h"
#include "platform/http/router.h"
#include "platform/http/stats.h"
#include "platform/os/fake.h"

namespace http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using response = bhttp::response<bhttp::string_body>;

// Every wait of a client ends after this, so a server that never answers
// fails the test instead of hanging it.
constexpr auto clientPatience = 10s;

int openSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// A connected socket as the synchronous stream Beast's read and write take;
// every wait ends after clientPatience with an error.
class clientStream {
 public:
  explicit clientStream(int descriptor) : fd(descriptor) {
    timeval patience{
        std::chrono::duration_cast<std::chrono::seconds>(clientPatience)
            .count(),
        0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  }
  ~clientStream() { ::close(fd); }
  clientStream(const clientStream&) = delete;
  clientStream& operator=(const clientStream&) = delete;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers,
                        beast::error_code& ec) {
    ec = {};
    const auto b = *boost::asio::buffer_sequence_begin(buffers);
    if (b.size() == 0) return 0;
    const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    ec = n == 0 ? boost::asio::error::eof
                : beast::error_code(errno, boost::system::system_category());
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers,
                         beast::error_code& ec) {
    ec = {};
    const auto b = *boost::asio::buffer_sequence_begin(buffers);
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    ec = beast::error_code(errno, boost::system::system_category());
    return 0;
  }
  // Declared for Beast's concept checks only; never defined.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers);

  int Descriptor() const { return fd; }

 private:
  int fd;
};

// A raw HTTP client on one loopback connection.
class client {
 public:
  explicit client(int port, int fd = openSocket()) : stream(fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }

  bool connected = false;

  void Send(std::string_view bytes) {
    beast::error_code ec;
    boost::asio::write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                       ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // The next answer, or nullopt when the connection ends first.
  std::optional<response> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    p.skip(head);
    p.body_limit(boost::none);
    beast::error_code ec;
    bhttp::read(stream, buffer, p, ec);
    if (ec) return std::nullopt;
    return p.release();
  }

  // True when the server ends the connection without sending anything more.
  bool ClosedByServer() {
    if (buffer.size() != 0) return false;
    char byte;
    beast::error_code ec;
    stream.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec == boost::asio::error::eof ||
           ec == boost::asio::error::connection_reset;
  }

  void Close() { ::shutdown(stream.Descriptor(), SHUT_RDWR); }

  // True once the server has sent something (or ended the connection), or
  // false after `patience`.
  bool Readable(std::chrono::milliseconds patience) {
    if (buffer.size() != 0) return true;
    pollfd p{stream.Descriptor(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(patience.count())) == 1;
  }

 private:
  clientStream stream;
  beast::flat_buffer buffer;
};

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" +
         std::string(extra) + "\r\n";
}

std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string chunked(std::string_view target,
                    const std::vector<std::string>& chunks) {
  std::string out =
      "POST " + std::string(target) +
      " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const std::string& c : chunks) {
    std::snprintf(size, sizeof size, "%zx\r\n", c.size());
    out += size + c + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Runs a real server on a free loopback port with a few test routes, and
// collects what it reports.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    base::SetSink([this](std::string_view text) {
      std::lock_guard lock(mutex);
      reports.emplace_back(text);
    });
    router.Handle("/echo",
                  [](ResponseWriter& w, const Request& r) {
                    auto body = r.ReadBody();
                    if (!body) {
                      w.WriteHeader(400);
                      w.Write(body.error().message);
                      return;
                    }
                    w.Write(std::string(r.Method) + " " + std::string(r.Query) +
                            " " + std::string(*body));
                  },
                  {.BodyMethods = {"GET", "POST"}, .Blocking = false});
    router.Handle("/ignore", [](ResponseWriter& w, const Request&) {
      w.Write("ignored");
    });
    router.Handle("/fatal", [](ResponseWriter& w, const Request&) {
      w.Write("never sent");
      throw base::FatalError("test misuse");
    });
    router.Handle("/descriptors", [](ResponseWriter& w, const Request&) {
      w.Write("never sent");
      // What Asio throws when an io_context cannot get its epoll.
      throw boost::system::system_error(
          boost::system::error_code(EMFILE, boost::system::system_category()),
          "epoll");
    });
    router.Handle("/memory",
                  [](ResponseWriter& w, const Request&) {
                    w.Write("never sent");
                    throw std::bad_alloc();
                  },
                  {.BodyMethods = {}, .Blocking = true});
    router.Handle("/block",
                  [this](ResponseWriter& w, const Request&) {
                    std::unique_lock lock(mutex);
                    ++blockedCount;
                    changed.notify_all();
                    changed.wait(lock, [this] { return released; });
                    w.Write("released");
                  },
                  {.BodyMethods = {}, .Blocking = true});
    router.Handle("/hold",
                  [this](ResponseWriter& w, const Request& r) {
                    std::unique_lock lock(mutex);
                    ++blockedCount;
                    changed.notify_all();
                    changed.wait(lock, [this] { return released; });
                    w.Write(std::to_string(r.ReadBody()->size()));
                  },
                  {.BodyMethods = {"POST"}, .Blocking = true});
    router.Handle("/release", [this](ResponseWriter& w, const Request&) {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
      w.Write("done");
    });
  }

  ~ServerTest() override {
    if (server) {
      server->Close();
      if (serving.joinable()) serving.join();
      EXPECT_EQ(served.error().code, base::Code::Closed)
          << served.error().message;
    }
    base::SetSink({});
  }

  void Start(Limits limits = {}) {
    server.emplace("127.0.0.1:0", router, std::move(limits));
    auto listened = server->Listen();
    ASSERT_TRUE(listened.has_value()) << listened.error().message;
    port = server->Port();
    serving = std::thread([this] { served = server->Serve(); });
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex);
    return reports;
  }

  // Waits until `n` requests of /block or /hold have begun in all.
  void AwaitBlocked(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this, n] { return blockedCount >= n; });
  }

  // At a cap of two connections: `oldest`, then `younger`, each have a
  // GET /echo answered, with `after` sent behind it; then a fresh client is
  // answered, and `oldest` is closed to make room. Returns the fresh client.
  std::unique_ptr<client> FreshClientMakesRoom(client& oldest, client& younger,
                                               std::string_view after) {
    for (client* c : {&oldest, &younger}) {
      c->Send(get("/echo") + std::string(after));
      EXPECT_TRUE(c->Read().has_value());
    }
    auto fresh = std::make_unique<client>(port);
    fresh->Send(get("/echo?fresh"));
    auto answer = fresh->Read();
    EXPECT_TRUE(answer.has_value());
    if (answer) {
      EXPECT_EQ(answer->body(), "GET fresh ");
    }
    EXPECT_TRUE(oldest.ClosedByServer());
    return fresh;
  }

  // Lets every /block and /hold handler answer.
  void Release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  os::FakeClock deadlines;  // for the servers' deadlines when a test asks
  Router router;
  std::optional<Server> server;
  std::thread serving;
  base::Result<void> served;
  int port = 0;

  std::mutex mutex;  // guards every field below
  std::condition_variable changed;
  int blockedCount = 0;
  bool released = false;
  std::vector<std::string> reports;
};

TEST_F(ServerTest, PersistenceFollowsVersionAndConnectionField) {
  Start();
  struct Case {
    const char* request;
    bool kept;
    const char* connectionField;  // in the answer, "" for none
  } cases[] = {
      {"GET /echo HTTP/1.1\r\n\r\n", true, ""},
      {"GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET /echo HTTP/1.0\r\n\r\n", false, ""},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    client cl(port);
    for (int round = 0; round < 2; ++round) {
      cl.Send(c.request);
      auto answer = cl.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->result_int(), 200u);
      EXPECT_EQ(answer->body(), "GET  ");
      EXPECT_EQ(std::string((*answer)[bhttp::field::connection]),
                c.connectionField);
      if (!c.kept) break;
    }
    if (!c.kept) {
      EXPECT_TRUE(cl.ClosedByServer());
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  client cl(port);
  cl.Send(get("/echo?1") + post("/echo?2", "body") + chunked("/ignore", {"x"}) +
          get("/nothing") + get("/echo?5"));
  const std::vector<std::pair<unsigned, std::string>> want = {
      {200, "GET 1 "},
      {200, "POST 2 body"},
      {200, "ignored"},
      {404, "404 page not found\n"},
      {200, "GET 5 "}};
  for (const auto& [status, body] : want) {
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), status);
    EXPECT_EQ(answer->body(), body);
  }
}

TEST_F(ServerTest, ChunkedBodyIsReassembled) {
  Start();
  client cl(port);
  cl.Send(chunked("/echo", {"hello", " ", "world"}));
  auto answer = cl.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "POST  hello world");
}

TEST_F(ServerTest, BodyUpToTheLimitIsReadAndALargerOneRefused) {
  Start();
  const std::string full(MaxBodyBytes, 'b');
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    bool kept;
  } cases[] = {
      {"length at limit", post("/echo", full), 200, true},
      {"chunks at limit", chunked("/echo", {full.substr(1), "b"}), 200, true},
      // the server answers before any of the body is sent
      {"length over limit",
       "POST /echo HTTP/1.1\r\nContent-Length: " +
           std::to_string(MaxBodyBytes + 1) + "\r\n\r\n",
       400, false},
      {"chunks over limit", chunked("/echo", {full, "b"}), 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(port);
    cl.Send(c.request);
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body(), "POST  " + full);
    } else {
      EXPECT_EQ(answer->body(), "http: request body too large");
      EXPECT_EQ((*answer)[bhttp::field::connection], "close");
    }
    if (c.kept) {
      cl.Send(get("/echo"));
      EXPECT_TRUE(cl.Read().has_value());
    } else {
      EXPECT_TRUE(cl.ClosedByServer());
    }
  }
}

TEST_F(ServerTest, UnreadBodyIsDroppedUpToTheBound) {
  Limits limits;
  limits.MaxDiscardBytes = 64 * 1024;
  Start(std::move(limits));
  const std::string fits(64 * 1024, 'u');
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"length within bound", post("/ignore", fits), true},
      {"chunks within bound", chunked("/ignore", {fits}), true},
      {"length beyond bound", post("/ignore", fits + "u"), false},
      {"chunks beyond bound", chunked("/ignore", {fits, "u"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(port);
    cl.Send(c.request + get("/echo?next"));
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), "ignored");
    EXPECT_EQ((*answer)[bhttp::field::connection], c.kept ? "" : "close");
    auto next = cl.Read();
    ASSERT_EQ(next.has_value(), c.kept);
    if (c.kept) {
      EXPECT_EQ(next->body(), "GET next ");
    }
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  Start();
  {
    client cl(port);
    cl.Send(
        "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: "
        "100-continue\r\n\r\n");
    auto interim = cl.Read(true);
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->result_int(), 100u);
    cl.Send("abc");
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body(), "POST  abc");
  }
  {
    client cl(port);
    cl.Send(
        "POST /ignore HTTP/1.1\r\nContent-Length: 3\r\nExpect: "
        "100-continue\r\n\r\n");
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ((*answer)[bhttp::field::connection], "close");
  }
}

TEST_F(ServerTest, HeadGetsTheLengthWithoutTheBody) {
  Start();
  client cl(port);
  cl.Send("HEAD /nothing HTTP/1.1\r\n\r\n" + get("/echo?after"));
  auto head = cl.Read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result_int(), 404u);
  EXPECT_EQ((*head)[bhttp::field::content_length], "19");
  auto next = cl.Read();  // would misparse had the 404 body been sent
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body(), "GET after ");
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndTheConnectionClosed) {
  Start();
  const std::string bigHeader =
      "GET /echo HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'h') +
      "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    const char* body;
  } cases[] = {
      {"header over 16 KiB", bigHeader, 431,
       "431 Request Header Fields Too Large"},
      {"no request line", "GARBAGE\r\n\r\n", 400, "400 Bad Request"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\n\r\n", 400, "400 Bad Request"},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       400, "400 Bad Request"},
      {"version 2.0", "GET /echo HTTP/2.0\r\n\r\n", 505,
       "505 HTTP Version Not Supported"},
      // Only a final "chunked" frames a body; read as "no body", the rest
      // would pass for the next request.
      {"gzip coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       400, "400 Bad Request"},
      {"chunked then gzip",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "400 Bad Request"},
      {"unknown coding",
       "POST /ignore HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", 400,
       "400 Bad Request"},
      {"chunked twice",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       400, "400 Bad Request"},
  };
  const auto tooLargeBefore = GlobalStats().HeaderTooLarge.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(port);
    cl.Send(c.request);
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ(answer->body(), c.body);
    EXPECT_EQ((*answer)[bhttp::field::connection], "close");
    EXPECT_TRUE(cl.ClosedByServer());
  }
  EXPECT_EQ(GlobalStats().HeaderTooLarge.load(), tooLargeBefore + 1);
}

// Chunk framing and trailers wait in the read buffer until complete, so its
// bound is what stops a client that never ends them.
TEST_F(ServerTest, FramingBeyondTheBufferBoundIsRefused) {
  Limits limits;
  limits.MaxBufferedBytes = 4096;
  Start(std::move(limits));
  const std::string head =
      "POST %s HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endlessExtension = "5;" + std::string(8192, 'e');
  std::string endlessTrailer = "3\r\nabc\r\n0\r\n";
  while (endlessTrailer.size() < 8192) endlessTrailer += "X-Trailer: t\r\n";
  struct Case {
    const char* name;
    const char* path;
    std::string framing;
    unsigned status;
    const char* body;
  } cases[] = {
      {"extension, body read", "/echo", endlessExtension, 400,
       "http: cannot read request body: buffer overflow"},
      {"extension, body dropped", "/ignore", endlessExtension, 200, "ignored"},
      {"trailer, body read", "/echo", endlessTrailer, 400,
       "http: cannot read request body: buffer overflow"},
      {"trailer, body dropped", "/ignore", endlessTrailer, 200, "ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(port);
    std::string request = head;
    request.replace(request.find("%s"), 2, c.path);
    cl.Send(request + c.framing);
    auto answer = cl.Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), c.status);
    EXPECT_EQ(answer->body(), c.body);
    EXPECT_EQ((*answer)[bhttp::field::connection], "close");
    EXPECT_TRUE(cl.ClosedByServer());
  }
}

// Advances `clock` by `step` until the server sends something on `c` or ends
// it, and says whether it did. The server arms a limit on its own thread,
// perhaps just after an advance, so one step may not be enough; each waits
// for a tick of the loop.
bool advanceUntilAnswered(client& c, os::FakeClock& clock, os::Duration step) {
  for (int i = 0; i < 50; ++i) {
    clock.Advance(step);
    if (c.Readable(200ms)) return true;
  }
  return false;
}

TEST_F(ServerTest, WholeBodyMustArriveWithinItsTime) {
  Limits limits;
  limits.DeadlineClock = &deadlines;
  Start(std::move(limits));
  const auto timeoutsBefore = GlobalStats().BodyTimeouts.load();
  client cl(port);
  cl.Send(
      "POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n"
      "Expect: 100-continue\r\n\r\n");
  // Sent within the body's time, which is running now.
  auto interim = cl.Read(true);
  ASSERT_TRUE(interim.has_value());
  ASSERT_EQ(interim->result_int(), 100u);
  // Progress within each 30 s, which no per-read limit would stop.
  deadlines.Advance(20s);
  cl.Send(std::string(50000, 'd'));
  deadlines.Advance(11s);
  ASSERT_TRUE(cl.Readable(clientPatience));
  auto answer = cl.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 400u);
  EXPECT_EQ(answer->body(), "http: cannot read request body: timed out");
  EXPECT_EQ((*answer)[bhttp::field::connection], "close");
  EXPECT_EQ(GlobalStats().BodyTimeouts.load(), timeoutsBefore + 1);
}

TEST_F(ServerTest, BodiesShareOneBudget) {
  Limits limits;
  limits.BodyBudgetBytes = 100'000;
  Start(std::move(limits));
  const auto refusalsBefore = GlobalStats().BodyBudgetRefusals.load();
  // The handler holds the received body until released.
  client holding(port);
  holding.Send(post("/hold", std::string(80'000, 'h')));
  AwaitBlocked(1);
  // Storage grows with the bytes received, never past the length declared.
  EXPECT_GT(GlobalStats().BodyBytesHeld.load(), 70'000);
  EXPECT_LE(GlobalStats().BodyBytesHeld.load(), 80'000);
  client refused(port);
  refused.Send(post("/echo", std::string(30'000, 'r')));
  auto answer = refused.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 503u);
  EXPECT_EQ((*answer)[bhttp::field::connection], "close");
  EXPECT_EQ(GlobalStats().BodyBudgetRefusals.load(), refusalsBefore + 1);

  Release();
  auto held = holding.Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body(), "80000");
  client later(port);
  later.Send(post("/echo", std::string(30'000, 'l')));
  auto fits = later.Read();
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->result_int(), 200u);
  EXPECT_EQ(GlobalStats().BodyBytesHeld.load(), 0);
}

// Declaring a length charges nothing; only bytes received count, so clients
// that declare large bodies and send nothing leave the budget to others.
TEST_F(ServerTest, DeclaredButUnsentBodiesHoldNoBudget) {
  Limits limits;
  limits.BodyBudgetBytes = 100'000;
  Start(std::move(limits));
  std::vector<std::unique_ptr<client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<client>(port));
    silent.back()->Send(
        "POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n"
        "Expect: 100-continue\r\n\r\n");
    // "100 Continue": the server waits for this body now.
    auto interim = silent.back()->Read(true);
    ASSERT_TRUE(interim.has_value());
    ASSERT_EQ(interim->result_int(), 100u);
  }
  EXPECT_EQ(GlobalStats().BodyBytesHeld.load(), 0);
  client fresh(port);
  fresh.Send(post("/echo", std::string(30'000, 'f')));
  auto answer = fresh.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 200u);
  EXPECT_EQ(answer->body(), "POST  " + std::string(30'000, 'f'));
}

TEST_F(ServerTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
  Limits limits;
  limits.Loops = 1;  // one loop: its idle list holds every connection
  limits.MaxConnections = 2;
  Start(std::move(limits));
  const auto closedBefore = GlobalStats().ConnectionCapClosed.load();
  client oldest(port), younger(port);
  const auto fresh = FreshClientMakesRoom(oldest, younger, "");
  younger.Send(get("/echo?younger"));
  ASSERT_TRUE(younger.Read().has_value());

  // No idle connection left: both are inside a request.
  younger.Send(get("/block"));
  fresh->Send(get("/block"));
  AwaitBlocked(2);
  client refused(port);
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_EQ(GlobalStats().ConnectionCapClosed.load(), closedBefore + 2);
  Release();
  EXPECT_TRUE(younger.Read().has_value());
  EXPECT_TRUE(fresh->Read().has_value());
}

// With no idle connection at the cap, the connection that has been sending
// its header longest makes room, so a client trickling headers cannot keep
// a fresh one out.
TEST_F(ServerTest, AtTheCapTheLongestUnfinishedHeaderMakesRoom) {
  Limits limits;
  limits.Loops = 1;
  limits.MaxConnections = 2;
  Start(std::move(limits));
  client oldest(port), younger(port);
  // One piece: the answer shows the server holds the next header's start.
  FreshClientMakesRoom(oldest, younger, "GET /echo?late HTTP/1.1\r\nHo");
  younger.Send("st: t\r\n\r\n");
  auto late = younger.Read();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->body(), "GET late ");
}

TEST_F(ServerTest, ShutdownClosesIdleAndAnswersRequestsInProgress) {
  Start();
  client idle(port), waiting(port);
  idle.Send(get("/echo"));
  ASSERT_TRUE(idle.Read().has_value());
  waiting.Send(get("/block") + get("/echo?pipelined"));
  AwaitBlocked(1);
  EXPECT_FALSE(server->Stopping());
  server->Shutdown();
  EXPECT_TRUE(server->Stopping());
  EXPECT_TRUE(idle.ClosedByServer());
  Release();
  auto answer = waiting.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "released");
  EXPECT_EQ((*answer)[bhttp::field::connection], "close");
  EXPECT_TRUE(waiting.ClosedByServer());  // the pipelined one goes unanswered
  serving.join();
  EXPECT_EQ(served.error().code, base::Code::Closed);
}

TEST_F(ServerTest, ServersInOneProcessServeSideBySide) {
  Start();
  Server second("127.0.0.1:0",
                [](ResponseWriter& w, const Request&) { w.Write("second"); });
  ASSERT_TRUE(second.Listen().has_value());
  base::Result<void> secondServed;
  std::thread secondServing([&] { secondServed = second.Serve(); });
  client one(port), two(second.Port());
  one.Send(get("/echo?one"));
  two.Send(get("/anything"));
  auto first = one.Read();
  auto other = two.Read();
  ASSERT_TRUE(first.has_value() && other.has_value());
  EXPECT_EQ(first->body(), "GET one ");
  EXPECT_EQ(other->body(), "second");
  EXPECT_GE(GlobalStats().OpenConnections.load(), 2);
  second.Close();
  secondServing.join();
  EXPECT_EQ(secondServed.error().code, base::Code::Closed);
  one.Send(get("/echo?still"));
  EXPECT_TRUE(one.Read().has_value());
}

TEST_F(ServerTest, StalledClientsAreDisconnected) {
  Limits limits;
  limits.DeadlineClock = &deadlines;
  Start(std::move(limits));
  struct Case {
    const char* name;
    std::string first;  // answered before the stall, when not empty
    std::string stalled;
    int status;  // of the answer to the stalled request; 0: none
  } cases[] = {
      {"header never finished", "", "GET /echo HTTP/1.1\r\nHost: t\r\n", 0},
      {"idle after an answer", get("/echo"), "", 0},
      {"body never finished", "",
       "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client cl(port);
    if (!c.first.empty()) {
      cl.Send(c.first);
      ASSERT_TRUE(cl.Read().has_value());
    }
    if (!c.stalled.empty()) cl.Send(c.stalled);
    // A minute and a second: beyond each limit.
    ASSERT_TRUE(advanceUntilAnswered(cl, deadlines, 61s));
    if (c.status != 0) {
      auto answer = cl.Read();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->result_int(), static_cast<unsigned>(c.status));
    }
    EXPECT_TRUE(cl.ClosedByServer());
  }
  EXPECT_TRUE(Reports().empty());
}

// A handler that fails for want of a descriptor or memory, or with a fatal
// error, ends its own request with a line; every other connection, and the
// process, go on.
TEST_F(ServerTest, FailingHandlerEndsOnlyItsOwnConnection) {
  Start();
  client other(port);
  other.Send(get("/echo?before"));
  ASSERT_TRUE(other.Read().has_value());

  struct Case {
    const char* target;
    std::string line;
  } cases[] = {
      {"/fatal", "http: request ended by fatal error: test misuse\n"},
      {"/descriptors",
       "http: request ended by system error: epoll: Too many open files\n"},
      {"/memory", "http: request ended: out of memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    client failing(port);
    failing.Send(get(c.target));
    EXPECT_TRUE(failing.ClosedByServer());
    ASSERT_FALSE(Reports().empty());
    EXPECT_EQ(Reports().back(), c.line);
  }

  other.Send(get("/echo?after"));
  auto answer = other.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "GET after ");
  client fresh(port);
  fresh.Send(get("/echo?fresh"));
  EXPECT_TRUE(fresh.Read().has_value());
}

TEST_F(ServerTest, BlockedHandlerDelaysNoOtherConnection) {
  Start();
  client waiting(port);
  waiting.Send(get("/block"));
  AwaitBlocked(1);
  // Only served while /block still runs: a serial server would never
  // answer, and the client's patience would fail the test.
  client releasing(port);
  releasing.Send(get("/release"));
  auto done = releasing.Read();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->body(), "done");
  auto answer = waiting.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body(), "released");
}

// The executor's one thread runs /block; with no room to queue, the next
// blocking request is answered by the router's busy handler at once, on
// the loop, and its connection carries on.
TEST_F(ServerTest, RefusedBlockingRequestGetsTheBusyAnswerAtOnce) {
  ExecutorLimits bounds;
  bounds.MaxThreads = 1;
  bounds.MaxQueued = 0;
  Executor small(bounds);
  router.HandleBusy([](ResponseWriter& w, const Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(503);
    w.Write("{\"busy\":\"" + std::string(r.Path) + "\"}");
  });
  Limits limits;
  limits.Blocking = &small;
  Start(std::move(limits));
  client waiting(port);
  waiting.Send(get("/block"));
  AwaitBlocked(1);
  client refused(port);
  refused.Send(get("/block"));
  auto answer = refused.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->result_int(), 503u);
  EXPECT_EQ(answer->body(), "{\"busy\":\"/block\"}");
  EXPECT_EQ((*answer)[bhttp::field::content_type], "application/json");
  EXPECT_EQ(Reports(), std::vector<std::string>{
                           "http: blocking work refused: 0 tasks wait "
                           "already; answered 503\n"});
  refused.Send(get("/release"));
  ASSERT_TRUE(refused.Read().has_value());
  auto held = waiting.Read();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->body(), "released");
  // `small` goes before the fixture's server: stop that first.
  server->Close();
  serving.join();
  server.reset();
}

TEST_F(ServerTest, ClientGoneBeforeTheAnswerIsNotReported) {
  Start();
  {
    client gone(port);
    gone.Send(get("/block"));
    AwaitBlocked(1);
    gone.Close();
    client releasing(port);
    releasing.Send(get("/release"));
    ASSERT_TRUE(releasing.Read().has_value());
  }
  client after(port);
  after.Send(get("/echo"));
  EXPECT_TRUE(after.Read().has_value());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerTest, ListenFailuresNameTheAddress) {
  Start();
  const std::string inUse = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string address;
    std::string message;
  } cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port \"65536\""},
      {"localhost:80",
       "listen tcp localhost:80: host localhost is not a numeric IP address"},
      {"[::1:80", "listen tcp [::1:80: missing ']' in address"},
      {"::1:80", "listen tcp ::1:80: too many colons in address"},
      {"192.0.2.1:0",
       "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Server second(c.address);
    auto listened = second.Listen();
    ASSERT_FALSE(listened.has_value());
    EXPECT_EQ(listened.error().message, c.message);
  }
}

// The default cap leaves every blocking thread its descriptors, whatever
// the open-file limit, and a tenth of a large limit.
TEST(DescriptorReserveTest, CoversEveryBlockingThread) {
  const std::size_t blocking =
      static_cast<std::size_t>(BlockingThreads) * DescriptorsPerBlockingTask;
  for (std::size_t limit : {256u, 1024u, 2048u, 4096u, 20000u, 1048576u}) {
    SCOPED_TRACE(limit);
    EXPECT_GE(DescriptorReserve(limit), blocking + 64);
    EXPECT_GE(DescriptorReserve(limit), limit / 10);
  }
}

TEST_F(ServerTest, ListensOnIpv6InBrackets) {
  Server v6("[::1]:0",
            [](ResponseWriter& w, const Request&) { w.Write("v6"); });
  if (!v6.Listen().has_value()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_GT(v6.Port(), 0);
}

// Makes every new descriptor fail with EMFILE until Restore.
class descriptorShortage {
 public:
  descriptorShortage() { ::getrlimit(RLIMIT_NOFILE, &original); }
  ~descriptorShortage() { Restore(); }

  void Start() {
    // Every descriptor below the lowest free one is in use, so a limit
    // there leaves no room for another.
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowestFree);
    rlimit low = original;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  void Restore() { ::setrlimit(RLIMIT_NOFILE, &original); }

 private:
  rlimit original;
};

// A connection arriving during a shortage waits in the backlog while accept
// fails and backs off; the retry lines are spaced at least a second apart on
// the clock the pauses advance. (Every code path runs once before the
// shortage, since the sanitizers' own checks need descriptors the first time.)
TEST_F(ServerTest, AcceptBacksOffWhileOutOfDescriptors) {
  descriptorShortage shortage;
  std::vector<os::Duration> pauses;  // guarded by mutex
  os::FakeClock clock;
  static_cast<os::Clock&>(clock).Now();
  Limits limits;
  limits.ReportClock = &clock;
  // Ten failures in a row end the first shortage, one more the second.
  limits.Pause = [&](os::Duration d) {
    std::lock_guard lock(mutex);
    pauses.push_back(d);
    clock.Advance(d);
    if (pauses.size() == 10 || pauses.size() == 11) shortage.Restore();
    changed.notify_all();
  };
  Start(std::move(limits));
  auto answered = [&](client& c) {
    EXPECT_TRUE(c.connected);
    c.Send(get("/echo"));
    return c.Read().has_value();
  };
  auto waitForPauses = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return pauses.size() == n; });
  };
  std::vector<int> sockets;
  for (int i = 0; i < 4; ++i) sockets.push_back(openSocket());

  client warmUp(port, sockets[0]);
  ASSERT_TRUE(answered(warmUp));
  shortage.Start();
  client beforeFailures(port, sockets[1]);
  ASSERT_TRUE(answered(beforeFailures));
  waitForPauses(10);
  client afterFailures(port, sockets[2]);  // the shortage is over
  ASSERT_TRUE(answered(afterFailures));
  shortage.Start();
  client again(port, sockets[3]);
  ASSERT_TRUE(answered(again));
  waitForPauses(11);

  {
    std::lock_guard lock(mutex);
    const std::vector<os::Duration> want = {
        5ms, 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, 1s, 5ms};
    EXPECT_EQ(pauses, want);
  }
  const std::string line = "http: accept: too many open files; retrying in ";
  // Written at 0 s, 1.275 s, 2.275 s and 3.275 s of the pauses' time.
  EXPECT_EQ(Reports(),
            (std::vector<std::string>{line + "5ms\n", line + "1s\n",
                                      line + "1s\n", line + "5ms\n"}));
}

}  // namespace
}  // namespace http
