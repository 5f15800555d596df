/*
 * Checks name canonicalisation, the response header map, the response writer, target splitting and
 * request access, all in memory. Tables cover the pure functions, one row per input, with the
 * input traced on failure. The request tests go through FakeRequest, which builds its Request with
 * SplitTarget and serves as its body source.
 */
#include "platform/http/http.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/fake.h"

namespace http {
namespace {

TEST(CanonicalNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"etag", "Etag"},
      {"-x--y", "-X--Y"},
      {"content type", "content type"},  // not a field name: left alone
      {"k\xc3\xa9y", "k\xc3\xa9y"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalName(c.in), c.want);
  }
}

TEST(HeadersTest, SetReplacesEveryValueWhateverTheCase) {
  Headers h;
  h.Add("content-type", "text/plain");
  h.Add("X-Other", "1");
  h.Add("CONTENT-TYPE", "text/html");
  h.Set("Content-type", "application/json");

  // Set removed both spellings of the content type and appended the new value, which leaves
  // X-Other first.
  ASSERT_EQ(h.Entries().size(), 2u);
  EXPECT_EQ(h.Entries()[0], (Headers::Entry{"X-Other", "1"}));
  EXPECT_EQ(h.Entries()[1],
            (Headers::Entry{"Content-Type", "application/json"}));
  EXPECT_EQ(h.Get("content-TYPE"), "application/json");

  // The view points into the entry that Set is about to erase, so this holds only because Set
  // copies the value beforehand.
  h.Set("x-other", *h.Get("X-Other"));  // a value read from the map itself
  EXPECT_EQ(h.Get("X-Other"), "1");
  h.Del("X-OTHER");
  EXPECT_EQ(h.Get("X-Other"), std::nullopt);
}

TEST(ResponseWriterTest, StatusIsFixedOnceAndLateHeadersAreNotSent) {
  ResponseWriter w;
  EXPECT_EQ(w.Status(), 0);
  w.Header().Set("A", "1");
  w.WriteHeader(418);
  w.WriteHeader(200);
  // The status is fixed by now, so Header() hands out the scratch map and "B" never reaches
  // SentHeader().
  w.Header().Set("B", "2");
  w.Write("ab");
  w.Write("c");

  EXPECT_EQ(w.Status(), 418);
  EXPECT_EQ(w.Body(), "abc");
  EXPECT_EQ(w.SentHeader().Get("A"), "1");
  EXPECT_EQ(w.SentHeader().Get("B"), std::nullopt);

  w.Reset();
  EXPECT_EQ(w.Status(), 0);
  EXPECT_EQ(w.Body(), "");
  EXPECT_TRUE(w.SentHeader().Entries().empty());
  // Reset put the status back to 0, so this Write fixes 200 where the earlier ones kept 418.
  w.Write("x");
  EXPECT_EQ(w.Status(), 200);
}

TEST(SplitTargetTest, Table) {
  // `path` and `query` are compared only for rows with `ok` set; in the others they are
  // placeholders.
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/", true, "/", ""},
      {"/a/b?x=1&y", true, "/a/b", "x=1&y"},
      {"/a?", true, "/a", ""},
      {"/a?b?c", true, "/a", "b?c"},
      {"/api/captcha/%6Eew", true, "/api/captcha/new", ""},
      {"/a%2Fb", true, "/a/b", ""},
      {"/%41?%41", true, "/A", "%41"},  // the query stays raw
      {"http://example.com:80/p?q=1", true, "/p", "q=1"},
      {"http://example.com", true, "", ""},
      {"http://example.com?q", true, "", "q"},
      {"*", false, "", ""},
      {"p/q", false, "", ""},
      {"://x/y", false, "", ""},
      {"/%4", false, "", ""},
      {"/%zz", false, "", ""},
      {"/a%", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Declared before `parts` and kept through the checks, because a decoded path such as "/a/b"
    // from "/a%2Fb" points into it.
    std::string scratch;
    auto parts = SplitTarget(c.target, scratch);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts->Path, c.path);
    EXPECT_EQ(parts->Query, c.query);
  }
}

// Request fields keep their received spelling and duplicates, so "x-a" and "X-A" remain two fields
// and the lookup returns the earlier one, "1".
TEST(RequestTest, HeaderFindsTheFirstFieldWithoutRegardToCase) {
  FakeRequest r("GET", "/", "", {{"x-a", "1"}, {"X-A", "2"}, {"Host", "h"}});
  EXPECT_EQ((*r).Header("X-a"), "1");
  EXPECT_EQ((*r).Header("host"), "h");
  EXPECT_EQ((*r).Header("Accept"), std::nullopt);
}

TEST(RequestTest, BodyBeyondTheLimitIsRefused) {
  // The limit itself is allowed: 1 << 20 = 1048576 bytes pass, and one more byte is refused.
  FakeRequest fits("POST", "/", std::string(MaxBodyBytes, 'x'));
  FakeRequest tooLarge("POST", "/", std::string(MaxBodyBytes + 1, 'x'));
  ASSERT_TRUE((*fits).ReadBody().has_value());
  EXPECT_EQ((*fits).ReadBody()->size(), MaxBodyBytes);
  auto refused = (*tooLarge).ReadBody();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "http: request body too large");

  // A default Request has a null Body, which reads as an empty body and not as a failure.
  Request bodiless;
  ASSERT_TRUE(bodiless.ReadBody().has_value());
  EXPECT_EQ(*bodiless.ReadBody(), "");
}

}  // namespace
}  // namespace http
