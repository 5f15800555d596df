#include "platform/webhook/webhook.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/testing.h"
#include "platform/os/temp_dir.h"

namespace webhook {
namespace {

namespace fs = std::filesystem;

TEST(ParseUrlTest, ReadsWhatIsAllowedAndRefusesTheRest) {
  struct {
    const char* text;
    const char* host;  // nullptr: refused with `error`
    int port;
    const char* path;
    const char* error;
  } cases[] = {
      {"https://hooks.example.com/in/abc?x=1", "hooks.example.com", 443,
       "/in/abc?x=1", ""},
      {"HTTPS://Example.com", "Example.com", 443, "/", ""},
      {"https://127.0.0.1:8443/h", "127.0.0.1", 8443, "/h", ""},
      {"https://[::1]:9/", "::1", 9, "/", ""},
      {"http://example.com/", nullptr, 0, "", "URL should start with https://"},
      {"https:/example.com/", nullptr, 0, "", "URL should start with https://"},
      {"https:///path", nullptr, 0, "", "missing host in URL"},
      {"https://user:token@example.com/", nullptr, 0, "",
       "URL should not hold a user name"},
      {"https://example.com:0/", nullptr, 0, "", "bad port in URL"},
      {"https://example.com:65536/", nullptr, 0, "", "bad port in URL"},
      {"https://example.com:/", nullptr, 0, "", "bad port in URL"},
      {"https://exa_mple.com/", nullptr, 0, "", "bad host name in URL"},
      {"https://.example.com/", nullptr, 0, "", "bad host name in URL"},
      {"https://[example.com]/", nullptr, 0, "", "bad IPv6 address in URL"},
      {"https://::1/", nullptr, 0, "", "bad host in URL"},
      {"https://example.com/a b", nullptr, 0, "", "bad path in URL"},
      {"https://example.com/a#frag", nullptr, 0, "", "bad path in URL"},
      {"https://example.com/a\r\nX: y", nullptr, 0, "", "bad path in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    if (!c.host) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->Host, c.host);
    EXPECT_EQ(url->Port, c.port);
    EXPECT_EQ(url->Path, c.path);
  }
}

// The expected values come from Python's hmac.new(secret, msg, "sha256").
TEST(SignatureTest, MatchesAKnownAnswer) {
  EXPECT_EQ(Signature("0123456789abcdef-secret", "1766300000",
                      R"({"id":"abc","name":"Ann"})"),
            "sha256="
            "381db29d21930ac0c69293e4fd36fe147fb73d43644a319494aaa27fbcd667e0");
  EXPECT_EQ(Signature("0123456789abcdef-secret", "1766300000", ""),
            "sha256="
            "5160389289ce83b1d75ef82d378bd1e2f837b05f24c7850067cb0a395ee57df3");
}

TEST(SignedHeadersTest, CarryTheIdTheTimeAndTheirSignature) {
  const std::vector<Header> expected{
      {"Content-Type", "application/json"},
      {"X-Contact-Id", "abc"},
      {"X-Contact-Timestamp", "1766300000"},
      {"X-Contact-Signature",
       "sha256="
       "381db29d21930ac0c69293e4fd36fe147fb73d43644a319494aaa27fbcd667e0"}};
  EXPECT_EQ(SignedHeaders("abc", 1766300000, "0123456789abcdef-secret",
                          R"({"id":"abc","name":"Ann"})"),
            expected);
}

TEST(ParseStatusTest, ReadsTheStatusLine) {
  struct {
    const char* head;
    int status;  // 0: refused
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 204\r\n\r\n", 204},
      {"HTTP/1.1 500 Internal Server Error\r\nA: b\r\n\r\n", 500},
      {"HTTP/2 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 20 OK\r\n\r\n", 0},
      {"HTTP/1.1 2000 OK\r\n\r\n", 0},
      {"HTTP/1.1 0x1 OK\r\n\r\n", 0},
      {"SMTP 220 hello\r\n\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto status = ParseStatus(c.head);
    if (c.status == 0) {
      EXPECT_FALSE(status);
    } else {
      ASSERT_TRUE(status) << status.error().message;
      EXPECT_EQ(*status, c.status);
    }
  }
}

using net::testing::makeCertificates;
using net::testing::readFile;

// The receiver: answers each POST with the next of `statuses` (the last one
// ever after), writing each request as a JSON line to dir/requests.
class receiver : public net::testing::readyChild {
 public:
  receiver(const fs::path& dir, const std::string& cert,
           const std::vector<std::string>& statuses)
      : readyChild(dir / "receiver.log", arguments(dir, cert, statuses)) {}

 private:
  static std::vector<std::string> arguments(
      const fs::path& dir, const std::string& cert,
      const std::vector<std::string>& statuses) {
    std::vector<std::string> args{"/usr/bin/python3", WEBHOOK_TEST_SERVER,
                                  (dir / (cert + ".pem")).string(),
                                  (dir / (cert + ".key")).string(),
                                  (dir / "requests").string()};
    args.insert(args.end(), statuses.begin(), statuses.end());
    return args;
  }
};

class LivePostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeCertificates(dir)) << readFile(dir / "openssl.log");
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    auto trust = net::LoadTrust();
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(trust) << trust.error().message;
    settings.Authorities = *trust;
  }

  os::TempDir temp{"webhook_test"};
  const fs::path dir{temp.Path()};
  Settings settings;
};

TEST_F(LivePostTest, SucceedsOnlyFor2xxAndSendsTheHeadersAndBody) {
  receiver server(dir, "good", {"500", "200"});
  ASSERT_NE(server.port, 0);
  const Url url{"127.0.0.1", server.port, "/in?k=1"};
  const std::vector<Header> headers{{"Content-Type", "application/json"},
                                    {"X-Contact-Id", "abc"}};
  auto first = Post(url, headers, R"({"a":1})", settings);
  ASSERT_FALSE(first);
  EXPECT_EQ(
      first.error().message,
      "POST to 127.0.0.1:" + std::to_string(server.port) + ": status 500");
  auto second = Post(url, headers, R"({"a":1})", settings);
  ASSERT_TRUE(second) << second.error().message;
  const std::string requests = readFile(dir / "requests");
  EXPECT_NE(requests.find(R"("path": "/in?k=1")"), std::string::npos);
  EXPECT_NE(requests.find(R"("X-Contact-Id": "abc")"), std::string::npos);
  EXPECT_NE(requests.find(R"("Content-Type": "application/json")"),
            std::string::npos);
  EXPECT_NE(requests.find(R"("body": "{\"a\":1}")"), std::string::npos);
}

TEST_F(LivePostTest, RefusesACertificateForAnotherHost) {
  receiver server(dir, "wrong", {"200"});
  ASSERT_NE(server.port, 0);
  auto posted = Post({"127.0.0.1", server.port, "/"}, {}, "{}", settings);
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message.find("TLS handshake with 127.0.0.1"),
            std::string::npos)
      << posted.error().message;
  EXPECT_FALSE(fs::exists(dir / "requests"));
}

TEST_F(LivePostTest, RefusesAReplyHeadBeyondItsBound) {
  receiver server(dir, "good", {"0"});
  ASSERT_NE(server.port, 0);
  auto posted = Post({"127.0.0.1", server.port, "/"}, {}, "{}", settings);
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().message,
            "POST to 127.0.0.1:" + std::to_string(server.port) +
                ": reply head longer than 16 KiB");
}

TEST_F(LivePostTest, FailsWithinTheDeadlineWhenNothingListens) {
  auto posted = Post({"127.0.0.1", 1, "/"}, {}, "{}", settings);
  ASSERT_FALSE(posted);
  EXPECT_NE(posted.error().message.find("connect to 127.0.0.1:1"),
            std::string::npos)
      << posted.error().message;
}

}  // namespace
}  // namespace webhook
