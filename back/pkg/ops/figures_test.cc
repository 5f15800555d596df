/*
 * Tests the figures through the text of a scrape, as the operator's monitoring would read them.
 * The registry is shared by the whole process, so tests of common series note the values before an
 * action and compare the difference, which keeps them independent of the order they run in. The
 * request test can compare absolute counts because its endpoint label is used nowhere else here.
 * The cases also check that series which should stay still do not move.
 */
#include "back/pkg/ops/figures.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/fake.h"
#include "platform/metrics/metrics.h"

namespace ops {
namespace {

// The value of the series written exactly as `series` in a scrape, 0 when
// it is absent.
double scraped(const std::string& series) {
  const std::string text = metrics::Default().Expose();
  // The newline and the blank tie the match to a whole series name at the start of a line, so a
  // longer name or a help line that contains it does not match.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  // Skips the newline, the series and the blank, hence the 2; stod then stops at the end of the
  // number.
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(FiguresTest, EachOutcomeMovesItsOwnCounterByOne) {
  RegisterFigures();
  struct Case {
    std::function<void()> count;
    std::string series;
  } cases[] = {
      {[] { Count(Challenge::Issued); }, "contactd_challenges_issued_total"},
      {[] { Count(Challenge::Refused); }, "contactd_challenges_refused_total"},
      {[] { Count(Challenge::WriteFailed); },
       "contactd_picture_write_failures_total"},
      {[] { Count(Contact::Sent); },
       "contactd_contact_answers_total{outcome=\"sent\"}"},
      {[] { Count(Contact::Spooled); },
       "contactd_contact_answers_total{outcome=\"spooled\"}"},
      {[] { Count(Contact::WrongChallenge); },
       "contactd_contact_answers_total{outcome=\"wrong_challenge\"}"},
      {[] { Count(Contact::BadForm); },
       "contactd_contact_answers_total{outcome=\"bad_form\"}"},
      {[] { Count(Contact::MailFailed); },
       "contactd_contact_answers_total{outcome=\"mail_failed\"}"},
      {[] { Count(guard::Refusal::Early); },
       "contactd_contact_refused_total{reason=\"early\"}"},
      {[] { Count(guard::Refusal::Honeypot); },
       "contactd_contact_refused_total{reason=\"honeypot\"}"},
      {[] { Count(guard::Refusal::Work); },
       "contactd_contact_refused_total{reason=\"work\"}"},
  };
  // All values are read before the first count, so each later check is against one common start.
  std::vector<double> before;
  for (const Case& c : cases) before.push_back(scraped(c.series));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].series);
    cases[i].count();
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      // After step i, the series 0 to i have moved by one and the later ones not yet: at i = 2 the
      // first three stand one higher. A count that hits a wrong or a second series fails here.
      EXPECT_EQ(scraped(cases[j].series), before[j] + (j <= i ? 1 : 0))
          << cases[j].series;
    }
  }
}

// The step comes from the delivery as a value: the error's wording does not
// move a failure to another label.
TEST(FiguresTest, TimedMailObservesEveryDeliveryAndCountsFailuresByStep) {
  RegisterFigures();
  const std::string count = "contactd_mail_duration_seconds_count";
  const struct Case {
    smtp::Step step;
    std::string label;
  } cases[] = {
      {smtp::Step::Connect, "connect"},   {smtp::Step::Tls, "tls"},
      {smtp::Step::Greeting, "greeting"}, {smtp::Step::Auth, "auth"},
      {smtp::Step::Mail, "mail"},
  };
  const auto series = [](const std::string& label) {
    return "contactd_mail_failures_total{step=\"" + label + "\"}";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Read anew for each step, since the earlier rounds have already moved the counters.
    std::vector<double> before;
    for (const Case& other : cases)
      before.push_back(scraped(series(other.label)));
    const double deliveries = scraped(count);
    const double others = scraped(series("other"));
    // A success is timed but counts under no step; the checks below would show it if it did.
    EXPECT_TRUE(TimedMail([] { return smtp::Outcome(); }).has_value());
    const auto failed = TimedMail([&] {
      // The message names AUTH for each step, so a label taken from the wording would be wrong in
      // all rows but one.
      return smtp::Outcome(c.step,
                           base::Fail("AUTH PLAIN: worded like another"));
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "AUTH PLAIN: worded like another");
    // One success and one failure make the two observations.
    EXPECT_EQ(scraped(count), deliveries + 2);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(scraped(series(cases[i].label)),
                before[i] + (cases[i].label == c.label ? 1 : 0))
          << cases[i].label;
    }
    EXPECT_EQ(scraped(series("other")), others);
  }
}

TEST(FiguresTest, TimedHandlersAreObservedByEndpointAndStatus) {
  http::Handler h =
      Timed("/t", [](http::ResponseWriter& w, const http::Request& r) {
        // The method picks the status, so one handler yields two series of the same endpoint.
        w.WriteHeader(r.Method == "POST" ? 200 : 405);
      });
  const std::string ok =
      "contactd_request_duration_seconds_count{endpoint=\"/t\",status=\"200\"}";
  const std::string refused =
      "contactd_request_duration_seconds_count{endpoint=\"/t\",status=\"405\"}";
  // Two POSTs and one GET give different counts, 2 and 1, so swapped statuses would be noticed.
  for (const char* method : {"POST", "POST", "GET"}) {
    http::FakeRequest request(method, "/t");
    http::ResponseWriter w;
    h(w, *request);
  }
  EXPECT_EQ(scraped(ok), 2);
  EXPECT_EQ(scraped(refused), 1);
}

TEST(FiguresTest, SpoolDepthIsReadAtEachScrape) {
  double waiting = 2;
  WatchSpool([&] { return waiting; }, [] { return 1.0; });
  EXPECT_EQ(scraped("contactd_spool_depth"), 2);
  EXPECT_EQ(scraped("contactd_spool_failed"), 1);
  // Nothing is registered again: the next scrape has to call the function to see the new value.
  waiting = 1;
  EXPECT_EQ(scraped("contactd_spool_depth"), 1);
}

}  // namespace
}  // namespace ops
