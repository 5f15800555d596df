// The service's own figures for the operator: what the endpoints did and how
// long mail deliveries and requests took, kept in metrics::Default().
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "back/pkg/guard/defences.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/smtp/smtp.h"

namespace ops {

// Outcomes of POST /api/captcha/new that the operator watches.
enum class Challenge { Issued, Refused, WriteFailed };
// Outcomes of POST /api/contact/send.
enum class Contact { Sent, Spooled, WrongChallenge, BadForm, MailFailed };

// Adds one to the figure of `outcome`. One relaxed atomic addition;
// thread-safe.
void Count(Challenge outcome);
void Count(Contact outcome);
// Adds one to contactd_contact_refused_total{reason=guard::Label(reason)}.
void Count(guard::Refusal reason);

// Runs one mail delivery `send`, observes its duration and, on failure,
// counts it under the label of the step it failed at (see StepLabel).
// Returns what `send` returned, without its step. Thread-safe.
base::Result<void> TimedMail(const std::function<smtp::Outcome()>& send);

// The label of a failed delivery's step in contactd_mail_failures_total:
// "connect", "tls", "greeting", "auth" or "mail". ("other" is registered as
// well, for scrapes that knew it, and no step counts there.)
std::string_view StepLabel(smtp::Step step);

// `handler` with the duration of each request observed by `endpoint` (a
// label such as "/api/captcha/new") and the status it answered.
http::Handler Timed(std::string endpoint, http::Handler handler);

// Registers the depth of the mail spool, read at each scrape through the
// spool's own counts: `waiting` gives the kept forms waiting for delivery,
// `givenUp` those given up. Call once, when the spool is on; the functions
// must stay callable for the rest of the process.
void WatchSpool(std::function<double()> waiting,
                std::function<double()> givenUp);

// Registers every figure of this file, so that a scrape shows each at zero
// before anything happened. Called by Start; idempotent.
void RegisterFigures();

}  // namespace ops
