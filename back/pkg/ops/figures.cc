/*
 * Counts and times what the endpoints and mail deliveries do, in series of the process-wide
 * metrics registry. The figures with a fixed set of outcomes are looked up once and kept by all();
 * those labelled by step or refusal reason are looked up by name at each count. Timed and
 * TimedMail wrap a call, measure it and record it once it has returned. RegisterFigures creates
 * counters ahead of use through the same helpers that count, so that both use the same names and
 * labels.
 */
#include "back/pkg/ops/figures.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/metrics/metrics.h"

namespace ops {
namespace {

// Holds references and pointers to metrics it does not own: the registry must keep them in place
// as long as anything counts.
struct figures {
  metrics::Counter& issued;
  metrics::Counter& refused;
  metrics::Counter& writeFailed;
  // Indexed by the value of Contact, from Sent at 0 to MailFailed at 4. The enum and the
  // initialiser in all() must keep the same order, or outcomes land on each other's counters.
  std::array<metrics::Counter*, 5> contact;
  metrics::Histogram& mailDuration;
};

metrics::Counter& contactCounter(std::string_view outcome) {
  return metrics::Default().GetCounter(
      "contactd_contact_answers_total",
      "Answers of POST /api/contact/send by outcome.",
      {{"outcome", std::string(outcome)}});
}

// Made on first use, so that every figure exists from the first scrape.
figures& all() {
  // Never deleted, so threads that still count while the process ends find it intact. The language
  // runs the initialiser once, even when several threads arrive together.
  static figures* f = [] {
    metrics::Registry& r = metrics::Default();
    return new figures{
        r.GetCounter("contactd_challenges_issued_total",
                     "Challenges issued by POST /api/captcha/new."),
        r.GetCounter("contactd_challenges_refused_total",
                     "New challenges refused by captcha_max_pending."),
        r.GetCounter("contactd_picture_write_failures_total",
                     "Challenge pictures that could not be written."),
        {&contactCounter("sent"), &contactCounter("spooled"),
         &contactCounter("wrong_challenge"), &contactCounter("bad_form"),
         &contactCounter("mail_failed")},
        r.GetHistogram("contactd_mail_duration_seconds",
                       "Duration of mail deliveries, failed ones included.", {},
                       metrics::DurationBuckets()),
    };
  }();
  return *f;
}

// Should hold each label StepLabel can return: one left out would appear in a scrape only after
// its first failure.
constexpr std::string_view steps[] = {"connect",  "tls",  "auth",
                                      "greeting", "mail", "other"};

metrics::Counter& stepCounter(std::string_view step) {
  return metrics::Default().GetCounter("contactd_mail_failures_total",
                                       "Failed mail deliveries by step.",
                                       {{"step", std::string(step)}});
}

// Request durations of one endpoint, one histogram per status, made on the
// first answer with that status; later answers find it without a lock.
class endpointTimes {
 public:
  explicit endpointTimes(std::string path) : endpoint(std::move(path)) {}

  metrics::Histogram& of(int status) {
    // The result is an index into byStatus. A status outside 100 to 999 goes to slot 0; a negative
    // one would otherwise become a huge index.
    const auto at =
        static_cast<std::size_t>(status < 100 || status > 999 ? 0 : status);
    // Pairs with the release store below: a thread that sees the pointer also sees the finished
    // histogram behind it.
    if (metrics::Histogram* h = byStatus[at].load(std::memory_order_acquire))
      return *h;
    // Two threads may both get here on a status's first answer. They ask for the same name and
    // labels, so this relies on the registry giving both the same histogram.
    metrics::Histogram& h = metrics::Default().GetHistogram(
        "contactd_request_duration_seconds",
        "Duration of requests by endpoint and status.",
        {{"endpoint", endpoint}, {"status", std::to_string(status)}},
        metrics::DurationBuckets());
    byStatus[at].store(&h, std::memory_order_release);
    return h;
  }

 private:
  const std::string endpoint;
  std::array<std::atomic<metrics::Histogram*>, 1000> byStatus{};
};

}  // namespace

void Count(Challenge outcome) {
  figures& f = all();
  switch (outcome) {
    case Challenge::Issued:
      f.issued.Add();
      return;
    case Challenge::Refused:
      f.refused.Add();
      return;
    case Challenge::WriteFailed:
      f.writeFailed.Add();
      return;
  }
}

void Count(Contact outcome) {
  all().contact[static_cast<std::size_t>(outcome)]->Add();
}

namespace {

// The reasons shown at zero from the start. A reason missing here is still counted, but its series
// appears only with the first refusal.
constexpr guard::Refusal refusals[] = {
    guard::Refusal::Early, guard::Refusal::Honeypot, guard::Refusal::Work,
    guard::Refusal::Content};

metrics::Counter& refusedCounter(std::string_view reason) {
  return metrics::Default().GetCounter(
      "contactd_contact_refused_total",
      "Contact forms the spam defences kept from the mail, by reason.",
      {{"reason", std::string(reason)}});
}

}  // namespace

void Count(guard::Refusal reason) {
  refusedCounter(guard::Label(reason)).Add();
}

// The switch has no default, so a compiler that warns of unhandled enumerators can point out a new
// step. The return after it takes any value not named above.
std::string_view StepLabel(smtp::Step step) {
  switch (step) {
    case smtp::Step::Connect:
      return "connect";
    case smtp::Step::Tls:
      return "tls";
    case smtp::Step::Greeting:
      return "greeting";
    case smtp::Step::Auth:
      return "auth";
    case smtp::Step::Mail:
      return "mail";
  }
  return "other";
}

base::Result<void> TimedMail(const std::function<smtp::Outcome()>& send) {
  const auto start = std::chrono::steady_clock::now();
  const smtp::Outcome sent = send();
  // Observed before the outcome is looked at, so that failed deliveries are timed too.
  all().mailDuration.ObserveDuration(std::chrono::steady_clock::now() - start);
  if (!sent) stepCounter(StepLabel(sent.FailedAt())).Add();
  return sent.Plain();
}

http::Handler Timed(std::string endpoint, http::Handler handler) {
  // Shared because endpointTimes holds atomics and cannot be copied: copies of the returned
  // handler all record into this one table.
  auto times = std::make_shared<endpointTimes>(std::move(endpoint));
  return [times, handler = std::move(handler)](http::ResponseWriter& w,
                                               const http::Request& r) {
    const auto start = std::chrono::steady_clock::now();
    handler(w, r);
    // The status is read after the handler has run, since the handler sets it. A handler that
    // throws leaves no observation.
    times->of(w.Status())
        .ObserveDuration(std::chrono::steady_clock::now() - start);
  };
}

void WatchSpool(std::function<double()> waiting,
                std::function<double()> givenUp) {
  metrics::Registry& r = metrics::Default();
  r.GaugeFunction("contactd_spool_depth",
                  "Kept contact forms waiting for their delivery.", {},
                  std::move(waiting));
  r.GaugeFunction("contactd_spool_failed",
                  "Kept contact forms given up, in the spool's failed/.", {},
                  std::move(givenUp));
}

void RegisterFigures() {
  all();
  // The lookups here and below are made only to create the series; the returned counters are
  // dropped.
  for (const std::string_view step : steps) stepCounter(step);
  for (const guard::Refusal reason : refusals) {
    refusedCounter(guard::Label(reason));
  }
}

}  // namespace ops
