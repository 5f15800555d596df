// The SMTP client's side of one mail delivery, written against a connection
// type so that tests can play the server from memory. Private to platform/smtp:
// included by smtp.cc and the tests only.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/quote.h"
#include "platform/base/result.h"
#include "platform/mime/address.h"
#include "platform/os/clock.h"
#include "platform/smtp/base64.h"
#include "platform/smtp/smtp.h"

namespace smtp {

// Limits that keep a hostile server from making the client buffer without
// bound. RFC 5321 allows reply lines of 512 bytes; some servers send longer.
inline constexpr std::size_t maxLineBytes = 2048;
inline constexpr std::size_t maxReplyLines = 100;
// More 334 challenges than any mechanism here needs end the login.
inline constexpr int maxAuthRounds = 4;

// One reply of the server: its code and the text of each line after the code
// and the separator.
struct reply {
  int code = 0;
  std::vector<std::string> lines;
};

// "<code> <text of the lines joined by blanks>", control bytes shown as "?",
// for failure texts.
std::string describe(const reply& r);

// "<code>", followed by " <enhanced status code>" (RFC 3463, such as "5.7.8")
// when the first line starts with one: a reply's text without anything the
// server may have copied from the request.
std::string describeCode(const reply& r);

// Splits the bytes a connection delivers into lines ending in LF (a CR before
// the LF is dropped). Not thread-safe.
class lineReader {
 public:
  // Returns the next line. `readSome(std::span<char>)` must return
  // base::Result<std::size_t> with at least one byte, or its error, which is
  // passed on. A line longer than maxLineBytes fails.
  template <class ReadSome>
  base::Result<std::string> Next(ReadSome&& readSome);

  // True when bytes after the last line returned are waiting.
  bool Buffered() const { return !pending.empty(); }
  void Reset() { pending.clear(); }

 private:
  std::string pending;
};

// Parses one reply line into its code, whether more lines follow, and text.
struct replyLine {
  int code = 0;
  bool more = false;
  std::string text;
};
std::optional<replyLine> parseReplyLine(std::string_view line);

// The EHLO extensions: upper-case keyword to parameter text (possibly empty).
using extensions = std::map<std::string, std::string>;
// Reads every line of an EHLO reply after the first: its first word is the
// keyword (compared without regard to case), the rest its parameter.
extensions parseExtensions(const reply& ehlo);

enum class mechanism { none, plain, login, cramMd5 };

// The AUTH choice by substrings of the parameter: "CRAM-MD5" anywhere gives
// CRAM-MD5; else "LOGIN" without "PLAIN" gives LOGIN; else PLAIN.
mechanism chooseMechanism(std::string_view authParameter);
std::string_view mechanismName(mechanism m);

// True for the host names to which PLAIN and LOGIN may go without TLS.
bool isLocalHost(std::string_view host);

// RFC 2195: "<user> <HMAC-MD5 of challenge keyed with password, lower-case
// hex>".
std::string cramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

// The DATA payload for `mail`: a "." at the start of a line doubled, CR LF
// added when the mail does not end with one, then "." CR LF.
std::string dotStuff(std::string_view mail);

// `text` with every occurrence of each non-empty secret replaced by "[hidden]".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// The shortest part of a secret that a reply may not show.
inline constexpr std::size_t minSecretRun = 4;

// `r` with every run of minSecretRun or more bytes that also stands in one of
// `secrets` replaced by "[hidden]", one per line for each hidden stretch; a
// secret cut short or split over the reply's lines is found too. Works on the
// raw bytes, before describe() or Quote() rewrite any of them.
reply redactReply(reply r, const std::vector<std::string>& secrets);

// What the dialogue needs of a connection to the server; every failure text
// names the operation and host:port:
//   Result<void> Connect(os::TimePoint deadline);
//   Result<void> StartTls(os::TimePoint deadline);  // verifies the peer
//   bool Secure() const;
//   Result<std::size_t> ReadSome(std::span<char> into, os::TimePoint deadline);
//       at least one byte, Code::Closed at the end of the stream
//   Result<void> Write(std::string_view bytes, os::TimePoint deadline);
//   void Close();  // may be followed by Connect
//   std::string ClientName();  // the name for EHLO and HELO on this connection
// Deadlines: Settings::ConnectTimeout for Connect, Settings::IoTimeout for
// each TLS handshake, each write and the reading of each whole reply.

// One delivery of the message `compose` returns, for `envelope`, through
// `link`. Used once: construct, call Run.
template <class Link>
class dialogue {
 public:
  // `clock` sets the deadlines. Keeps a reference to every argument; each
  // must outlive Run.
  dialogue(Link& connection, const Settings& settings, const Envelope& envelope,
           const Composer& composer, os::Clock& clock)
      : link(connection),
        s(settings),
        addresses(envelope),
        compose(composer),
        steady(clock) {}

  // `taken` runs once the server accepted the mail, before QUIT. Keeps a
  // reference; it must outlive Run.
  void OnTaken(const std::function<void()>& taken) { onTaken = &taken; }

  // Runs the whole dialogue and closes the connection. The mail counts as
  // sent when the result has a value. No failure text holds the password or
  // what the login sent.
  base::Result<void> Run() {
    auto result = deliver();
    link.Close();
    if (result) return result;
    return base::Error{result.error().code,
                       redact(result.error().message, secrets)};
  }

  // The step a failed Run failed at.
  Step FailedAt() const { return at; }

 private:
  using Result = base::Result<void>;

  os::TimePoint ioDeadline() { return steady.Now() + s.IoTimeout; }

  base::Error fail(std::string_view step, const reply& r) {
    return base::Fail(std::string(step) + ": " +
                      describe(redactReply(r, secrets)));
  }
  // For the replies of the login: a server may echo what the client sent, in
  // whole, in part or split over lines, so none of their text is shown.
  base::Error failCode(std::string_view step, const reply& r) {
    return base::Fail(std::string(step) + ": " + describeCode(r));
  }
  base::Error fail(std::string_view step, const base::Error& e) {
    return base::Error{e.code, std::string(step) + ": " + e.message};
  }

  Result deliver() {
    if (auto r = session(); !r) return r;
    auto from = envelopeAddress("sender", addresses.From);
    if (!from) return quitAfter(std::move(from).error());
    auto to = envelopeAddress("recipient", addresses.To);
    if (!to) return quitAfter(std::move(to).error());
    auto sent = mailFrom(*from);
    if (!sent && sent.error().code == base::Code::Closed) {
      // The server ended the connection instead of answering MAIL (some do
      // after an idle login): one new connection; a second end fails.
      link.Close();
      if (auto r = session(); !r) return r;
      sent = mailFrom(*from);
    }
    if (!sent) return quitAfter(std::move(sent).error());
    if (auto r = rcptTo(*to); !r) return quitAfter(std::move(r).error());
    if (auto r = data(); !r) return quitAfter(std::move(r).error());
    if (onTaken && *onTaken) (*onTaken)();
    quit();
    return {};
  }

  // Steps up to the login, on a new connection.
  Result session() {
    broken = false;
    reader.Reset();
    at = Step::Connect;
    if (auto r = link.Connect(steady.Now() + s.ConnectTimeout); !r) return r;
    if (s.ImplicitTls) {
      at = Step::Tls;
      if (auto r = link.StartTls(ioDeadline()); !r) return r;
    }
    if (auto r = greeting(); !r) return r;
    if (auto r = hello(); !r) return r;
    if (auto r = startTls(); !r) return r;
    return login();
  }

  Result greeting() {
    at = Step::Greeting;
    auto r = readReply();
    if (!r) return fail("greeting", r.error());
    if (r->code != 220) return fail("greeting", *r);
    return {};
  }

  // EHLO, or HELO when EHLO is refused (then without extensions).
  Result hello() {
    at = Step::Greeting;
    const std::string name = link.ClientName();
    auto r = command("EHLO " + name);
    if (!r) return fail("EHLO", r.error());
    if (r->code == 250) {
      offered = parseExtensions(*r);
      return {};
    }
    offered.clear();
    r = command("HELO " + name);
    if (!r) return fail("HELO", r.error());
    if (r->code != 250) return fail("HELO", *r);
    return {};
  }

  Result startTls() {
    if (link.Secure() || !offered.contains("STARTTLS")) return {};
    at = Step::Tls;
    auto r = command("STARTTLS");
    if (!r) return fail("STARTTLS", r.error());
    if (r->code != 220) return fail("STARTTLS", *r);
    // Bytes sent before the handshake must not pass for replies after it.
    if (reader.Buffered())
      return base::Fail("STARTTLS: server sent data before TLS started");
    if (auto t = link.StartTls(ioDeadline()); !t) return t;
    return hello();
  }

  Result login() {
    auto auth = offered.find("AUTH");
    if (auth == offered.end()) return {};
    at = Step::Auth;
    // A reconnect keeps the mechanism chosen on the first connection.
    if (chosen == mechanism::none) chosen = chooseMechanism(auth->second);
    const std::string step = "AUTH " + std::string(mechanismName(chosen));
    if (chosen != mechanism::cramMd5 && !link.Secure() &&
        !isLocalHost(s.Host)) {
      quit();
      return base::Fail(
          step + ": refused to send the password without TLS to " + s.Host);
    }
    std::string first = step;
    if (chosen == mechanism::plain) {
      first +=
          ' ' + secret(std::string(1, '\0') + s.Username + '\0' + s.Password);
    }
    loggingIn = true;
    auto r = command(first);
    for (int round = 0; r && r->code == 334 && round < maxAuthRounds; ++round) {
      auto answer = respond(*r);
      if (!answer) return cancelLogin(fail(step, answer.error()));
      r = command(secret(*answer));
    }
    loggingIn = false;
    if (!r) return fail(step, r.error());
    if (r->code == 235) return {};
    return cancelLogin(failCode(step, *r));
  }

  // The answer to one 334 challenge, before base64.
  base::Result<std::string> respond(const reply& challenge) {
    std::string text;
    for (const std::string& line : challenge.lines) text += line;
    auto decoded = decodeBase64(text);
    if (!decoded) return base::Fail("challenge is not base64");
    if (chosen == mechanism::cramMd5)
      return cramMd5Response(s.Username, s.Password, *decoded);
    if (chosen == mechanism::login && *decoded == "Username:")
      return s.Username;
    if (chosen == mechanism::login && *decoded == "Password:")
      return s.Password;
    // Once a secret went out, the challenge may be an echo of it.
    if (sentInLogin) return base::Fail("unexpected challenge");
    const reply shown = redactReply(reply{0, {*decoded}}, secrets);
    return base::Fail("unexpected challenge " +
                      base::Quote(shown.lines.front()));
  }

  // The login failed on a reply: "*" ends the exchange, then QUIT.
  Result cancelLogin(base::Error e) {
    loggingIn = false;
    if (!broken) {
      static_cast<void>(command("*"));
      quit();
    }
    return e;
  }

  // The base64 of `data`, remembered so that no failure text can show it.
  std::string secret(std::string_view data) {
    std::string encoded = encodeBase64(data);
    secrets.push_back(encoded);
    sentInLogin = true;
    return encoded;
  }

  base::Result<std::string> envelopeAddress(std::string_view role,
                                            const std::string& value) {
    at = Step::Mail;
    auto spec = mime::ParseAddress(value);
    if (!spec) {
      return base::Fail(std::string(role) + " address " + base::Quote(value) +
                        ": " + spec.error().message);
    }
    return spec;
  }

  Result mailFrom(const std::string& sender) {
    at = Step::Mail;
    std::string line = "MAIL FROM:<" + sender + ">";
    if (offered.contains("8BITMIME")) line += " BODY=8BITMIME";
    if (offered.contains("SMTPUTF8")) line += " SMTPUTF8";
    auto r = command(line);
    if (!r) return fail("MAIL FROM", r.error());
    if (r->code != 250) return fail("MAIL FROM", *r);
    return {};
  }

  Result rcptTo(const std::string& recipient) {
    auto r = command("RCPT TO:<" + recipient + ">");
    if (!r) return fail("RCPT TO", r.error());
    if (r->code < 250 || r->code > 259) return fail("RCPT TO", *r);
    return {};
  }

  Result data() {
    auto r = command("DATA");
    if (!r) return fail("DATA", r.error());
    if (r->code != 354) return fail("DATA", *r);
    if (auto w = write(dotStuff(compose())); !w) return fail("DATA", w.error());
    r = readReply();
    if (!r) return fail("end of DATA", r.error());
    if (r->code != 250) return fail("end of DATA", *r);
    return {};
  }

  // QUIT; its reply is read but does not matter.
  void quit() {
    if (broken) return;
    static_cast<void>(command("QUIT"));
  }

  Result quitAfter(base::Error e) {
    quit();
    return e;
  }

  base::Result<reply> command(std::string_view line) {
    if (auto w = write(std::string(line) + "\r\n"); !w)
      return std::move(w).error();
    return readReply();
  }

  Result write(const std::string& bytes) {
    auto w = link.Write(bytes, ioDeadline());
    if (!w) broken = true;
    return w;
  }

  base::Result<reply> readReply() {
    auto r = readLines();
    if (!r) broken = true;
    return r;
  }

  base::Result<reply> readLines() {
    const os::TimePoint deadline = ioDeadline();
    auto readSome = [&](std::span<char> into) {
      return link.ReadSome(into, deadline);
    };
    reply r;
    for (;;) {
      auto line = reader.Next(readSome);
      if (!line) return std::move(line).error();
      auto parsed = parseReplyLine(*line);
      if (!parsed || (!r.lines.empty() && parsed->code != r.code)) {
        if (loggingIn) return base::Fail("malformed reply line");
        const std::string shown =
            redactReply(reply{0, {*line}}, secrets).lines.front();
        return base::Fail("malformed reply line " +
                          base::Quote(std::string_view(shown).substr(0, 80)));
      }
      r.code = parsed->code;
      r.lines.push_back(std::move(parsed->text));
      if (!parsed->more) return r;
      if (r.lines.size() >= maxReplyLines) {
        return base::Fail("reply longer than " + std::to_string(maxReplyLines) +
                          " lines");
      }
    }
  }

  Link& link;
  const Settings& s;
  const Envelope& addresses;
  const Composer& compose;
  os::Clock& steady;

  lineReader reader;
  extensions offered;
  mechanism chosen = mechanism::none;
  bool broken = false;     // the connection failed; nothing more is sent on it
  bool loggingIn = false;  // replies now may echo what the login sent
  bool sentInLogin = false;  // a secret has gone out in some login
  Step at = Step::Connect;   // the step under way
  const std::function<void()>* onTaken = nullptr;
  std::vector<std::string> secrets{s.Password};
};

template <class ReadSome>
base::Result<std::string> lineReader::Next(ReadSome&& readSome) {
  for (;;) {
    const std::size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > maxLineBytes) break;
      return line;
    }
    if (pending.size() > maxLineBytes) break;
    char chunk[512];
    auto n = readSome(std::span<char>(chunk));
    if (!n) return std::move(n).error();
    pending.append(chunk, *n);
  }
  return base::Fail("reply line longer than " + std::to_string(maxLineBytes) +
                    " bytes");
}

}  // namespace smtp
