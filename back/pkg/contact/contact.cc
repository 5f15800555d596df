#include "back/pkg/contact/contact.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/mail.h"
#include "back/pkg/contact/spool.h"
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

}  // namespace

const std::string& ReceiverFor(const conf::Config& c, std::string_view topic) {
  for (const conf::Topic& t : c.MailTopics) {
    if (t.Name == topic) return t.Receiver;
  }
  return c.SMTPReceiver;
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
  const MailOptions& options = mails.Options;
  if (r.Method != "POST") {
    api::Reply(w, 405, {false, ""});
    return;
  }
  // A body over the HTTP layer's limit is refused by ReadBody: not decodable.
  const auto body = r.ReadBody();
  if (!body) {
    ops::Count(ops::Contact::BadForm);
    api::Reply(w, 400, {false, ""});
    return;
  }
  const auto form = decodeRequest(*body);
  if (!form || !withinBounds(*form)) {
    ops::Count(ops::Contact::BadForm);
    api::Reply(w, 400, {false, ""});
    return;
  }
  // An id of another form would reach the store and then name a file to
  // remove (a "../" in it): it is a wrong answer before either.
  if (!captcha::IssuedId(form->CaptchaId) ||
      !captchaengine::VerifyString(form->CaptchaId, form->CaptchaDigits)) {
    ops::Count(ops::Contact::WrongChallenge);
    api::Reply(w, 418, {false, ""});
    return;
  }
  // Without a line break: whatever is written next continues this line.
  captcha::RemoveImage(files, form->CaptchaId,
                       "ERROR: cannot remove captcha image %q: %s");
  std::string messageId;
  if (options.MessageId) {
    auto id = newMessageId(random, options.SiteName);
    if (!id) {
      answerSending(w, base::Fail("message id: " + id.error().message));
      return;
    }
    messageId = *std::move(id);
  }
  mail m = mailFor(*form, std::move(messageId));
  if (options.EncryptTo) {
    auto sealed = options.EncryptTo->Encrypt(textPart(m.Form));
    if (!sealed) {
      answerSending(w, std::move(sealed).error());
      return;
    }
    m.Sealed = *std::move(sealed);
    m.Form = request{};
  }
  if (kept) {
    keepAndDeliver(w, *kept, m, mails);
    return;
  }
  answerSending(w, mails.Send(m));
}

void HandleSend(http::ResponseWriter& w, const http::Request& r) {
  const service& s = current();
  handleSend(w, r, os::RealFiles(), s.mails, os::SystemRandom(), s.kept);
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
    return base::Fail("cannot use the mail spool " +
                      base::Quote(options.SpoolDirectory) + ": " +
                      opened.error().message);
  }
  // Never destroyed: its retries run on detached threads until exit.
  s.kept = kept.release();
  s.kept->Resume();
  return {};
}

base::Result<void> Setup() {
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
  return Setup(options);
}

void WatchSpool() {
  const spool* kept = current().kept;
  if (!kept) return;
  ops::WatchSpool([kept] { return static_cast<double>(kept->Waiting()); },
                  [kept] { return static_cast<double>(kept->GivenUp()); });
}

}  // namespace contact
