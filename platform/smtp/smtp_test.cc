/*
 * Runs Send over real sockets: a Python SMTP server as a child process takes the deliveries,
 * refused certificates and bad passwords, and bare loopback sockets stand in for servers that fail
 * earlier. The live tests share a fixture with a temporary folder, where the certificates are made
 * and where the server leaves its login log and one JSON file for each mail; the tests read these
 * back to see what arrived. The trusted authorities travel through the SSL_CERT_FILE variable,
 * which settings() reads at the moment it is called, so a test that wants another CA calls trust()
 * first.
 */
#include "platform/smtp/smtp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "platform/mime/header.h"
#include "platform/mime/quoted_printable.h"
#include "platform/net/testing.h"
#include "platform/os/temp_dir.h"
#include "platform/smtp/identity.h"

extern char** environ;

namespace smtp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

using net::testing::makeCertificates;
using net::testing::readFile;

// The Python test server as a child process, killed when this goes.
class serverProcess : public net::testing::readyChild {
 public:
  serverProcess(const fs::path& log, std::vector<std::string> args)
      : readyChild(log, withServer(std::move(args))) {}

 private:
  // Static, because it runs while the argument of the base class is built, before this object has
  // any state. Arguments such as {"--out", "x"} come back with the interpreter and the script in
  // front of them.
  static std::vector<std::string> withServer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", SMTP_TEST_SERVER});
    return args;
  }
};

// Each test gets its own folder, certificates and server, so files never carry over from one test
// to the next. The environment is the exception: it belongs to the whole process, and so SetUp
// saves the variable and TearDown puts it back.
class LiveSmtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir / "mail");
    ASSERT_TRUE(makeCertificates(dir)) << readFile(dir / "openssl.log");
    // Read before trust() overwrites the variable, or TearDown would restore the test's own path.
    // An unset variable leaves savedCertFile empty, which TearDown tells apart from one set to an
    // empty text.
    if (const char* old = std::getenv("SSL_CERT_FILE")) savedCertFile = old;
    trust("ca.pem");
  }
  void TearDown() override {
    if (savedCertFile) {
      ::setenv("SSL_CERT_FILE", savedCertFile->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

  // Changes the variable only. Settings built earlier keep the authorities they loaded; the next
  // call of settings() sees the new file.
  void trust(const std::string& caFile) {
    ::setenv("SSL_CERT_FILE", (dir / caFile).c_str(), 1);
  }

  // `cert` is the base name of a pair in the test's folder: "good" gives good.pem and good.key. A
  // port of 0 means that the server did not come up. That is recorded here with the server's log,
  // but EXPECT does not stop the test, so callers assert on the port again before they use it. The
  // caller must keep the pointer for as long as it needs the server.
  std::unique_ptr<serverProcess> startServer(const std::string& tls,
                                             const std::string& cert,
                                             const std::string& mechanisms) {
    auto server = std::make_unique<serverProcess>(
        dir / "server.log",
        std::vector<std::string>{"--out", (dir / "mail").string(), "--tls", tls,
                                 "--cert", (dir / (cert + ".pem")).string(),
                                 "--key", (dir / (cert + ".key")).string(),
                                 "--user", user, "--password", password,
                                 "--mechanisms", mechanisms});
    EXPECT_NE(server->port, 0) << readFile(dir / "server.log");
    return server;
  }

  // Gives the login the server was started with; tests then change the one field they are about.
  // When the authorities cannot be loaded, the test is marked as failed and the field keeps its
  // default.
  Settings settings(const std::string& host, std::uint16_t port) const {
    Settings s;
    s.Host = host;
    s.Port = port;
    s.Username = user;
    s.Password = password;
    // The authorities SSL_CERT_FILE names now: each test trusts its own.
    auto trust = LoadTrust();
    EXPECT_TRUE(trust) << trust.error().message;
    if (trust) s.Authorities = *trust;
    return s;
  }

  static Envelope testEnvelope() {
    return {"Contact form <form@example.com>", "Sales <sales@example.com>"};
  }

  // A body with what the transfer must carry intact: dot lines, a tab,
  // trailing blanks, a long line, non-ASCII text and every kind of line end.
  static std::string bodyText() {
    // The run of 90 letters is longer than the 76 characters a quoted-printable line may have, so
    // the encoder has to break it softly. The text ends in a blank without a line end. When
    // editing, keep a hex digit from following an escape directly, as the escape would swallow it;
    // \xbc is followed by "l" here.
    return "Name: J\xc3\xb6rg M\xc3\xbcller\nHello,\n.\n..and a dot "
           "line.\ttab \n" +
           std::string(90, 'x') +
           " caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\r\nlast line ";
  }

  static std::string testMessage() {
    std::string m;
    // The first element is spelled out as a pair so that the type of the list can be deduced from
    // it. The order of the fields matters: DeliveryTest compares the names the server saw as an
    // ordered list.
    for (const auto& [name, value] :
         {std::pair{"Mime-Version", "1.0"},
          {"From", "Contact form <form@example.com>"},
          {"To", "Sales <sales@example.com>"},
          {"Subject", "Message from example.com"},
          {"Content-Type", "text/plain; charset=UTF-8"},
          {"Content-Transfer-Encoding", "quoted-printable"}}) {
      m += mime::FoldHeader(name, mime::EncodeHeaderValue(value)) + "\r\n";
    }
    // The extra CR LF is the empty line between the header and the body.
    return m + "\r\n" + mime::EncodeQuotedPrintable(bodyText());
  }

  static Outcome send(const Settings& s) {
    return Send(s, testEnvelope(), [] { return testMessage(); });
  }

  // The folder also holds auth.log, hence the filter on the extension. A directory listing has no
  // fixed order, so callers count the files or search them all.
  std::vector<fs::path> receivedMail() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir / "mail")) {
      if (entry.path().extension() == ".json") out.push_back(entry.path());
    }
    return out;
  }

  // Members are initialised in the order they are declared, so temp must stay above dir, which
  // takes its value from it.
  os::TempDir temp{"smtp_test"};
  const fs::path dir = temp.Path();
  std::optional<std::string> savedCertFile;
  const std::string user = "form@example.com";
  const std::string password = "pw-Xy7!secret";
};

struct deliveryCase {
  const char* name;
  const char* tls;  // the server's mode: none, starttls or implicit
  const char* mechanisms;
  const char* host;
  const char* used;  // the mechanism the server saw
};
// GoogleTest finds this through the argument's namespace, so it must stay beside the type. Without
// it a failing case would be printed as raw bytes.
void PrintTo(const deliveryCase& c, std::ostream* out) { *out << c.name; }

class DeliveryTest : public LiveSmtpTest,
                     public ::testing::WithParamInterface<deliveryCase> {};

TEST_P(DeliveryTest, MailArrivesAsComposed) {
  const deliveryCase& c = GetParam();
  auto server = startServer(c.tls, "good", c.mechanisms);
  ASSERT_NE(server->port, 0);
  Settings s = settings(c.host, server->port);
  // The modes "starttls" and "none" give the client the same settings; which of them took place
  // shows in the "tls" field the server reports.
  s.ImplicitTls = std::string(c.tls) == "implicit";
  auto sent = send(s);
  ASSERT_TRUE(sent) << sent.error().message;

  // The whole log is compared, so a second login attempt or another mechanism fails the test as
  // well.
  EXPECT_EQ(readFile(dir / "mail" / "auth.log"), std::string(c.used) + " ok\n");
  const auto files = receivedMail();
  ASSERT_EQ(files.size(), 1u);
  const json::object got = json::parse(readFile(files[0])).as_object();
  EXPECT_EQ(got.at("tls").as_bool(), std::string(c.tls) != "none");
  EXPECT_EQ(got.at("login"), json::value(user));
  EXPECT_EQ(got.at("mail_from"), json::value("form@example.com"));
  EXPECT_EQ(got.at("rcpt_tos"), json::parse(R"(["sales@example.com"])"));
  EXPECT_EQ(got.at("mail_options"),
            json::parse(R"(["BODY=8BITMIME","SMTPUTF8"])"));
  // JSON arrays compare in order, so this also shows that no field was added, dropped or moved on
  // the way.
  EXPECT_EQ(got.at("header_names"),
            json::parse(
                R"(["Mime-Version","From","To","Subject","Content-Type",
                            "Content-Transfer-Encoding"])"));
  EXPECT_EQ(got.at("helo"), json::value("localhost"));
  const json::object& headers = got.at("headers").as_object();
  EXPECT_EQ(headers.at("From"), json::value("Contact form <form@example.com>"));
  EXPECT_EQ(headers.at("Subject"), json::value("Message from example.com"));
  EXPECT_EQ(got.at("charset"), json::value("utf-8"));
  EXPECT_TRUE(got.at("defects").as_array().empty()) << got.at("defects");

  // The body decodes to the text exactly, each line break as CR LF, plus the
  // CR LF that ends the DATA step's last line.
  std::string expected;
  const std::string text = bodyText();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The CR of a CR LF pair is skipped, because its LF adds the full break: "a\r\nb" gives one CR
    // LF between the letters, and so does "a\nb".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    expected += text[i] == '\n' || text[i] == '\r' ? std::string("\r\n")
                                                   : std::string(1, text[i]);
  }
  EXPECT_EQ(std::string(got.at("body").as_string()), expected + "\r\n");
}

// The first case offers LOGIN before PLAIN and still expects PLAIN, so the client's choice does
// not follow the server's order. The names become part of the test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Connections, DeliveryTest,
    ::testing::Values(deliveryCase{"StartTlsPlain", "starttls", "LOGIN,PLAIN",
                                   "localhost", "PLAIN"},
                      deliveryCase{"StartTlsLoginToIpLiteral", "starttls",
                                   "LOGIN", "127.0.0.1", "LOGIN"},
                      deliveryCase{"ImplicitTlsPlain", "implicit", "PLAIN",
                                   "localhost", "PLAIN"},
                      deliveryCase{"PlainTextToLocalhost", "none", "PLAIN",
                                   "localhost", "PLAIN"},
                      deliveryCase{"CramMd5WithoutTls", "none",
                                   "CRAM-MD5,LOGIN,PLAIN", "127.0.0.1",
                                   "CRAM-MD5"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LiveSmtpTest, RefusesAnUnverifiedCertificate) {
  struct Case {
    const char* name;
    const char* tls;
    const char* cert;
    const char* trusted;
    const char* reason;
  };
  const Case cases[] = {
      {"certificate for another name", "starttls", "wrong", "ca.pem",
       ": certificate verify failed (hostname mismatch)"},
      {"unknown authority", "implicit", "good", "other.pem",
       ": certificate verify failed (unable to get local issuer certificate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must come before settings(), which loads the authorities this case is about.
    trust(c.trusted);
    auto server = startServer(c.tls, c.cert, "PLAIN");
    ASSERT_NE(server->port, 0);
    Settings s = settings("localhost", server->port);
    s.ImplicitTls = std::string(c.tls) == "implicit";
    auto sent = send(s);
    ASSERT_FALSE(sent);
    const std::string& text = sent.error().message;
    // Only the start and the end of the message are fixed; the text between them is left open.
    EXPECT_TRUE(text.starts_with(
        "TLS handshake with localhost:" + std::to_string(s.Port) + ": "))
        << text;
    EXPECT_TRUE(text.ends_with(c.reason)) << text;
    // The server logs accepted and refused logins alike, so a missing log shows that the client
    // gave up before it tried to log in.
    EXPECT_FALSE(fs::exists(dir / "mail" / "auth.log"));
    EXPECT_TRUE(receivedMail().empty());
  }
}

TEST_F(LiveSmtpTest, GivesTheConfiguredClientName) {
  // One byte less is offered than the array has, so the last one stays zero and ends the name even
  // if it is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    const char* setting;
    std::string given;
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"web1.example.com", "web1.example.com"},
      {"auto", clientName(host, "127.0.0.1")},
  };
  auto server = startServer("starttls", "good", "PLAIN");
  ASSERT_NE(server->port, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Settings s = settings("localhost", server->port);
    s.ClientName = c.setting;
    // One server and one folder serve all three cases, so each is expected to add exactly one file
    // to those already there.
    const auto before = receivedMail().size();
    auto sent = send(s);
    ASSERT_TRUE(sent) << sent.error().message;
    const auto files = receivedMail();
    ASSERT_EQ(files.size(), before + 1);
    std::string helo;
    for (const auto& f : files) {
      const json::object got = json::parse(readFile(f)).as_object();
      if (got.at("helo") == json::value(c.given)) helo = c.given;
    }
    EXPECT_EQ(helo, c.given);
  }
}

TEST_F(LiveSmtpTest, WrongPasswordFailsWithoutShowingIt) {
  auto server = startServer("starttls", "good", "LOGIN");
  ASSERT_NE(server->port, 0);
  Settings s = settings("localhost", server->port);
  s.Password = "wrong-Pa55";
  auto sent = send(s);
  ASSERT_FALSE(sent);
  // An exact match: the step, the reply code and the enhanced status code, with no room for the
  // password or the server's own wording.
  EXPECT_EQ(sent.error().message, "AUTH LOGIN: 535 5.7.8");
  EXPECT_EQ(readFile(dir / "mail" / "auth.log"), "LOGIN refused\n");
  EXPECT_TRUE(receivedMail().empty());
}

// A socket bound to a loopback port, listening or not; closed at the end.
struct loopbackSocket {
  // The zeroed address asks for port 0, for which the kernel picks a free port that getsockname
  // then reads back. If bind or listen fails, `port` stays 0, and the tests assert on that. A
  // socket that is bound but not listening keeps its port reserved while connections to it are
  // refused.
  explicit loopbackSocket(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0) return;
    if (listening && ::listen(fd, 4) != 0) return;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    port = ntohs(addr.sin_port);
  }
  ~loopbackSocket() { ::close(fd); }
  int fd;
  std::uint16_t port = 0;
};

TEST(NetworkFailureTest, NamesTheStepAndTheServer) {
  loopbackSocket closed(false);
  loopbackSocket silent(true);  // accepts into its backlog, never answers
  ASSERT_NE(closed.port, 0);
  ASSERT_NE(silent.port, 0);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"nobody listening", closed.port,
       "connect to 127.0.0.1:" + std::to_string(closed.port) +
           ": connection refused"},
      {"server never greets", silent.port,
       "greeting: read from 127.0.0.1:" + std::to_string(silent.port) +
           ": timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.Host = "127.0.0.1";
    s.Port = c.port;
    s.Password = "never-shown";
    // Bounds the wait for the greeting that never comes, so the silent server costs the test a
    // fifth of a second.
    s.IoTimeout = std::chrono::milliseconds(200);
    // Both cases fail before a mail begins, so an empty envelope and message are enough.
    auto sent = Send(s, {}, [] { return std::string(); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, c.error);
  }
}

// The authorities are read when loaded, not at each mail: a trust loaded
// once keeps verifying after the file it came from names another CA.
TEST_F(LiveSmtpTest, TheTrustIsReadOnceForEveryMail) {
  auto server = startServer("starttls", "good", "PLAIN");
  ASSERT_NE(server->port, 0);
  const Settings s = settings("localhost", server->port);
  // `s` already holds ca.pem's authorities here, so only settings made from now on see the other
  // CA.
  trust("other.pem");
  for (int i = 0; i < 2; ++i) {
    auto sent = send(s);
    EXPECT_TRUE(sent) << sent.error().message;
  }
  // The counter-check: the variable really did change, since new settings refuse the same server.
  EXPECT_FALSE(send(settings("localhost", server->port)))
      << "a trust loaded now knows only the other CA";
  // Two from the loop and none from the refused send.
  EXPECT_EQ(receivedMail().size(), 2u);
}

// Every descriptor the process may have, in use: the fillers close and the
// limit comes back when this goes.
class descriptorsUsedUp {
 public:
  // The limit is one above the highest number a descriptor may have. With 0, 1, 2 and 5 open it
  // becomes 6, and the fillers then take the gaps 3 and 4 until open fails. Only the soft limit is
  // lowered, so it can be raised again without privileges.
  descriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename()));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
      fillers.push_back(fd);
  }
  ~descriptorsUsedUp() {
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  // A copy would close the same descriptors a second time.
  descriptorsUsedUp(const descriptorsUsedUp&) = delete;
  descriptorsUsedUp& operator=(const descriptorsUsedUp&) = delete;

 private:
  rlimit saved{};
  std::vector<int> fillers;
};

// No descriptor for the event loop or the socket: that one mail fails at
// its connection with a clear reason, and the process goes on.
TEST(NetworkFailureTest, NoDescriptorsFailsTheMailNotTheProcess) {
  loopbackSocket closed(false);
  ASSERT_NE(closed.port, 0);
  Settings s;
  s.Host = "127.0.0.1";
  s.Port = closed.port;
  const std::string where = "connect to 127.0.0.1:" + std::to_string(s.Port);
#ifdef SMTP_TEST_UBSAN
  GTEST_SKIP() << "UBSan needs descriptors of its own for its type checks";
#endif
  // Once on this thread first, so that the authorities are loaded.
  static_cast<void>(Send(s, {}, [] { return std::string(); }));
  // Without a loop, making it is what runs out of descriptors; with one, it is the socket. Both
  // must give the same step and message.
  for (const bool loopMade : {false, true}) {
    SCOPED_TRACE(loopMade ? "the thread's loop made" : "no loop yet");
    // A thread of its own: its event loop is made at its first mail.
    std::thread([&] {
      if (loopMade) {
        auto refused = Send(s, {}, [] { return std::string(); });
        EXPECT_EQ(refused.error().message, where + ": connection refused");
      }
      // Starts as a failure at another step, so the check for Step::Connect can pass only on what
      // Send returned.
      Outcome sent = Outcome(Step::Mail, base::Fail(""));
      {
        // Held around the one Send only, so the descriptors and the limit are back before the
        // checks run.
        descriptorsUsedUp full;
        sent = Send(s, {}, [] { return std::string(); });
      }
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.FailedAt(), Step::Connect);
      EXPECT_EQ(sent.error().message, where + ": too many open files");
    }).join();
  }
}

}  // namespace
}  // namespace smtp
