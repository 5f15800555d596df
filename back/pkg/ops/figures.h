// The service's own figures for the operator: what the endpoints did and how
// long mail deliveries and requests took, kept in metrics::Default().
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "back/pkg/guard/defences.h"
#include "platform/base/result.h"
#include "platform/http/http.h"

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
// counts it under the step its error names (see mailStep). Returns what
// `send` returned. Thread-safe.
base::Result<void> TimedMail(const std::function<base::Result<void>()>& send);

// The step of a mail delivery that an error text of smtp::Send names, as a
// label: "connect", "tls" (handshake, STARTTLS), "auth", "greeting"
// (greeting, EHLO, HELO), "mail" (the envelope addresses, MAIL FROM, RCPT TO,
// DATA), else "other".
std::string_view mailStep(std::string_view error);

// `handler` with the duration of each request observed by `endpoint` (a
// label such as "/api/captcha/new") and the status it answered.
http::Handler Timed(std::string endpoint, http::Handler handler);

// Registers the depth of the mail spool in `dir`, read at each scrape: the
// kept forms waiting for delivery ("<name>.mail") and those given up (in
// "failed/"). Call once, when the spool is on.
void WatchSpool(const std::string& dir);

// Registers every figure of this file, so that a scrape shows each at zero
// before anything happened. Called by Start; idempotent.
void RegisterFigures();

}  // namespace ops
