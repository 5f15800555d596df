/*
 * Calls the handler directly with a fake request and a response writer held in memory, and
 * compares status, content type and body. The stopping flag is shared by the whole process, so
 * both handler tests clear it before they ask, and the one that sets it clears it again at its
 * end. Only the last test goes through Start, with an address it expects to be refused.
 */
#include "back/pkg/ops/ops.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/http/fake.h"

namespace ops {
namespace {

struct Answer {
  int status;
  std::string contentType;
  std::string body;
};

// A Content-Type that was not sent becomes an empty string, so the comparison fails and shows it.
Answer ask(const std::string& method, const std::string& target) {
  http::FakeRequest request(method, target);
  http::ResponseWriter w;
  handle(w, *request);
  return {w.Status(),
          std::string(w.SentHeader().Get("Content-Type").value_or("")),
          std::string(w.Body())};
}

TEST(OpsTest, HealthIsOkUntilTheStopBegins) {
  resetStopping();
  Answer a = ask("GET", "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
  SetStopping();
  a = ask("GET", "/healthz");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "stopping\n");
  resetStopping();
}

TEST(OpsTest, RoutesAndMethods) {
  resetStopping();
  // The query takes no part in the match, so /metrics?x=1 is answered as /metrics; a trailing
  // slash makes another path, hence 404.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* contentType;
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics?x=1", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/healthz", 200, "text/plain; charset=utf-8"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8"},
      {"DELETE", "/healthz", 405, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"GET", "/api/captcha/new", 404, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Answer a = ask(c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, c.contentType);
  }
}

TEST(OpsTest, StartFailsWhenTheAddressCannotBeListenedAt) {
  // Port 1 of an address this machine does not have: bind fails at once.
  const auto started = Start("192.0.2.1:1");
  // Has to be an ASSERT: the next line reads error(), which needs a failed result.
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("listen tcp 192.0.2.1:1"),
            std::string::npos)
      << started.error().message;
}

}  // namespace
}  // namespace ops
