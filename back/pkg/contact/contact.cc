#include "back/pkg/contact/contact.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/system/errc.hpp>

#include "back/pkg/api/answer.h"
#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/mail.h"
#include "back/pkg/contact/spool.h"
#include "back/pkg/ops/figures.h"
#include "captchaengine/captcha.h"
#include "platform/base/ascii.h"
#include "platform/base/diag.h"
#include "platform/base/quote.h"
#include "platform/base/utf8.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "platform/os/tasks.h"
#include "platform/smtp/smtp.h"

namespace contact {
namespace {

namespace json = boost::json;

// U+FFFD in UTF-8.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The deepest nesting of arrays and objects taken under a key the form does
// not know; deeper is not decodable. The parser recurses once per level (a
// few hundred bytes of stack each), so without a bound a body of nested
// brackets would overflow the request thread's stack and end the process.
constexpr std::size_t maxDepth = 1000;

struct fieldKey {
  std::string_view key;  // the JSON key, as the page writes it
  std::string request::*field;
};

constexpr std::array<fieldKey, 7> fieldKeys{{
    {"name", &request::Name},
    {"email", &request::Email},
    {"phone", &request::Phone},
    {"company", &request::Company},
    {"message", &request::Message},
    {"captchaId", &request::CaptchaId},
    {"captchaDigits", &request::CaptchaDigits},
}};

struct bound {
  std::string request::*field;
  std::size_t least;
  std::size_t most;
};

constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

// In the order the fields are tested; lengths in bytes.
constexpr std::array<bound, 7> bounds{{
    {&request::Name, 1, 200},
    {&request::Email, 1, 200},
    {&request::Phone, 0, 200},
    {&request::Company, 0, 200},
    {&request::Message, 1, 10000},
    {&request::CaptchaId, 1, unbounded},
    {&request::CaptchaDigits, 1, unbounded},
}};

// The code unit of the escape "\uXXXX" at `at`, or nullopt when there is
// none there.
std::optional<char32_t> unicodeEscape(std::string_view text, std::size_t at) {
  if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u')
    return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = base::HexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Copies the escape that starts at text[at] (a backslash) to `out` and
// returns the index after it. A surrogate escape that is not the first half
// of a pair followed by its second half becomes "\ufffd"; the next escape is
// then read on its own.
std::size_t copyEscape(std::string_view text, std::size_t at,
                       std::string& out) {
  const auto unit = unicodeEscape(text, at);
  if (!unit) {
    // A two-character escape ("\"" must not end the string), or a broken
    // one that the parser refuses.
    const std::size_t length = std::min<std::size_t>(2, text.size() - at);
    out.append(text.substr(at, length));
    return at + length;
  }
  if (!isHighSurrogate(*unit) && !isLowSurrogate(*unit)) {
    out.append(text.substr(at, 6));
    return at + 6;
  }
  if (isHighSurrogate(*unit)) {
    if (const auto next = unicodeEscape(text, at + 6);
        next && isLowSurrogate(*next)) {
      out.append(text.substr(at, 12));
      return at + 12;
    }
  }
  out.append("\\ufffd");
  return at + 6;
}

// Clients may send texts holding bytes that are not UTF-8 and escapes of
// unpaired surrogates, and each must read as U+FFFD; Boost.JSON refuses
// both. This pass mends them inside every string before parsing. Outside
// strings nothing changes, so whatever is not JSON stays not JSON.
std::string mendStrings(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (!inString || c == '"') {
      if (c == '"') inString = !inString;
      out += c;
      ++i;
    } else if (c == '\\') {
      i = copyEscape(body, i, out);
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      const base::Utf8Char decoded = base::DecodeUtf8(body.substr(i));
      out.append(decoded.valid ? body.substr(i, decoded.size) : replacement);
      i += decoded.size;
    }
  }
  return out;
}

// `key` with every letter in lower case under Unicode simple case folding,
// as far as it matters for the form's keys, which are all ASCII: besides the
// ASCII letters, only the long s (U+017F) and the Kelvin sign (U+212A) fold
// to one of them. REQUIRES: `key` is valid UTF-8.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  while (!key.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(key);
    if (c.code == 0x017F) {
      folded += 's';
    } else if (c.code == 0x212A) {
      folded += 'k';
    } else if (c.code < 0x80) {
      folded += base::ToLower(static_cast<char>(c.code));
    } else {
      folded.append(key.substr(0, c.size));
    }
    key.remove_prefix(c.size);
  }
  return folded;
}

// The field that `key` fills: exact match first, else without regard to
// case; null for a key the form does not know.
std::string request::*fieldFor(std::string_view key) {
  for (const fieldKey& f : fieldKeys) {
    if (f.key == key) return f.field;
  }
  const std::string folded = foldKey(key);
  for (const fieldKey& f : fieldKeys) {
    if (foldKey(f.key) == folded) return f.field;
  }
  return nullptr;
}

// The parser's event handler: fills a request from the members of the
// top-level object. Depth counts the open arrays and objects, so the
// members' values are at depth 1 and anything deeper belongs to a value
// being skipped.
class formHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  request form;
  std::string failure;  // why the handler stopped the parse

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return open(ec); }
  bool on_object_end(std::size_t, json::error_code&) { return close(); }
  bool on_array_begin(json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    return open(ec);
  }
  bool on_array_end(std::size_t, json::error_code&) { return close(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth != 1) return true;
    key.append(s.data(), s.size());
    target = fieldFor(key);
    key.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1 && target) text.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    if (depth == 1 && target) {
      text.append(s.data(), s.size());
      form.*target = std::move(text);
      text.clear();
      target = nullptr;
    }
    return true;
  }

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_double(double, json::string_view, json::error_code& ec) {
    return scalar(ec);
  }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }

  // Null at the top leaves every field empty; as a member's value it
  // changes nothing, like an absent member.
  bool on_null(json::error_code&) {
    if (depth == 1) target = nullptr;
    return true;
  }

  // Comments are refused by the parser's options and never reported.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool fail(json::error_code& ec, std::string why) {
    failure = std::move(why);
    ec = boost::system::errc::make_error_code(
        boost::system::errc::invalid_argument);
    return false;
  }
  bool wrongType(json::error_code& ec) {
    return fail(ec, "the value of a form field is not a text");
  }
  bool open(json::error_code& ec) {
    if (depth == 1 && target) return wrongType(ec);
    ++depth;
    return true;
  }
  bool close() {
    --depth;
    target = nullptr;
    return true;
  }
  bool scalar(json::error_code& ec) {
    if (depth == 0) return fail(ec, "the body is not an object");
    if (depth == 1 && target) return wrongType(ec);
    return true;
  }

  std::size_t depth = 0;
  std::string key;
  std::string request::*target = nullptr;  // the field the next value fills
  std::string text;
};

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
  return mail{c.SMTPUsername, c.SMTPReceiver, form, std::move(messageId)};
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
                    const sender& mails) {
  const entry e{m.Form, m.MessageId, 0};
  const auto path = kept.Keep(e);
  if (!path) {
    base::Report("ERROR: cannot keep email: %s\n", path.error().message);
    answerSending(w, mails.Send(m));
    return;
  }
  const bool sent = kept.Deliver(*path, e).has_value();
  ops::Count(sent ? ops::Contact::Sent : ops::Contact::Spooled);
  api::Reply(w, 200, {true, ""});
}

}  // namespace

base::Result<request> decodeRequest(std::string_view body) {
  const std::string mended = mendStrings(body);
  json::parse_options options;
  options.max_depth = maxDepth;
  json::basic_parser<formHandler> parser(options);
  json::error_code ec;
  // write_some stops after the first complete value: the rest of the body
  // is never looked at.
  parser.write_some(false, mended.data(), mended.size(), ec);
  if (ec || !parser.done()) {
    const std::string& why = parser.handler().failure;
    return base::Fail(why.empty() ? "the body is not JSON: " + ec.message()
                                  : why);
  }
  return parser.handler().form;
}

bool withinBounds(const request& form) {
  for (const bound& b : bounds) {
    const std::size_t length = (form.*b.field).size();
    if (length < b.least || length > b.most) return false;
  }
  return true;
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
  const mail m = mailFor(*form, std::move(messageId));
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
        return s.mails.Send(mailFor(e.Form, e.MessageId), taken);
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
  options.Mail = {c.SiteName, c.MailReplyToVisitor, c.MailMessageId};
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
