#include "back/pkg/contact/contact.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/defences.h"
#include "back/pkg/contact/mail.h"
#include "back/pkg/contact/spool.h"
#include "back/pkg/guard/defences.h"
#include "back/pkg/ops/figures.h"
#include "captchaengine/captcha.h"
#include "platform/base/diag.h"
#include "platform/base/quote.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "platform/os/report_limit.h"
#include "platform/os/tasks.h"
#include "platform/pgp/pgp.h"
#include "platform/smtp/smtp.h"

namespace contact {
namespace {

// The options of HandleSend: set by Setup before serving, read-only after.
struct service {
  Options options;
  sender mails;
  spool* kept = nullptr;
};

service& current() {
  static service* s = new service;
  return *s;
}

mail mailFor(const request& form, std::string messageId) {
  const conf::Config& c = conf::Conf;
  return mail{c.SMTPUsername, ReceiverFor(c, form.Topic), form,
              std::move(messageId)};
}

// The Date is taken when the server has accepted DATA.
base::Result<void> sendMail(const MailOptions& options, const mail& m,
                            const std::function<void()>& taken) {
  return ops::TimedMail([&] {
    return smtp::Send(
        smtpSettings(conf::Conf), {m.From, m.To},
        [&] { return composeMail(options, m, std::time(nullptr)); }, taken);
  });
}

// With the mail server down every right answer fails alike: a few lines a
// second, then a count.
os::ReportLimit& sendingLines() {
  static auto* limit = new os::ReportLimit("cannot send email");
  return *limit;
}

void answerSending(http::ResponseWriter& w, const base::Result<void>& sent) {
  if (!sent) {
    sendingLines().Report("cannot send email: %s\n", sent.error().message);
    ops::Count(ops::Contact::MailFailed);
    api::Reply(w, 400, {false, ""});
    return;
  }
  ops::Count(ops::Contact::Sent);
  api::Reply(w, 200, {true, ""});
}

// Keeps the form, then tries it once; 200 either way, as the spool goes on
// trying. A form that cannot be kept is sent as without a spool.
void keepAndDeliver(http::ResponseWriter& w, spool& kept, const mail& m,
                    const sender& mails) {
  const entry e{m.Form, m.MessageId, 0, m.Sealed};
  const auto path = kept.Keep(e);
  if (!path) {
    static auto* keepLines = new os::ReportLimit("cannot keep email");
    keepLines->Report("ERROR: cannot keep email: %s\n", path.error().message);
    answerSending(w, mails.Send(m));
    return;
  }
  const bool sent = kept.Deliver(*path, e).has_value();
  ops::Count(sent ? ops::Contact::Sent : ops::Contact::Spooled);
  api::Reply(w, 200, {true, ""});
}

// The form of a POST; otherwise the answer is given (405 for another method,
// the body unread; 400 for a body that does not decode or a field out of its
// bounds) and nothing is returned.
std::optional<request> readForm(http::ResponseWriter& w, const http::Request& r,
                                const guard::Defences& defences) {
  if (r.Method != "POST") {
    api::Reply(w, 405, {false, ""});
    return std::nullopt;
  }
  // A body over the HTTP layer's limit is refused by ReadBody: not decodable.
  const auto body = r.ReadBody();
  auto form = body ? decodeRequest(
                         *body, {defences.HoneypotField, defences.WorkBits > 0,
                                 !conf::Conf.MailTopics.empty()})
                   : base::Result<request>(body.error());
  if (!form || !withinBounds(*form, defences.Picture)) {
    ops::Count(ops::Contact::BadForm);
    api::Reply(w, 400, {false, ""});
    return std::nullopt;
  }
  return *std::move(form);
}

// Lines about refused forms, which a bot can cause at any rate.
os::ReportLimit& refusedLines() {
  static auto* limit = new os::ReportLimit("contact form refused");
  return *limit;
}

// A form the defences keep from the mail: counted and told in one line
// (with the matched content rules); a missing work is answered 418, a form
// refused for its content 400, a trap's catch as the operator chose.
void answerRefused(http::ResponseWriter& w, const guard::Defences& defences,
                   guard::Refusal reason, os::ReportLimit& lines,
                   std::string_view rules = {}) {
  ops::Count(reason);
  if (rules.empty()) {
    lines.Report("contact form refused: %s\n", guard::Label(reason));
  } else {
    lines.Report("contact form refused: %s: %s\n", guard::Label(reason), rules);
  }
  if (reason == guard::Refusal::Content) {
    api::Reply(w, 400, {false, ""});
  } else if (reason != guard::Refusal::Work && defences.TrapLooksSent) {
    api::Reply(w, 200, {true, ""});
  } else {
    api::Reply(w, 418, {false, ""});
  }
}

// The content rules `form`, sent by `r`, matches, joined by ", "; empty for
// none.
std::string contentVerdict(const guard::Defences& defences, const request& form,
                           const http::Request& r) {
  const std::string_view texts[] = {form.Name, form.Email, form.Phone,
                                    form.Company, form.Message};
  return guard::CheckContent(
      defences, {texts, form.Email, r.Peer,
                 r.Header("X-Forwarded-For").value_or(std::string_view())});
}

// The age of the challenge when the form answers it right; otherwise
// nothing. An id of another form would reach the store and then name a file
// to remove (a "../" in it): it is a wrong answer before either.
// Without pictures the work, checked before, is the answer: the challenge
// need only be there.
// In test mode the test digits, typed exactly, answer any challenge the store
// holds, still once.
std::optional<os::Duration> rightAnswerAge(const request& form,
                                           const guard::Defences& defences,
                                           std::string_view testDigits) {
  if (!captcha::IssuedId(form.CaptchaId)) return std::nullopt;
  const bool testAnswer =
      !testDigits.empty() && form.CaptchaDigits == testDigits;
  if (!defences.Picture || testAnswer) {
    return captchaengine::ClaimAge(form.CaptchaId);
  }
  return captchaengine::VerifyStringAge(form.CaptchaId, form.CaptchaDigits);
}

// Mails an accepted form, through the spool when there is one.
void deliver(http::ResponseWriter& w, const request& form, const sender& mails,
             os::RandomSource& random, spool* kept) {
  const MailOptions& options = mails.Options;
  std::string messageId;
  if (options.MessageId) {
    auto id = newMessageId(random, options.SiteName);
    if (!id) {
      answerSending(w, base::Fail("message id: " + id.error().message));
      return;
    }
    messageId = *std::move(id);
  }
  mail m = mailFor(form, std::move(messageId));
  // A topic that names no row is kept nowhere: the form goes where one of
  // no topic goes.
  if (!TopicOf(conf::Conf, m.Form.Topic)) m.Form.Topic.clear();
  if (options.EncryptTo) {
    auto sealed = options.EncryptTo->Encrypt(textPart(m.Form));
    if (!sealed) {
      answerSending(w, std::move(sealed).error());
      return;
    }
    m.Sealed = *std::move(sealed);
    // Only what is no form data stays in the clear: the rules a tagged form
    // matched, and the topic that chose its receiver.
    request outside;
    outside.Verdict = std::move(m.Form.Verdict);
    outside.Topic = std::move(m.Form.Topic);
    m.Form = std::move(outside);
  }
  if (kept) {
    keepAndDeliver(w, *kept, m, mails);
    return;
  }
  answerSending(w, mails.Send(m));
}

}  // namespace

const conf::Topic* TopicOf(const conf::Config& c, std::string_view topic) {
  for (const conf::Topic& t : c.MailTopics) {
    if (t.Name == topic) return &t;
  }
  return nullptr;
}

const std::string& ReceiverFor(const conf::Config& c, std::string_view topic) {
  const conf::Topic* t = TopicOf(c, topic);
  return t ? t->Receiver : c.SMTPReceiver;
}

smtp::Settings smtpSettings(const conf::Config& c) {
  smtp::Settings settings;
  settings.Host = c.SMTPHost;
  // The configuration allows only 1 to 65535.
  settings.Port = static_cast<std::uint16_t>(c.SMTPPort);
  settings.Username = c.SMTPUsername;
  settings.Password = c.SMTPPassword;
  settings.ImplicitTls = c.SMTPPort == 465;
  settings.ClientName = c.SMTPHeloName;
  return settings;
}

void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const mailSender& send) {
  const sender mails{MailOptions{},
                     [&send](const MailOptions&, const mail& m,
                             const std::function<void()>&) { return send(m); }};
  handleSend(w, r, files, mails, os::SystemRandom(), nullptr);
}

void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const sender& mails,
                os::RandomSource& random, spool* kept) {
  handleSend(w, r, files, mails, random, kept, guard::Defences{},
             refusedLines());
}

void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const sender& mails,
                os::RandomSource& random, spool* kept,
                const guard::Defences& defences, os::ReportLimit& lines) {
  auto form = readForm(w, r, defences);
  if (!form) return;
  if (const auto refused =
          guard::CheckWork(defences, form->CaptchaId, form->Work)) {
    answerRefused(w, defences, *refused, lines);
    return;
  }
  const auto age =
      rightAnswerAge(*form, defences, current().options.TestDigits);
  if (!age) {
    ops::Count(ops::Contact::WrongChallenge);
    api::Reply(w, 418, {false, ""});
    return;
  }
  // Without a line break: whatever is written next continues this line.
  captcha::RemoveImage(files, form->CaptchaId,
                       "ERROR: cannot remove captcha image %q: %s");
  if (const auto caught = guard::CheckTraps(defences, *age, form->Honeypot)) {
    answerRefused(w, defences, *caught, lines);
    return;
  }
  if (std::string rules = contentVerdict(defences, *form, r); !rules.empty()) {
    if (!defences.TagOnly) {
      answerRefused(w, defences, guard::Refusal::Content, lines, rules);
      return;
    }
    form->Verdict = std::move(rules);
  }
  deliver(w, *form, mails, random, kept);
}

void HandleSend(http::ResponseWriter& w, const http::Request& r) {
  const service& s = current();
  handleSend(w, r, os::RealFiles(), s.mails, os::SystemRandom(), s.kept,
             s.options.Defences, refusedLines());
}

namespace {

base::Error spoolRefused(const Options& options, const base::Error& why) {
  return base::Fail("cannot use the mail spool " +
                    base::Quote(options.SpoolDirectory) + ": " + why.message);
}

}  // namespace

base::Result<void> Check(const Options& options) {
  if (options.SpoolDirectory.empty()) return {};
  if (auto checked = checkSpoolDirectory(options.SpoolDirectory); !checked) {
    return spoolRefused(options, checked.error());
  }
  return {};
}

base::Result<void> Setup(const Options& options) {
  service& s = current();
  s.options = options;
  s.mails = sender{options.Mail, sendMail};
  // The authorities are read once, now, rather than by the first mail.
  static_cast<void>(smtp::SystemTrust());
  if (options.SpoolDirectory.empty()) return {};
  const spoolTiming timing{std::chrono::minutes(1), std::chrono::hours(1),
                           options.SpoolGiveUp};
  auto kept = std::make_unique<spool>(
      options.SpoolDirectory, timing,
      [&s](const entry& e, const std::function<void()>& taken) {
        mail m = mailFor(e.Form, e.MessageId);
        m.Sealed = e.Sealed;
        return s.mails.Send(m, taken);
      },
      os::RealClock(), [] { return std::int64_t{std::time(nullptr)}; },
      os::RealScheduler());
  if (auto opened = kept->Open(); !opened) {
    return spoolRefused(options, opened.error());
  }
  // Never destroyed: its retries run on detached threads until exit.
  s.kept = kept.release();
  s.kept->Resume();
  return {};
}

base::Result<Options> ConfiguredOptions() {
  const conf::Config& c = conf::Conf;
  Options options;
  options.Mail = {c.SiteName, c.MailReplyToVisitor, c.MailMessageId,
                  c.MailEncryptedSubject, nullptr};
  if (!c.MailEncryptTo.empty()) {
    auto key = pgp::LoadRecipient(c.MailEncryptTo);
    if (!key) return std::move(key).error();
    options.Mail.EncryptTo = *std::move(key);
  }
  options.SpoolDirectory = c.MailSpoolDirectory;
  options.SpoolGiveUp = c.MailSpoolGiveUp;
  options.TestDigits = c.CaptchaTestDigits;
  return options;
}

base::Result<void> Setup() {
  auto defences = defencesOf(conf::Conf);
  if (!defences) return std::move(defences).error();
  guard::SetConfigured(*std::move(defences));
  auto options = ConfiguredOptions();
  if (!options) return std::move(options).error();
  options->Defences = guard::Configured();
  return Setup(*options);
}

base::Result<void> Check() {
  if (auto defences = defencesOf(conf::Conf); !defences) {
    return std::move(defences).error();
  }
  const auto options = ConfiguredOptions();
  if (!options) return options.error();
  return Check(*options);
}

void WatchSpool() {
  const spool* kept = current().kept;
  if (!kept) return;
  ops::WatchSpool([kept] { return static_cast<double>(kept->Waiting()); },
                  [kept] { return static_cast<double>(kept->GivenUp()); });
}

}  // namespace contact
