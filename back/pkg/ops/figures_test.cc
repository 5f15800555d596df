#include "back/pkg/ops/figures.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/http/fake.h"
#include "platform/metrics/metrics.h"
#include "platform/os/temp_dir.h"

namespace ops {
namespace {

// The value of the series written exactly as `series` in a scrape, 0 when
// it is absent.
double scraped(const std::string& series) {
  const std::string text = metrics::Default().Expose();
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(MailStepTest, TheStepIsTheErrorsLeadingName) {
  struct Case {
    std::string_view error;
    std::string_view step;
  } cases[] = {
      {"connect to mail.example.com:587: connection refused", "connect"},
      {"connect to mail.example.com:587: host has no address", "connect"},
      {"TLS handshake with mail.example.com:465: certificate verify failed "
       "(hostname mismatch)",
       "tls"},
      {"TLS setup for mail.example.com:587: bad host name", "tls"},
      {"STARTTLS: 454 4.7.0 TLS not available", "tls"},
      {"AUTH PLAIN: 535 5.7.8 authentication failed", "auth"},
      {"AUTH LOGIN: refused to send the password without TLS to mx", "auth"},
      {"greeting: 554 no service", "greeting"},
      {"EHLO: read from mx:25: connection closed by the server", "greeting"},
      {"HELO: 502 not implemented", "greeting"},
      {"MAIL FROM: 451 try later", "mail"},
      {"RCPT TO: 550 5.1.1 no such user", "mail"},
      {"DATA: 554 no", "mail"},
      {"end of DATA: 552 too big", "mail"},
      {"sender address \"x\": no @", "mail"},
      {"recipient address \"y\": no @", "mail"},
      {"something new", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(mailStep(c.error), c.step);
  }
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
  std::vector<double> before;
  for (const Case& c : cases) before.push_back(scraped(c.series));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].series);
    cases[i].count();
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      EXPECT_EQ(scraped(cases[j].series), before[j] + (j <= i ? 1 : 0))
          << cases[j].series;
    }
  }
}

TEST(FiguresTest, TimedMailObservesEveryDeliveryAndCountsFailuresByStep) {
  RegisterFigures();
  const std::string count = "contactd_mail_duration_seconds_count";
  const std::string auth = "contactd_mail_failures_total{step=\"auth\"}";
  const std::string mail = "contactd_mail_failures_total{step=\"mail\"}";
  const double deliveries = scraped(count);
  const double authFailures = scraped(auth);
  const double mailFailures = scraped(mail);

  EXPECT_TRUE(TimedMail([] { return base::Result<void>(); }).has_value());
  const auto failed = TimedMail(
      [] { return base::Result<void>(base::Fail("AUTH PLAIN: 535 no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "AUTH PLAIN: 535 no");

  EXPECT_EQ(scraped(count), deliveries + 2);
  EXPECT_EQ(scraped(auth), authFailures + 1);
  EXPECT_EQ(scraped(mail), mailFailures);
}

TEST(FiguresTest, TimedHandlersAreObservedByEndpointAndStatus) {
  http::Handler h =
      Timed("/t", [](http::ResponseWriter& w, const http::Request& r) {
        w.WriteHeader(r.Method == "POST" ? 200 : 405);
      });
  const std::string ok =
      "contactd_request_duration_seconds_count{endpoint=\"/t\",status=\"200\"}";
  const std::string refused =
      "contactd_request_duration_seconds_count{endpoint=\"/t\",status=\"405\"}";
  for (const char* method : {"POST", "POST", "GET"}) {
    http::FakeRequest request(method, "/t");
    http::ResponseWriter w;
    h(w, *request);
  }
  EXPECT_EQ(scraped(ok), 2);
  EXPECT_EQ(scraped(refused), 1);
}

TEST(FiguresTest, SpoolDepthCountsKeptAndGivenUpForms) {
  os::TempDir spool("spool");
  const std::string dir = spool.Path();
  std::filesystem::create_directory(dir + "/failed");
  for (const char* name : {"a.mail", "b.mail", ".c.tmp", "notes.txt"})
    std::ofstream(dir + "/" + name) << "x";
  std::ofstream(dir + "/failed/d.mail") << "x";
  WatchSpool(dir);
  EXPECT_EQ(scraped("contactd_spool_depth"), 2);
  EXPECT_EQ(scraped("contactd_spool_failed"), 1);
  std::filesystem::remove(dir + "/a.mail");
  EXPECT_EQ(scraped("contactd_spool_depth"), 1);
}

}  // namespace
}  // namespace ops
