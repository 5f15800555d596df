/*
 * Checks path cleaning and the router's choice between a route's handler, a 301 and a 404. The
 * router tests build a request from a method and target, pass it to Router::Serve and read status,
 * headers and body back from the writer; no server or socket takes part. Options is queried
 * separately, because Serve calls a handler directly whatever its route's options say.
 */
#include "platform/http/router.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/fake.h"

namespace http {
namespace {

// A trailing slash survives only if the input itself ends in one: "/a/b/../" cleans to "/a" and
// gets its slash back, while "/a/." ends in a dot and stays "/a". "//" is already "/" once
// cleaned, so no second slash is added.
TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"//a//b", "/a/b"},
      {"//", "/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/.../a", "/.../a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.Handle("/api/contact/send",
                  [this](ResponseWriter& w, const Request& r) {
                    reached = "send " + std::string(r.Method);
                    // The router itself answers only 301 or 404, so 202 shows that a handler ran.
                    w.WriteHeader(202);
                  },
                  {.BodyMethods = {"POST"}, .Blocking = true});
    // Registered without options, so this route has the defaults: no body read, not blocking.
    router.Handle("/api/captcha/new",
                  [this](ResponseWriter& w, const Request& r) {
                    reached = "new " + std::string(r.Method);
                    w.WriteHeader(202);
                  });
  }

  Router router;
  std::string reached;
};

// A redirect does not check that its target is routed: "/api/x/../captcha/new/" goes to
// "/api/captcha/new/", which is itself a 404. Matching uses the decoded path, so "%6eew" reaches
// "new", and Location is encoded afresh: a decoded '?' becomes %3F again and cannot start a query.
TEST_F(RouterTest, Answers) {
  const char* notFoundBody = "404 page not found\n";
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* reached;  // the route's handler, "" for the router's own answer
    const char* location;  // nullptr: no Location
    const char* body;
  } cases[] = {
      {"POST", "/api/captcha/new", 202, "new POST", nullptr, ""},
      {"GET", "/api/captcha/new?x=1", 202, "new GET", nullptr, ""},
      {"post", "/api/contact/send", 202, "send post", nullptr, ""},
      {"OPTIONS", "/api/captcha/%6eew", 202, "new OPTIONS", nullptr, ""},
      {"POST", "http://h/api/captcha/new", 202, "new POST", nullptr, ""},
      {"POST", "/api/captcha/new/", 404, "", nullptr, notFoundBody},
      {"POST", "/API/captcha/new", 404, "", nullptr, notFoundBody},
      {"GET", "/", 404, "", nullptr, notFoundBody},
      {"POST", "/api//captcha/new", 301, "", "/api/captcha/new", ""},
      {"POST", "//api/captcha/new?a=1&b", 301, "", "/api/captcha/new?a=1&b",
       ""},
      {"POST", "/api/./captcha/new", 301, "", "/api/captcha/new", ""},
      {"POST", "/api/x/../captcha/new/", 301, "", "/api/captcha/new/", ""},
      {"GET", "//evil.example/x", 301, "", "/evil.example/x",
       "<a href=\"/evil.example/x\">Moved Permanently</a>.\n\n"},
      {"GET", "/a%20%3F%22<b>/.", 301, "", "/a%20%3F%22%3Cb%3E",
       "<a href=\"/a%20%3F%22%3Cb%3E\">Moved Permanently</a>.\n\n"},
      {"HEAD", "http://h", 301, "", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // The rows share one fixture; without this, a row the router answers itself would still see
    // the handler of an earlier row.
    reached.clear();
    FakeRequest r(c.method, c.target);
    ResponseWriter w;
    router.Serve(w, *r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(w.SentHeader().Get("Location"),
              c.location ? std::optional<std::string_view>(c.location)
                         : std::nullopt);
    EXPECT_EQ(w.Body(), c.body);
  }
}

// The server asks before reading a body; only the routed path itself has
// the route's options, matched as exactly as the route is.
TEST_F(RouterTest, OptionsBelongToTheExactPath) {
  struct Case {
    const char* path;
    const char* method;
    // Depends on the method, compared with case, so "post" reads no body; blocking holds for the
    // route whatever the method.
    bool readsBody;
    bool blocking;
  } cases[] = {
      {"/api/contact/send", "POST", true, true},
      {"/api/contact/send", "post", false, true},
      {"/api/contact/send", "GET", false, true},
      {"/api/contact/send/", "POST", false, false},
      {"//api/contact/send", "POST", false, false},
      {"/api/captcha/new", "POST", false, false},
      {"/elsewhere", "POST", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const RouteOptions& options = router.Options(c.path);
    EXPECT_EQ(options.ReadsBody(c.method), c.readsBody);
    EXPECT_EQ(options.Blocking, c.blocking);
  }
}

TEST_F(RouterTest, NotFoundHeaders) {
  FakeRequest r("GET", "/nothing");
  ResponseWriter w;
  router.Serve(w, *r);
  // Compares the whole list, so an additional header fails the test too.
  EXPECT_EQ(w.SentHeader().Entries(),
            (std::vector<Headers::Entry>{
                {"Content-Type", "text/plain; charset=utf-8"},
                {"X-Content-Type-Options", "nosniff"}}));
}

TEST_F(RouterTest, RedirectTypesOnlyGetAndHead) {
  struct Case {
    const char* method;
    bool typed;
  } cases[] = {{"GET", true}, {"HEAD", true}, {"POST", false}, {"get", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The doubled slash makes every row a 301, leaving the method as the only difference; "get" is
    // not "GET" and so gets no type.
    FakeRequest r(c.method, "/a//b");
    ResponseWriter w;
    router.Serve(w, *r);
    EXPECT_EQ(w.SentHeader().Get("Content-Type").has_value(), c.typed);
  }
}

}  // namespace
}  // namespace http
