/*
 * Compares status, body text and headers of both Reply forms with exact expectations, using a
 * fresh ResponseWriter for each case. The bodies are compared as text, so a change in key order or
 * spacing fails here too.
 */
#include "back/pkg/api/answer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace api {
namespace {

TEST(ReplyTest, Table) {
  struct Case {
    const char* name;
    Answer answer;
    int code;
    std::string body;
  } cases[] = {
      {"new challenge",
       {true, "AbCdEfGhIjKlMnOpQr12"},
       200,
       R"({"success":true,"id":"AbCdEfGhIjKlMnOpQr12"})"},
      {"success without id", {true, ""}, 200, R"({"success":true})"},
      {"failure", {false, ""}, 405, R"({"success":false})"},
      {"failure, other code", {false, ""}, 500, R"({"success":false})"},
      {"id needing escapes",
       {false, "a\"b\\c\n"},
       400,
       R"({"success":false,"id":"a\"b\\c\n"})"},
  };
  // The failure cases differ only in their code, which shows that the body does not depend on it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseWriter w;
    Reply(w, c.code, c.answer);
    EXPECT_EQ(w.Status(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Entries(),
              (std::vector<http::Headers::Entry>{
                  {"Content-Type", "application/json"}}));
  }
}

// The id stays the same in all cases, so the bodies differ by the work alone. The last case has a
// salt but 0 bits, and the bits decide: no "work" is written.
TEST(ReplyTest, WorkFollowsTheId) {
  struct Case {
    const char* name;
    Work work;
    std::string body;
  } cases[] = {
      {"a work",
       {"e7458fad1773f568717c870f7bbec7d6", 18},
       R"({"success":true,"id":"AbCdEfGhIjKlMnOpQr12","work":{"salt":"e7458fad1773f568717c870f7bbec7d6","bits":18}})"},
      {"a work without picture",
       {"e7458fad1773f568717c870f7bbec7d6", 18, false},
       R"({"success":true,"id":"AbCdEfGhIjKlMnOpQr12","work":{"salt":"e7458fad1773f568717c870f7bbec7d6","bits":18,"picture":false}})"},
      {"no bits: no work",
       {"e7458fad", 0},
       R"({"success":true,"id":"AbCdEfGhIjKlMnOpQr12"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseWriter w;
    Reply(w, 200, {true, "AbCdEfGhIjKlMnOpQr12"}, c.work);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST(ReplyTest, ReplacesAnEarlierContentType) {
  http::ResponseWriter w;
  w.Header().Add("Content-Type", "text/plain");
  w.Header().Add("content-type", "text/html; charset=utf-8");
  w.Header().Set("X-Kept", "1");
  Reply(w, 418, {false, ""});
  // Two earlier types become one entry. It stands after X-Kept although they were added before it,
  // and the name Reply sets as "content-type" is expected as "Content-Type".
  EXPECT_EQ(w.SentHeader().Entries(),
            (std::vector<http::Headers::Entry>{
                {"X-Kept", "1"}, {"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace api
