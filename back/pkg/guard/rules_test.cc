/*
 * Checks the link count, the domain match and the validation of entries with tables of cases. Each
 * row runs under a trace of its own input or expected error, so that a failure names its row. The
 * match runs against a set made by ParseDomains and not one filled by hand, which tests that both
 * sides agree on letter case and the final dot.
 */
#include "back/pkg/guard/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace guard {
namespace {

TEST(RulesTest, CountLinks) {
  struct Case {
    std::string_view text;
    std::size_t links;
  };
  const Case cases[] = {
      {"", 0},
      {"no links here, only http and www", 0},
      {"see http://a.example", 1},
      {"HTTPS://A.EXAMPLE and hTtP://b", 2},
      {"http://www.a.example is one link", 1},
      {"www.a.example and www.b.example", 2},
      {"https://x https://y https://z", 3},
      {"a www.", 1},
      {"http:/broken and https//broken", 0},
      {"wwww.a.example", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CountLinks(c.text), c.links);
  }
}

TEST(RulesTest, BlockedDomains) {
  const auto set = ParseDomains({"Spam.Example", "bad.test."});
  // Ends the test on failure, since the loop below dereferences the set.
  ASSERT_TRUE(set.has_value()) << set.error().message;
  struct Case {
    std::string_view email;
    bool blocked;
  };
  // ann@example stays free although spam.example is blocked: a block reaches the domains below it,
  // not those above.
  const Case cases[] = {
      {"ann@spam.example", true},      {"ann@SPAM.EXAMPLE", true},
      {"ann@mail.spam.example", true}, {"Ann <ann@spam.example>", true},
      {"ann@spam.example.", true},     {"ann@notspam.example", false},
      {"ann@spam.example.org", false}, {"ann@bad.test", true},
      {"spam.example", false},         {"ann@example", false},
      {"a@b@spam.example", true},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(Blocked(*set, c.email), c.blocked);
  }
}

TEST(RulesTest, DomainEntriesAreChecked) {
  struct Case {
    std::vector<std::string> entries;
    std::string error;  // empty: accepted
  };
  // The name of 254 letters is one byte over the limit.
  const Case cases[] = {
      {{}, ""},
      {{"a.example", "xn--bcher-kva.example"}, ""},
      {{"a.example", "a b.example"}, "not a domain name: a b.example"},
      {{"@spam.example"}, "not a domain name: @spam.example"},
      {{".example"}, "not a domain name: .example"},
      {{"a..example"}, "not a domain name: a..example"},
      {{std::string(254, 'a')}, "not a domain name: " + std::string(254, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto set = ParseDomains(c.entries);
    EXPECT_EQ(set.has_value(), c.error.empty());
    if (!set) {
      EXPECT_EQ(set.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace guard
