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
#include "platform/os/tasks.h"
#include "platform/pgp/pgp.h"
#include "platform/smtp/smtp.h"

namespace contact {
namespace {

// The options of HandleSend: set by Setup before serving, read-only after.
struct service {
  Options options;
  spool* kept = nullptr;
};

service& current() {
  static service* s = new service;
  return *s;
}

mail mailFor(const request& form, std::string messageId) {
  const conf::Config& c = conf::Conf;
  return mail{c.SMTPUsername, c.SMTPReceiver, form, std::move(messageId), {}};
}

// The Date is taken when the server has accepted DATA.
base::Result<void> sendMail(const mail& m) {
  return ops::TimedMail([&] {
    return smtp::Send(smtpSettings(conf::Conf), {m.From, m.To}, [&] {
      return composeMail(current().options.Mail, m, std::time(nullptr));
    });
  });
}

void answerSending(http::ResponseWriter& w, const base::Result<void>& sent) {
  if (!sent) {
    base::Report("cannot send email: %s\n", sent.error().message);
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
                    const mailSender& send) {
  const entry e{m.Form, m.MessageId, 0};
  const auto path = kept.Keep(e);
  if (!path) {
    base::Report("ERROR: cannot keep email: %s\n", path.error().message);
    answerSending(w, send(m));
    return;
  }
  const bool sent = kept.Deliver(*path, e).has_value();
  ops::Count(sent ? ops::Contact::Sent : ops::Contact::Spooled);
  api::Reply(w, 200, {true, ""});
}

}  // namespace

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
  handleSend(w, r, files, send, MailOptions{}, os::SystemRandom(), nullptr);
}

void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const mailSender& send,
                const MailOptions& options, os::RandomSource& random,
                spool* kept) {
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
  if (!captchaengine::VerifyString(form->CaptchaId, form->CaptchaDigits)) {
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
    keepAndDeliver(w, *kept, m, send);
    return;
  }
  answerSending(w, send(m));
}

void HandleSend(http::ResponseWriter& w, const http::Request& r) {
  const service& s = current();
  handleSend(w, r, os::RealFiles(), sendMail, s.options.Mail,
             os::SystemRandom(), s.kept);
}

base::Result<void> Setup(const Options& options) {
  service& s = current();
  s.options = options;
  if (options.SpoolDirectory.empty()) return {};
  if (options.Mail.EncryptTo) {
    return base::Fail(
        "mail_encrypt_to cannot be used with mail_spool_directory yet");
  }
  const spoolTiming timing{std::chrono::minutes(1), std::chrono::hours(1),
                           options.SpoolGiveUp};
  auto kept = std::make_unique<spool>(
      options.SpoolDirectory, timing,
      [](const entry& e) { return sendMail(mailFor(e.Form, e.MessageId)); },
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

}  // namespace contact
