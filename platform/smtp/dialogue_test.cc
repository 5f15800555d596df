/*
 * Runs whole mail deliveries against a server that exists as scripted text, then compares the
 * client's commands, result, failure step and failure text with expected values. run() builds a
 * scriptedLink and a dialogue, lets the dialogue read the scripted replies and write into the
 * link's transcript, and returns both sides in an outcome. Replies are queued before the client
 * asks for them, so a script must hold exactly one reply for each greeting or command in the order
 * the client reaches them; a missing one shows up as a closed connection. Most tests are tables of
 * such scripts, and the last ones call dotStuff and cramMd5Response directly.
 */
#include "platform/smtp/dialogue.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <gtest/gtest.h>

#include "platform/os/fake.h"

namespace smtp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The server's bytes for one connection: the first segment is what it sends
// in plain text, the second (if any) what it sends after TLS has started.
using connection = std::vector<std::string>;

// Plays the server from scripts through beast::test::stream and records what
// the client does: each Write as one entry without its final CR LF, and the
// events "[connect]", "[tls]" and "[close]". An optional fail_count makes the
// Nth operation (connect, TLS, read or write) and every later one fail.
class scriptedLink {
 public:
  // `scripts` holds one entry for each connection the client may open, used in order; a further
  // Connect is refused. `failures` is kept as a pointer and must outlive the link. `readSize` caps
  // what one read returns: with 1, the client has to put its lines together byte by byte.
  scriptedLink(std::vector<connection> scripts,
               beast::test::fail_count* failures = nullptr,
               std::size_t readSize = 512)
      : connections(std::move(scripts)), fc(failures), chunk(readSize) {}

  // Both failures return before a stream exists, so `client` stays null and the Close that follows
  // records nothing. A delivery that finds nobody listening therefore has an empty transcript.
  base::Result<void> Connect(os::TimePoint) {
    if (auto e = injected("connect to mx:25")) return *e;
    if (next == connections.size())
      return base::Fail("connect to mx:25: connection refused");
    client = fc ? std::make_unique<beast::test::stream>(io, *fc)
                : std::make_unique<beast::test::stream>(io);
    // The peer takes the client's writes and is not read from. It has to stay alive as long as the
    // client, because a write to a test stream whose peer is gone fails. The scripted replies do
    // not pass through it: feed() puts them straight into the client's input.
    server = std::make_unique<beast::test::stream>(io);
    client->connect(*server);
    client->read_size(chunk);
    // Taking the next script here is what makes a reconnect meet different replies from the first
    // connection. `segment` must return to 0 before feed(), or the new connection would start in
    // the middle of its script.
    segments = connections[next++];
    segment = 0;
    feed();
    record("[connect]");
    return {};
  }

  // No handshake takes place: the link just turns secure and releases the next segment. When the
  // script has a single segment, as in the implicit TLS tests, Connect has already queued all of
  // it and feed() merely closes the far end again.
  base::Result<void> StartTls(os::TimePoint) {
    if (auto e = injected("TLS handshake with mx:25")) return *e;
    secure = true;
    feed();
    record("[tls]");
    return {};
  }

  bool Secure() const { return secure; }

  std::string ClientName() const { return "web1.example.com"; }

  base::Result<std::size_t> ReadSome(std::span<char> into, os::TimePoint) {
    // An empty buffer with a segment left means the client waits for a reply that the script holds
    // back until TLS starts. A synchronous read on the test stream would block forever here, so
    // the test gets a failure instead of a hang.
    if (client->buffer().size() == 0 && segment < segments.size()) {
      return base::Fail(
          "read from mx:25: the client read past its plain-text script");
    }
    boost::system::error_code ec;
    const std::size_t n =
        client->read_some(asio::buffer(into.data(), into.size()), ec);
    // The end of the script must arrive as Code::Closed, since the dialogue opens a second
    // connection on exactly that code when it comes in answer to MAIL. Other read errors go out as
    // plain failures below.
    if (ec == asio::error::eof) {
      return base::Error{base::Code::Closed,
                         "read from mx:25: connection closed by the server"};
    }
    if (ec) return base::Fail("read from mx:25: " + ec.message());
    return n;
  }

  base::Result<void> Write(std::string_view bytes, os::TimePoint) {
    boost::system::error_code ec;
    asio::write(*client, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return base::Fail("write to mx:25: " + ec.message());
    // Stripping one final CR LF turns "QUIT\r\n" into "QUIT". A DATA payload ends in "\r\n.\r\n",
    // so after the strip it still holds a line break, which is how Commands() tells it from a
    // command. A failed write returns earlier and leaves no entry.
    std::string_view entry = bytes;
    if (entry.ends_with("\r\n")) entry.remove_suffix(2);
    record(std::string(entry));
    return {};
  }

  // Closing twice records one "[close]". This matters when a reconnect is refused: the dialogue
  // has closed the first connection already and Run closes again at its end. Clearing `secure`
  // makes the next connection start in plain text, while the transcript runs on over both.
  void Close() {
    if (!client) return;
    client.reset();
    server.reset();
    secure = false;
    record("[close]");
  }

  // The record, with every DATA payload (the only write holding a line
  // break) shown as "<mail>".
  std::vector<std::string> Commands() const {
    // Works on a copy with one entry for each transcript entry, so an index found in one is valid
    // in the other. The raw payload stays readable in `transcript`.
    std::vector<std::string> out = transcript;
    for (std::string& entry : out) {
      if (entry.find("\r\n") != std::string::npos) entry = "<mail>";
    }
    return out;
  }

  std::vector<std::string> transcript;

 private:
  // Connecting and TLS are not stream operations here, so they draw on the failure counter by
  // hand. Reads and writes draw on the same counter inside the stream, which gives one numbering
  // across the whole delivery. Without a counter nothing is injected.
  std::optional<base::Error> injected(std::string_view what) {
    boost::system::error_code ec;
    if (fc && fc->fail(ec))
      return base::Fail(std::string(what) + ": " + ec.message());
    return std::nullopt;
  }

  // Makes the next segment readable; after the last one the server closes.
  void feed() {
    // With two segments the first call leaves the stream open and the second closes it; with one
    // segment the first call does both. The client still reads what is queued before it sees the
    // end, so closing early loses no reply.
    if (segment < segments.size()) client->append(segments[segment++]);
    if (segment == segments.size()) client->close_remote();
  }

  void record(std::string entry) { transcript.push_back(std::move(entry)); }

  std::vector<connection> connections;
  beast::test::fail_count* fc;
  std::size_t chunk;
  std::size_t next = 0;
  connection segments;
  std::size_t segment = 0;
  // Declared before the two streams so that it is destroyed after them; they are built on it and
  // must not outlive it.
  asio::io_context io;
  std::unique_ptr<beast::test::stream> client;
  std::unique_ptr<beast::test::stream> server;
  bool secure = false;
};

// RFC 2195's example login, so that the CRAM-MD5 answer is the published one.
Settings testSettings() {
  Settings s;
  // A remote name together with no TLS means that PLAIN and LOGIN are refused with these settings
  // as they stand. Tests that log in with them set ImplicitTls or a local host first; CRAM-MD5
  // needs neither.
  s.Host = "mx.example.com";
  s.Port = 25;
  // The base64 constants further down are derived from this user and password, so a change here
  // has to be carried over to them.
  s.Username = "tim";
  s.Password = "tanstaaftanstaaf";
  return s;
}

Envelope testEnvelope() {
  return {"Contact form <form@example.com>", "sales@example.com"};
}

// Holds line breaks, which Commands() needs to show it as "<mail>", and ends without one, so the
// delivery also depends on dotStuff adding the final CR LF before the closing dot.
const std::string testMessage =
    "Subject: t\r\n\r\nYou have received a message from frontend.\r\nHello";

// Everything a test may check after the link and the dialogue are gone. `commands` has the payload
// masked, `transcript` has it as written, and both keep the same indexes.
struct outcome {
  base::Result<void> result;
  std::vector<std::string> commands;
  std::vector<std::string> transcript;
  Step step;  // when the result is a failure
  // How many entries the transcript held when the mail counted as taken.
  std::optional<std::size_t> takenAt;
};

// Plays one delivery from start to end. The defaults describe a server that offers no login or one
// with CRAM-MD5; other logins need their own settings.
outcome run(std::vector<connection> scripts, const Settings& s = testSettings(),
            const Envelope& envelope = testEnvelope(),
            const std::string& mail = testMessage) {
  scriptedLink link(std::move(scripts));
  os::FakeClock clock;
  // The dialogue keeps references to its arguments, so the composer, clock and link are named
  // locals declared ahead of it, and `s` and `envelope` live in the caller until run() returns.
  const Composer compose = [&] { return mail; };
  dialogue<scriptedLink> d(link, s, envelope, compose, clock);
  std::optional<std::size_t> takenAt;
  // The size at that moment is the index of the next entry to be recorded. OnTaken stores the
  // address of this object, so it must be a named function object; a lambda passed directly would
  // become a temporary that is gone before Run.
  const std::function<void()> taken = [&] { takenAt = link.transcript.size(); };
  d.OnTaken(taken);
  auto result = d.Run();
  return {std::move(result), link.Commands(), link.transcript, d.FailedAt(),
          takenAt};
}

// Success gives the empty string, so a table can use an empty `error` for "sent" and compare both
// outcomes with one check.
std::string message(const base::Result<void>& r) {
  return r ? "" : r.error().message;
}

// Base64 of "\0tim\0tanstaaftanstaaf", of "tim", of "tanstaaftanstaaf".
constexpr const char* plainLogin = "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm";
constexpr const char* timB64 = "dGlt";
// What the client writes in answer to the password challenge of LOGIN. The failure tests also
// search error texts for it, since an encoded password gives away as much as the plain one.
constexpr const char* passB64 = "dGFuc3RhYWZ0YW5zdGFhZg==";
// RFC 2195's challenge and the client's answer, both in base64.
constexpr const char* cramChallenge =
    "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
// Stands as the transcript records it, without a line end, whereas the challenge above carries its
// CR LF because it is pasted into a server script.
constexpr const char* cramAnswer =
    "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

const std::string greeting = "220 mx.example.com ESMTP\r\n";
// Five replies, answering MAIL, RCPT, DATA, the end of the payload and QUIT in that order.
// Appended to a script once the greeting, EHLO and any login have theirs.
const std::string tail =
    "250 sender ok\r\n250 recipient ok\r\n354 go ahead\r\n250 queued\r\n221 "
    "bye\r\n";
// The client's half of the same exchange. The MAIL line has no parameters, so tests in which the
// server offers 8BITMIME or SMTPUTF8 supply their own and append this list from its second entry
// on.
const std::vector<std::string> sentTail = {"MAIL FROM:<form@example.com>",
                                           "RCPT TO:<sales@example.com>",
                                           "DATA",
                                           "<mail>",
                                           "QUIT",
                                           "[close]"};

// Takes `a` by value and returns it extended, so braced lists can be joined with the shared tails
// inside one expression.
std::vector<std::string> concat(std::vector<std::string> a,
                                const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DialogueTest, ChoosesTheLoginByTheAuthParameter) {
  struct Case {
    const char* name;
    std::string ehloAuth;  // the AUTH line of the EHLO reply, or empty for none
    std::string serverAuth;
    std::vector<std::string> clientAuth;
  };
  // The AUTH lines use "250-" because "250 HELP" follows and ends the EHLO reply. CRAM-MD5 wins
  // although it stands between the other two, since the choice looks for substrings and not for
  // order. The two LOGIN rows with swapped challenges show that each answer follows the decoded
  // text: a password challenge coming first gets the password first.
  const Case cases[] = {
      {"LOGIN and PLAIN give PLAIN",
       "250-AUTH LOGIN PLAIN\r\n",
       "235 ok\r\n",
       {plainLogin}},
      {"PLAIN alone", "250-AUTH PLAIN\r\n", "235 ok\r\n", {plainLogin}},
      {"LOGIN alone",
       "250-AUTH LOGIN\r\n",
       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n",
       {"AUTH LOGIN", timB64, passB64}},
      {"LOGIN answers by the challenge text",
       "250-AUTH LOGIN\r\n",
       "334 UGFzc3dvcmQ6\r\n334 VXNlcm5hbWU6\r\n235 ok\r\n",
       {"AUTH LOGIN", passB64, timB64}},
      {"CRAM-MD5 among others",
       "250-AUTH LOGIN CRAM-MD5 PLAIN\r\n",
       cramChallenge + std::string("235 ok\r\n"),
       {"AUTH CRAM-MD5", cramAnswer}},
      {"unknown mechanisms give PLAIN",
       "250-AUTH GSSAPI NTLM\r\n",
       "235 ok\r\n",
       {plainLogin}},
      {"keyword in lower case",
       "250-auth PLAIN\r\n",
       "235 ok\r\n",
       {plainLogin}},
      {"no AUTH, no login", "", "", {}},
  };
  Settings s = testSettings();
  // PLAIN and LOGIN would be refused for this remote host without TLS, and the login under test
  // would not be sent.
  s.ImplicitTls = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One segment holds the whole script, so Connect queues it before TLS starts. That is harmless
    // here because with implicit TLS the client reads nothing until StartTls has returned.
    auto out = run({{greeting + "250-mx.example.com\r\n" + c.ehloAuth +
                     "250 HELP\r\n" + c.serverAuth + tail}},
                   s);
    EXPECT_TRUE(out.result) << message(out.result);
    EXPECT_EQ(out.commands,
              concat(concat({"[connect]", "[tls]", "EHLO web1.example.com"},
                            c.clientAuth),
                     sentTail));
  }
}

TEST(DialogueTest, FailedLoginSendsStarThenQuit) {
  struct Case {
    const char* name;
    std::string ehloAuth;
    std::string serverAuth;
    std::vector<std::string> clientAuth;  // what follows EHLO, up to QUIT
    std::string error;
  };
  // The first reply answers the "*" that ends the exchange, the second answers QUIT. If "*" went
  // unanswered, the connection would count as broken and no QUIT would follow.
  const std::string ends = "501 cancelled\r\n221 bye\r\n";
  // Refusals show the code and, if present, the enhanced code, but not the server's words. The
  // unknown LOGIN challenge is quoted because nothing secret has gone out yet, while after PLAIN
  // it is not. In the endless case the first of five 334 replies answers AUTH LOGIN, four rounds
  // answer one challenge each, and the fifth 334 finds the limit of 4 reached and becomes the
  // error.
  const Case cases[] = {
      {"PLAIN refused",
       "250 AUTH PLAIN\r\n",
       "535 5.7.8 bad credentials\r\n" + ends,
       {plainLogin, "*", "QUIT"},
       "AUTH PLAIN: 535 5.7.8"},
      {"PLAIN given a challenge",
       "250 AUTH PLAIN\r\n",
       "334 \r\n" + ends,
       {plainLogin, "*", "QUIT"},
       "AUTH PLAIN: unexpected challenge"},
      {"LOGIN challenge not base64",
       "250 AUTH LOGIN\r\n",
       "334 VXNlcm5hbWU\r\n" + ends,
       {"AUTH LOGIN", "*", "QUIT"},
       "AUTH LOGIN: challenge is not base64"},
      {"LOGIN unknown challenge",
       "250 AUTH LOGIN\r\n",
       "334 SGVsbG86\r\n" + ends,
       {"AUTH LOGIN", "*", "QUIT"},
       "AUTH LOGIN: unexpected challenge \"Hello:\""},
      {"LOGIN password refused",
       "250 AUTH LOGIN\r\n",
       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n535 no\r\n" + ends,
       {"AUTH LOGIN", timB64, passB64, "*", "QUIT"},
       "AUTH LOGIN: 535"},
      {"LOGIN challenges without end",
       "250 AUTH LOGIN\r\n",
       "334 VXNlcm5hbWU6\r\n334 VXNlcm5hbWU6\r\n334 VXNlcm5hbWU6\r\n334 "
       "VXNlcm5hbWU6\r\n"
       "334 VXNlcm5hbWU6\r\n" +
           ends,
       {"AUTH LOGIN", timB64, timB64, timB64, timB64, "*", "QUIT"},
       "AUTH LOGIN: 334"},
      {"CRAM-MD5 refused",
       "250 AUTH CRAM-MD5\r\n",
       cramChallenge + std::string("535 no\r\n") + ends,
       {"AUTH CRAM-MD5", cramAnswer, "*", "QUIT"},
       "AUTH CRAM-MD5: 535"},
      {"AUTH command unknown",
       "250 AUTH PLAIN\r\n",
       "502 5.5.1 unknown\r\n" + ends,
       {plainLogin, "*", "QUIT"},
       "AUTH PLAIN: 502 5.5.1"},
  };
  Settings s = testSettings();
  s.ImplicitTls = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The AUTH line comes last in the EHLO reply here and so has "250 " with a blank; `serverAuth`
    // starts right after it.
    auto out = run(
        {{greeting + "250-mx.example.com\r\n" + c.ehloAuth + c.serverAuth}}, s);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, c.error);
    // The table's `clientAuth` already contains "*" and QUIT, so just the close is added.
    EXPECT_EQ(out.commands,
              concat(concat({"[connect]", "[tls]", "EHLO web1.example.com"},
                            c.clientAuth),
                     {"[close]"}));
  }
}

TEST(DialogueTest, PasswordMechanismsNeedTlsOrALocalHost) {
  struct Case {
    const char* name;
    std::string host;
    std::string mechanisms;
    std::vector<std::string> client;  // after EHLO
    bool sent;
  };
  // The refused rows list QUIT directly after EHLO: the check comes before the AUTH command, so
  // not even the name of the mechanism goes out. CRAM-MD5 passes on the same remote host because
  // its answer holds a keyed hash and not the password.
  const Case cases[] = {
      {"PLAIN to a remote host",
       "mx.example.com",
       "PLAIN",
       {"QUIT", "[close]"},
       false},
      {"LOGIN to a remote host",
       "192.0.2.7",
       "LOGIN",
       {"QUIT", "[close]"},
       false},
      {"CRAM-MD5 anywhere", "mx.example.com", "CRAM-MD5",
       concat({"AUTH CRAM-MD5", cramAnswer}, sentTail), true},
      {"PLAIN to localhost", "localhost", "PLAIN",
       concat({plainLogin}, sentTail), true},
      {"PLAIN to 127.0.0.1", "127.0.0.1", "PLAIN",
       concat({plainLogin}, sentTail), true},
      {"PLAIN to ::1", "::1", "PLAIN", concat({plainLogin}, sentTail), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh settings for each row, with ImplicitTls left alone and no STARTTLS offered, so that
    // the host name and the mechanism decide the outcome.
    Settings s = testSettings();
    s.Host = c.host;
    // CRAM-MD5 needs a challenge before the 235; PLAIN sends its data along with the command and
    // gets the 235 at once.
    const std::string auth = c.mechanisms == "CRAM-MD5"
                                 ? cramChallenge + std::string("235 ok\r\n")
                                 : std::string("235 ok\r\n");
    // In a refused row the client's next command is QUIT, so the script must go on with 221 and
    // not with login replies.
    auto out = run({{greeting + "250-mx\r\n250 AUTH " + c.mechanisms + "\r\n" +
                     (c.sent ? auth + tail : "221 bye\r\n")}},
                   s);
    EXPECT_EQ(out.result.has_value(), c.sent) << message(out.result);
    EXPECT_EQ(out.commands,
              concat({"[connect]", "EHLO web1.example.com"}, c.client));
    if (!c.sent) {
      EXPECT_EQ(message(out.result),
                "AUTH " + c.mechanisms +
                    ": refused to send the password without TLS to " + c.host);
    }
  }
}

TEST(DialogueTest, FollowsTheServerThroughEachStep) {
  // Offers neither STARTTLS nor AUTH, so a script built on it goes from EHLO straight to MAIL.
  const std::string ehlo = "250-mx.example.com\r\n250 HELP\r\n";
  const std::vector<std::string> head = {"[connect]", "EHLO web1.example.com"};
  struct Case {
    const char* name;
    std::vector<connection> server;
    std::vector<std::string> client;
    std::string error;          // empty: sent
    Step step = Step::Connect;  // where it failed, for a failure
  };
  // The link's wording for the end of a script. The dialogue puts the name of the step in front,
  // which is how the expected errors below are built.
  const std::string closed = "read from mx:25: connection closed by the server";
  // A script that stops early stands for a server that hangs up. In "login refused" it stops after
  // the 535: "*" is written, reading its reply fails, the connection counts as broken, and so
  // "[close]" follows without QUIT. A hang-up at RCPT ends likewise and brings no second
  // connection, since that is reserved for MAIL. In the reconnect row the second server offers
  // PLAIN too, which would win a fresh choice, yet LOGIN is used again because the first choice is
  // kept.
  const Case cases[] = {
      {"nobody listening",
       {},
       {},
       "connect to mx:25: connection refused",
       Step::Connect},
      {"closed before the greeting",
       {{""}},
       {"[connect]", "[close]"},
       "greeting: " + closed,
       Step::Greeting},
      {"EHLO after STARTTLS unanswered",
       {{greeting + "250-mx\r\n250 STARTTLS\r\n220 go\r\n", ""}},
       {"[connect]", "EHLO web1.example.com", "STARTTLS", "[tls]",
        "EHLO web1.example.com", "[close]"},
       "EHLO: " + closed,
       Step::Greeting},
      {"login refused",
       {{greeting + "250-mx\r\n250 AUTH PLAIN\r\n535 5.7.8 no\r\n"}},
       {"[connect]", "EHLO web1.example.com", plainLogin, "*", "[close]"},
       "AUTH PLAIN: 535 5.7.8",
       Step::Auth},
      {"plain text without STARTTLS",
       {{greeting + ehlo + tail}},
       concat(head, sentTail),
       ""},
      {"STARTTLS then EHLO again with new extensions",
       {{greeting + "250-mx\r\n250-STARTTLS\r\n250 SMTPUTF8\r\n220 ready\r\n",
         "250-mx\r\n250 8BITMIME\r\n" + tail}},
       concat({"[connect]", "EHLO web1.example.com", "STARTTLS", "[tls]",
               "EHLO web1.example.com",
               "MAIL FROM:<form@example.com> BODY=8BITMIME"},
              {sentTail.begin() + 1, sentTail.end()}),
       ""},
      {"8BITMIME and SMTPUTF8 in any case",
       {{greeting + "250-mx\r\n250-smtputf8\r\n250 8bitmime\r\n" + tail}},
       concat({"[connect]", "EHLO web1.example.com",
               "MAIL FROM:<form@example.com> BODY=8BITMIME SMTPUTF8"},
              {sentTail.begin() + 1, sentTail.end()}),
       ""},
      {"HELO when EHLO is refused, then no extensions",
       {{greeting + "502 5.5.2 no EHLO\r\n250 hello\r\n" + tail}},
       concat({"[connect]", "EHLO web1.example.com", "HELO web1.example.com"},
              sentTail),
       ""},
      {"HELO refused too",
       {{greeting + "502 no EHLO\r\n502 no HELO\r\n"}},
       {"[connect]", "EHLO web1.example.com", "HELO web1.example.com",
        "[close]"},
       "HELO: 502 no HELO",
       Step::Greeting},
      {"greeting refused",
       {{"554 5.3.2 busy\r\n"}},
       {"[connect]", "[close]"},
       "greeting: 554 5.3.2 busy",
       Step::Greeting},
      {"multi-line greeting",
       {{"220-mx.example.com\r\n220 ESMTP\r\n" + ehlo + tail}},
       concat(head, sentTail),
       ""},
      {"STARTTLS refused",
       {{greeting +
         "250-mx\r\n250 STARTTLS\r\n454 4.7.0 TLS not available\r\n"}},
       {"[connect]", "EHLO web1.example.com", "STARTTLS", "[close]"},
       "STARTTLS: 454 4.7.0 TLS not available",
       Step::Tls},
      {"plain text after STARTTLS's reply refused",
       {{greeting + "250-mx\r\n250 STARTTLS\r\n220 ready\r\n250-mx\r\n250 AUTH "
                    "PLAIN\r\n",
         ""}},
       {"[connect]", "EHLO web1.example.com", "STARTTLS", "[close]"},
       "STARTTLS: server sent data before TLS started",
       Step::Tls},
      {"server closes at MAIL: one new connection, same mechanism",
       {{greeting + "250-mx\r\n250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n334 "
                    "UGFzc3dvcmQ6\r\n235 ok\r\n"},
        {greeting +
         "250-mx\r\n250 AUTH PLAIN LOGIN\r\n334 VXNlcm5hbWU6\r\n334 "
         "UGFzc3dvcmQ6\r\n"
         "235 ok\r\n" +
         tail}},
       concat({"[connect]", "EHLO web1.example.com", "AUTH LOGIN", timB64,
               passB64, "MAIL FROM:<form@example.com>", "[close]", "[connect]",
               "EHLO web1.example.com", "AUTH LOGIN", timB64, passB64},
              sentTail),
       ""},
      {"server closes at MAIL twice",
       {{greeting + ehlo}, {greeting + ehlo}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "[close]", "[connect]", "EHLO web1.example.com",
        "MAIL FROM:<form@example.com>", "[close]"},
       "MAIL FROM: read from mx:25: connection closed by the server",
       Step::Mail},
      {"new connection refused",
       {{greeting + ehlo}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "[close]"},
       "connect to mx:25: connection refused",
       Step::Connect},
      {"MAIL refused",
       {{greeting + ehlo + "550 5.7.1 sender refused\r\n221 bye\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "QUIT", "[close]"},
       "MAIL FROM: 550 5.7.1 sender refused",
       Step::Mail},
      {"RCPT refused",
       {{greeting + ehlo + "250 ok\r\n550 5.1.1 no such user\r\n221 bye\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "RCPT TO:<sales@example.com>", "QUIT", "[close]"},
       "RCPT TO: 550 5.1.1 no such user",
       Step::Mail},
      {"RCPT 251 accepted",
       {{greeting + ehlo +
         "250 ok\r\n251 will forward\r\n354 go\r\n250 ok\r\n221 bye\r\n"}},
       concat(head, sentTail),
       ""},
      {"RCPT 260 refused",
       {{greeting + ehlo + "250 ok\r\n260 odd\r\n221 bye\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "RCPT TO:<sales@example.com>", "QUIT", "[close]"},
       "RCPT TO: 260 odd",
       Step::Mail},
      {"DATA refused",
       {{greeting + ehlo +
         "250 ok\r\n250 ok\r\n554 5.5.1 no valid recipients\r\n221 bye\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "RCPT TO:<sales@example.com>", "DATA", "QUIT", "[close]"},
       "DATA: 554 5.5.1 no valid recipients",
       Step::Mail},
      {"mail refused after DATA",
       {{greeting + ehlo +
         "250 ok\r\n250 ok\r\n354 go\r\n552 5.3.4 too big\r\n221 bye\r\n"}},
       concat(head, sentTail),
       "end of DATA: 552 5.3.4 too big",
       Step::Mail},
      {"QUIT refused is still sent",
       {{greeting + ehlo +
         "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n500 what\r\n"}},
       concat(head, sentTail),
       ""},
      {"no answer to QUIT is still sent",
       {{greeting + ehlo + "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"}},
       concat(head, sentTail),
       ""},
      {"closed after RCPT: no QUIT on a dead connection",
       {{greeting + ehlo + "250 ok\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "RCPT TO:<sales@example.com>", "[close]"},
       "RCPT TO: read from mx:25: connection closed by the server",
       Step::Mail},
      {"reply lines with different codes",
       {{greeting + "250-mx\r\n251 odd\r\n"}},
       {"[connect]", "EHLO web1.example.com", "[close]"},
       "EHLO: malformed reply line \"251 odd\"",
       Step::Greeting},
      {"reply without a code",
       {{"hello\r\n"}},
       {"[connect]", "[close]"},
       "greeting: malformed reply line \"hello\"",
       Step::Greeting},
      {"control bytes in a reply shown as ?",
       {{greeting + ehlo + "550 bad\x1b[2J\ttext\r\n221 bye\r\n"}},
       {"[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
        "QUIT", "[close]"},
       "MAIL FROM: 550 bad?[2J?text",
       Step::Mail},
  };
  // A local host, so that LOGIN may go without TLS.
  Settings s = testSettings();
  // The remote default would make the dialogue refuse the LOGIN and PLAIN rows before sending
  // AUTH.
  s.Host = "localhost";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.server, s);
    EXPECT_EQ(message(out.result), c.error);
    // The commands are compared for failures as well: they show whether QUIT was sent, which the
    // error text does not tell.
    EXPECT_EQ(out.commands, c.client);
    // The step is the dialogue's own state, not read from the wording: the
    // same reading failure counts where it happened.
    if (!c.error.empty()) {
      EXPECT_EQ(out.step, c.step);
    }
    // Covers the refusal after DATA too: the payload has gone out by then, but the callback must
    // not run until the server answers it with 250.
    EXPECT_EQ(out.takenAt.has_value(), c.error.empty())
        << "taken exactly when sent";
  }
}

// The step is the dialogue's own state, not its wording: the same reading
// failure counts as the greeting's or the mail's by where it happened.
TEST(DialogueTest, TakenOnceTheEndOfDataIsAccepted) {
  const std::string ehlo = "250-mx.example.com\r\n250 HELP\r\n";
  // The three endings are a normal reply to QUIT, an error reply and none at all. The mail is sent
  // in each, as the reply to QUIT is read and dropped.
  for (const std::string& afterQuit :
       {std::string("221 bye\r\n"), std::string("500 what\r\n"),
        std::string()}) {
    SCOPED_TRACE(afterQuit);
    auto out =
        run({{greeting + ehlo + "250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n" +
              afterQuit}});
    ASSERT_TRUE(out.result) << message(out.result);
    ASSERT_TRUE(out.takenAt);
    ASSERT_LT(*out.takenAt, out.transcript.size());
    // Six entries come first: connect, EHLO, MAIL, RCPT, DATA and the payload. `takenAt` is
    // therefore 6, and entry 6 has to be QUIT.
    EXPECT_EQ(out.commands[*out.takenAt], "QUIT");
  }
}

TEST(DialogueTest, ImplicitTlsStartsBeforeTheGreeting) {
  Settings s = testSettings();
  s.ImplicitTls = true;
  // The server offers STARTTLS although TLS is already on. The client must pass over it, because
  // the link reports itself secure; a STARTTLS command would use up the reply meant for MAIL.
  auto out = run({{greeting + "250-mx\r\n250 STARTTLS\r\n" + tail}}, s);
  EXPECT_TRUE(out.result) << message(out.result);
  EXPECT_EQ(out.commands,
            concat({"[connect]", "[tls]", "EHLO web1.example.com"}, sentTail));
}

TEST(DialogueTest, BadEnvelopeAddressQuitsWithoutMail) {
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string error;
  };
  // The quoted address in the error is the envelope's text as given, including its non-ASCII
  // bytes.
  const Case cases[] = {
      {"sender with a non-ASCII name", "J\xc3\xb6rg <j@example.com>",
       "sales@example.com",
       "sender address \"J\xc3\xb6rg <j@example.com>\": non-ASCII character in "
       "address"},
      {"recipient list", "form@example.com", "a@example.com, b@example.com",
       "recipient address \"a@example.com, b@example.com\": not a single RFC "
       "5322 address"},
      {"empty recipient", "form@example.com", "",
       "recipient address \"\": no address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The addresses are parsed after the session is set up, so the script has to provide a
    // complete login, followed by the reply to QUIT. CRAM-MD5 allows that without TLS.
    auto out = run({{greeting + "250-mx\r\n250 AUTH CRAM-MD5\r\n" +
                     cramChallenge + "235 ok\r\n221 bye\r\n"}},
                   testSettings(), {c.from, c.to});
    EXPECT_EQ(message(out.result), c.error);
    EXPECT_EQ(out.step, Step::Mail);
    // No MAIL line appears, for a bad recipient either: both addresses are parsed before the first
    // of the mail commands.
    EXPECT_EQ(out.commands,
              (std::vector<std::string>{"[connect]", "EHLO web1.example.com",
                                        "AUTH CRAM-MD5", cramAnswer, "QUIT",
                                        "[close]"}));
  }
}

TEST(DialogueTest, DataIsDotStuffedOnTheWire) {
  auto out = run({{greeting + "250 mx\r\n" + tail}}, testSettings(),
                 testEnvelope(), "Subject: t\r\n\r\n.\r\n..two\r\nend.");
  ASSERT_TRUE(out.result) << message(out.result);
  // Entry 5 is the payload, after connect, EHLO, MAIL, RCPT and DATA. Asserting this first keeps
  // the next check from comparing a command with the mail.
  ASSERT_EQ(out.commands[5], "<mail>");
  // The lone dot became two and "..two" gained a third, while the dot in "end." stays single
  // because it does not start a line. The closing dot shows without its CR LF, which the link
  // strips from each write.
  EXPECT_EQ(out.transcript[5], "Subject: t\r\n\r\n..\r\n...two\r\nend.\r\n.");
}

// The message is composed only once the server has taken DATA, so that its
// Date is the moment of sending; a refused DATA never composes it.
TEST(DialogueTest, ComposesOnceDataIsAccepted) {
  struct Case {
    const char* name;
    std::string dataReply;
    std::vector<std::string> beforeCompose;  // commands sent when composing
    int composed;
  };
  // Ends with DATA and has no "<mail>": at the time of composing, the payload has not been
  // written.
  const std::vector<std::string> upToData = {
      "[connect]", "EHLO web1.example.com", "MAIL FROM:<form@example.com>",
      "RCPT TO:<sales@example.com>", "DATA"};
  const Case cases[] = {
      {"accepted", "354 go\r\n250 queued\r\n221 bye\r\n", upToData, 1},
      {"refused", "554 no\r\n221 bye\r\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand and not through run(), because the composer has to look at this link while the
    // delivery is under way.
    scriptedLink link(
        {{greeting + "250 mx\r\n250 ok\r\n250 ok\r\n" + c.dataReply}});
    os::FakeClock clock;
    int composed = 0;
    std::vector<std::string> seen;
    const Composer compose = [&] {
      ++composed;
      // A snapshot taken inside the call. It stays empty when the composer is not called, which is
      // what the refused row expects.
      seen = link.Commands();
      return testMessage;
    };
    const Settings s = testSettings();
    const Envelope envelope = testEnvelope();
    dialogue<scriptedLink> d(link, s, envelope, compose, clock);
    // The refused row ends in a failure, and what counts here is whether and when the composer
    // ran, so the result is dropped.
    static_cast<void>(d.Run());
    EXPECT_EQ(composed, c.composed);
    EXPECT_EQ(seen, c.beforeCompose);
  }
}

TEST(DialogueTest, LimitsWhatAServerCanMakeItBuffer) {
  struct Case {
    const char* name;
    std::string server;
    std::string error;
  };
  std::string manyLines;
  // Makes 100 continuation lines. The limit is checked after a line is stored and says that more
  // follow, so the 100th line ends the reading and "250 end" is not reached. A reply whose 100th
  // line is its last would pass.
  for (std::size_t i = 0; i < maxReplyLines; ++i)
    manyLines += "250-X" + std::to_string(i) + "\r\n";
  // The limit counts the code but not the line end: "220 " plus 2044 bytes makes 2048 and passes,
  // one byte more makes 2049 and fails. The endless line has no LF to wait for: reads of 512 bytes
  // bring the buffer to 2048 after four and to 2560 after the fifth, where the reader gives up
  // with most of the 100,000 bytes unread.
  const Case cases[] = {
      {"line at the limit",
       "220 " + std::string(maxLineBytes - 4, 'x') + "\r\n250 mx\r\n" + tail,
       ""},
      {"line over the limit",
       "220 " + std::string(maxLineBytes - 3, 'x') + "\r\n",
       "greeting: reply line longer than 2048 bytes"},
      {"endless line", "220 " + std::string(100'000, 'x'),
       "greeting: reply line longer than 2048 bytes"},
      {"too many lines", greeting + manyLines + "250 end\r\n",
       "EHLO: reply longer than 100 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run({{c.server}});
    EXPECT_EQ(message(out.result), c.error);
  }
}

// Moves a failure across every operation of a full delivery, like Beast's
// fail_count tests: each point fails the sending cleanly until the failure
// reaches QUIT, which does not matter; no failure text shows a secret.
TEST(DialogueTest, EveryFailurePointIsHandled) {
  // The second EHLO reply belongs to the TLS segment, so the sweep also passes through STARTTLS,
  // the handshake and a LOGIN with both answers. AUTH offered in the first reply is not used, as
  // STARTTLS comes before the login.
  const std::vector<connection> scripts = {
      {greeting + "250-mx\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n220 go\r\n",
       "250-mx\r\n250 AUTH LOGIN\r\n334 VXNlcm5hbWU6\r\n334 "
       "UGFzc3dvcmQ6\r\n235 ok\r\n" +
           tail}};
  const Settings s = testSettings();
  const Envelope envelope = testEnvelope();
  const Composer compose = [] { return testMessage; };
  std::string lastError;
  std::size_t n = 0;
  // The bound turns a delivery that would fail at every point into a failed test instead of an
  // endless loop.
  for (; n < 5000; ++n) {
    beast::test::fail_count fc(n);
    // Reads of one byte make each byte of each reply a separate failure point. The scripts are
    // copied, so each round starts with a full set.
    scriptedLink link(scripts, &fc, 1);
    os::FakeClock clock;
    dialogue<scriptedLink> d(link, s, envelope, compose, clock);
    auto result = d.Run();
    if (result) break;
    lastError = result.error().message;
    SCOPED_TRACE(lastError);
    EXPECT_EQ(lastError.find(s.Password), std::string::npos);
    EXPECT_EQ(lastError.find(passB64), std::string::npos);
    // Each failure here comes from the link, whose texts name the operation and host:port. Finding
    // them shows that the dialogue adds its step to the text and does not replace it.
    EXPECT_NE(lastError.find("mx:25"), std::string::npos);
    // The transcript is empty when connecting itself failed, since then nothing was opened that
    // could be closed.
    EXPECT_TRUE(link.transcript.empty() || link.transcript.back() == "[close]");
  }
  // The first point that does not fail the sending is QUIT: the one before
  // it, the last byte of the server's "250 queued", still did.
  EXPECT_LT(n, 5000u);
  EXPECT_TRUE(lastError.starts_with("end of DATA: read from mx:25: "))
      << lastError;
  EXPECT_GT(n,
            200u);  // reads byte by byte: the failure went through every reply
}

// True when `text` holds any run of 6 bytes of `secret`, control bytes also
// in their "?" form: enough of a secret to count as shown.
bool showsPartOf(const std::string& text, const std::string& secret) {
  // Control bytes in a reply are shown as "?", so a leaked "pass\x01word" would appear as
  // "pass?word" and a search for the raw secret would miss it.
  std::string masked = secret;
  for (char& c : masked) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes in
    // the comparison below.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '?';
  }
  constexpr std::size_t window = 6;
  for (const std::string& form : {secret, masked}) {
    // Tries each start position: a secret of 16 bytes gives 11 windows. One shorter than 6 bytes
    // gives none and so does not count as shown.
    for (std::size_t at = 0; at + window <= form.size(); ++at) {
      if (text.find(form.substr(at, window)) != std::string::npos) return true;
    }
  }
  return false;
}

// Servers that copy the login into their replies: whole, cut short, split
// over the lines of one reply, decoded, or as a challenge.
TEST(DialogueTest, ServerEchoingTheLoginDoesNotLeakIt) {
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    std::string mechanisms;
    std::string server;  // after the EHLO reply
    std::string error;
  };
  // Answers "*" and QUIT. The row with a line without a code leaves these out, because a malformed
  // reply breaks the connection and nothing more is sent on it.
  const std::string ends = "501 no\r\n221 bye\r\n";
  // During the login no server text is shown at all, so the expected errors end after the codes or
  // a fixed phrase. In the first row the echo is split between two lines, and "5.7.8" survives
  // because the first line starts with it.
  const Case cases[] = {
      {"PLAIN echoed over two lines", "form@example.com", "S3cr3t-PW-xyzzy",
       "PLAIN",
       "535-5.7.8 bad AUTH PLAIN AGZvcm1AZXhhbXBsZS5jb20AUzNjc\r\n"
       "535 jN0LVBXLXh5enp5\r\n" +
           ends,
       "AUTH PLAIN: 535 5.7.8"},
      {"PLAIN echoed cut short", "form@example.com", "S3cr3t-PW-xyzzy", "PLAIN",
       "535 AGZvcm1AZXhhbXBsZS5jb20AUzNjcjN0LV\r\n" + ends, "AUTH PLAIN: 535"},
      {"PLAIN echoed whole and decoded", "tim", "tanstaaftanstaaf", "PLAIN",
       "535 bad AHRpbQB0YW5zdGFhZnRhbnN0YWFm (tanstaaftanstaaf)\r\n" + ends,
       "AUTH PLAIN: 535"},
      {"password with a control byte", "tim", "pass\x01word\x7fsecret", "PLAIN",
       "535 5.7.8 wrong password pass\x01word\x7fsecret\r\n" + ends,
       "AUTH PLAIN: 535 5.7.8"},
      {"PLAIN echoed as a challenge", "tim", "tanstaaftanstaaf", "PLAIN",
       "334 AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n" + ends,
       "AUTH PLAIN: unexpected challenge"},
      {"LOGIN password echoed", "tim", "tanstaaftanstaaf", "LOGIN",
       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n"
       "535 5.7.8 no dGFuc3RhYWZ0YW5zdGFhZg\r\n" +
           ends,
       "AUTH LOGIN: 535 5.7.8"},
      {"LOGIN password echoed as a challenge", "tim", "tanstaaftanstaaf",
       "LOGIN",
       "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n"
       "334 dGFuc3RhYWZ0YW5zdGFhZg==\r\n" +
           ends,
       "AUTH LOGIN: unexpected challenge"},
      {"CRAM-MD5 answer echoed", "tim", "tanstaaftanstaaf", "CRAM-MD5",
       cramChallenge + std::string("535 ") + cramAnswer + "\r\n" + ends,
       "AUTH CRAM-MD5: 535"},
      {"echo on a line without a code", "tim", "tanstaaftanstaaf", "PLAIN",
       "AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n", "AUTH PLAIN: malformed reply line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = testSettings();
    // Lets PLAIN and LOGIN go out to the remote host; without it there would be no login for the
    // server to echo.
    s.ImplicitTls = true;
    s.Username = c.user;
    s.Password = c.password;
    auto out = run(
        {{greeting + "250-mx\r\n250 AUTH " + c.mechanisms + "\r\n" + c.server}},
        s);
    const std::string text = message(out.result);
    EXPECT_EQ(text, c.error);
    // The same bytes the dialogue encodes for PLAIN: a zero byte, the user, a zero byte and the
    // password. The zero bytes are added as characters, since a string literal would end at the
    // first one.
    const std::string plain = std::string(1, '\0') + c.user + '\0' + c.password;
    // Looks for pieces of the secrets independently of the expected text, so a table entry that
    // came to include part of an echo would still fail. The CRAM-MD5 answer is not in this list;
    // the comparison above covers it.
    for (const std::string& secret :
         {c.password, encodeBase64(plain), encodeBase64(c.password)}) {
      EXPECT_FALSE(showsPartOf(text, secret)) << secret;
    }
  }
}

// After the login, replies keep their text, less every part of a secret,
// looked for in the raw bytes and across the lines of a reply.
TEST(DialogueTest, LaterRepliesHideWhatTheLoginSent) {
  struct Case {
    const char* name;
    std::string password;
    std::string mailReply;  // the reply to MAIL FROM
    std::string error;
  };
  // Base64 of "\0tim\0tanstaaftanstaaf", cut in two.
  const std::string head = "AHRpbQB0YW5z";
  // Follows directly on `head`; the two joined are the data of `plainLogin`.
  const std::string rest = "dGFhZnRhbnN0YWFm";
  // In the split login each line gets its own mark, and the blank between the marks comes from
  // joining the lines. The cut one shows 6 bytes, above the minimum run of 4. "staaft" is no word
  // of the password but does run across its middle, "tan-staaft-anstaaf". The password with
  // control bytes is found because hiding comes before they are turned into "?".
  const Case cases[] = {
      {"no secret in the reply", "tanstaaftanstaaf",
       "550 5.7.1 sender refused\r\n", "MAIL FROM: 550 5.7.1 sender refused"},
      {"password with control bytes", "pa\x1bss\tword",
       "550 you are pa\x1bss\tword\r\n", "MAIL FROM: 550 you are [hidden]"},
      {"login split over two lines", "tanstaaftanstaaf",
       "550-saw AUTH PLAIN " + head + "\r\n550 " + rest + " ok\r\n",
       "MAIL FROM: 550 saw AUTH PLAIN [hidden] [hidden] ok"},
      {"login cut short", "tanstaaftanstaaf",
       "550 saw " + head.substr(0, 6) + "\r\n", "MAIL FROM: 550 saw [hidden]"},
      {"part of the password", "tanstaaftanstaaf", "550 who is staaft?\r\n",
       "MAIL FROM: 550 who is [hidden]?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = testSettings();
    // PLAIN may go to a local host without TLS. The login has to succeed here, so that its data is
    // among the secrets by the time MAIL is answered.
    s.Host = "localhost";
    s.Password = c.password;
    auto out = run({{greeting + "250-mx\r\n250 AUTH PLAIN\r\n235 ok\r\n" +
                     c.mailReply + "221 bye\r\n"}},
                   s);
    EXPECT_EQ(message(out.result), c.error);
  }
}

TEST(DotStuffTest, DoublesLeadingDotsAndEndsTheData) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The empty mail has no line end, so it gets one before the closing dot. A mail that already
  // ends in CR LF gets no second one, which would add a blank line. A lone dot inside the mail is
  // doubled, or the server would take it for the end of the data and the rest for commands.
  const Case cases[] = {
      {"", "\r\n.\r\n"},
      {"a", "a\r\n.\r\n"},
      {"a\r\n", "a\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"a\r\n.\r\n", "a\r\n..\r\n.\r\n"},
      {"a\r\n..b.\r\nc.d", "a\r\n...b.\r\nc.d\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dotStuff(c.in), c.out);
  }
}

TEST(CramMd5Test, MatchesRfc2195) {
  // Takes the challenge already decoded, angle brackets included, because the hash covers exactly
  // these bytes. The result is the text before base64; `cramAnswer` is its encoded form.
  EXPECT_EQ(cramMd5Response("tim", "tanstaaftanstaaf",
                            "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
}

}  // namespace
}  // namespace smtp
