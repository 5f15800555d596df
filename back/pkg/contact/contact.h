// The contact endpoint: the handler of "/api/contact/send", which tests the
// form, checks the challenge answer once and forwards the form by mail.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "back/pkg/contact/form.h"
#include "back/pkg/contact/mail.h"
#include "back/pkg/guard/defences.h"
#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/os/clock.h"

namespace conf {
struct Config;
struct Topic;
}  // namespace conf
namespace os {
class FileSystem;
class RandomSource;
class ReportLimit;
}  // namespace os
namespace smtp {
struct Settings;
}

namespace contact {

// Takes the contact form of a "POST" as a JSON object: 405 for another
// method (the body is not read), 400 for a body that does not decode or a
// field outside its bounds (the challenge untouched), 418 when the challenge
// answer is refused, 400 when the mail cannot be sent ("cannot send email:
// %s\n" on standard error; also when a Message-ID cannot be drawn), 200 once
// the mail server took the mail (or, with a spool, once the form is kept).
// After a right answer the challenge's picture is deleted, whatever follows.
// Blocks for the whole mail dialogue. Thread-safe. REQUIRES: the configuration
// is loaded, the challenge store set up, and Setup done when options are
// wanted.
void HandleSend(http::ResponseWriter& w, const http::Request& r);

// What HandleSend does beyond the plain mail; the defaults change nothing.
struct Options {
  MailOptions Mail;
  // When set, every accepted form is first kept as a file here and the
  // answer is 200 once it is kept, even when the mail server then fails:
  // the mail is retried in the background (see spool.h).
  std::string SpoolDirectory;
  // How long a kept form is retried before it moves to failed/.
  os::Duration SpoolGiveUp = std::chrono::hours(72);
  // The spam defences; the defaults switch every one off.
  guard::Defences Defences;
  // Test mode: when set, digits every challenge also accepts, still once
  // (captcha_test_digits).
  std::string TestDigits;
};

// Sets the options of HandleSend and, with a spool directory, resumes the
// delivery of the forms kept there by an earlier run. Call once at start-up,
// before serving. Fails when the spool directory cannot be read or its
// failed/ folder cannot be made; the text names the path.
base::Result<void> Setup(const Options& options);

// What Setup(options) would refuse, with the same text, found without
// changing anything or starting any work: the check of the configuration
// (contactd -t).
base::Result<void> Check(const Options& options);

// Setup with the options of the configuration (site_name,
// mail_reply_to_visitor, mail_message_id, mail_spool_directory,
// mail_spool_give_up, captcha_test_digits), and the spam defences of
// defencesOf(conf::Conf) (see defences.h), made the process's
// (guard::SetConfigured) for the challenge endpoint too.
base::Result<void> Setup();

// What Setup() would refuse, with the same text, found without changing
// anything: the spam defences' lists and the encryption key read, and Check
// of the configuration's options.
base::Result<void> Check();

// Options of the configuration, as Setup() uses them, but for the defences;
// fails when mail_encrypt_to names no key that can encrypt.
base::Result<Options> ConfiguredOptions();

// Registers the spool's depth with the operator's figures (see
// ops::WatchSpool); nothing without a spool. Call once, after Setup.
void WatchSpool();

// The folder's own pieces, declared here for its tests.

class spool;

// Hands one mail to the mail server; the error says why it was not taken.
using mailSender = std::function<base::Result<void>(const mail&)>;

// The one source of how contact mails are written and handed over.
struct sender {
  MailOptions Options;
  // Hands over `m` written with `options`; runs `taken` (when set) once the
  // mail server took the mail, before the connection ends; the error says
  // why it was not taken.
  std::function<base::Result<void>(const MailOptions& options, const mail& m,
                                   const std::function<void()>& taken)>
      Deliver;

  // Deliver with this sender's Options.
  base::Result<void> Send(const mail& m,
                          const std::function<void()>& taken = {}) const {
    return Deliver(Options, m, taken);
  }
};

// The row of mail_topics named `topic`, or nullptr.
const conf::Topic* TopicOf(const conf::Config& c, std::string_view topic);

// The receiver of a form of `topic`: the mail_topics row of that name, else
// smtp_receiver. The visitor names a row at most, never an address.
const std::string& ReceiverFor(const conf::Config& c, std::string_view topic);

// The mail server settings of `c`: its host, port and login, with TLS from
// the first byte exactly for port 465.
smtp::Settings smtpSettings(const conf::Config& c);

// HandleSend with the picture deleted through `files` and the mail handed to
// `send` (HandleSend uses the real files and smtp::Send with
// smtpSettings(conf::Conf)).
void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const mailSender& send);

// The same with the mail handed to `mails`, a Message-ID drawn from `random`
// for mails.Options.SiteName when mails.Options.MessageId is set (a failing
// source gives 400, as a failed sending), and, when `kept` is set, the form
// kept there first and handed to kept->Deliver (whose own sender should be
// `mails`); `mails` then serves only a form that could not be kept.
void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const sender& mails,
                os::RandomSource& random, spool* kept);

// The same behind the spam `defences`: with the work on, a form without a
// solution of its challenge's work is refused (418) before the challenge is
// looked at; after a right answer, a form caught by a trap (a filled
// honeypot, an answer sooner than the minimum) is not mailed and is answered
// 418, or 200 with TrapLooksSent. Each refusal is counted by its reason and
// told in one line "contact form refused: <reason>\n" through `lines`
// (HandleSend: at most 5 a second). Then a form that matches a content rule
// is refused with 400 ("contact form refused: content: <rules>\n"), or, with
// TagOnly, mailed with the rules as its Verdict.
void handleSend(http::ResponseWriter& w, const http::Request& r,
                os::FileSystem& files, const sender& mails,
                os::RandomSource& random, spool* kept,
                const guard::Defences& defences, os::ReportLimit& lines);

}  // namespace contact
