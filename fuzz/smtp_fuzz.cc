// SMTP client against a scripted server: the input's first bytes choose the
// connection and the password, the rest is what the server sends. Never a
// crash, the connection always closed, and no failure text holds the password
// or 8 bytes in a row of anything the login sent (the password's own parts
// may match fixed texts, which the fuzzer finds quickly).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/os/fake.h"
#include "platform/smtp/dialogue.h"

namespace {

// Serves `script` in reads of at most `chunk` bytes, across every
// connection; records what the client writes.
class scriptedServer {
 public:
  scriptedServer(std::string_view bytes, std::size_t readSize)
      : script(bytes), chunk(readSize) {}

  base::Result<void> Connect(os::TimePoint) {
    if (connects++ == 3) return base::Fail("connect to mx:25: refused");
    open = true;
    return {};
  }
  base::Result<void> StartTls(os::TimePoint) {
    secure = true;
    return {};
  }
  bool Secure() const { return secure; }
  std::string ClientName() const { return "localhost"; }
  base::Result<std::size_t> ReadSome(std::span<char> into, os::TimePoint) {
    fuzz::Check(open, "read on a closed connection");
    if (script.empty())
      return base::Error{base::Code::Closed, "read from mx:25: closed"};
    const std::size_t n = std::min({into.size(), chunk, script.size()});
    std::copy_n(script.begin(), n, into.begin());
    script.remove_prefix(n);
    return n;
  }
  base::Result<void> Write(std::string_view bytes, os::TimePoint) {
    fuzz::Check(open, "write on a closed connection");
    written.emplace_back(bytes);
    return {};
  }
  void Close() {
    open = false;
    secure = false;
  }

  bool open = false;
  std::vector<std::string> written;

 private:
  std::string_view script;
  std::size_t chunk;
  int connects = 0;
  bool secure = false;
};

// What the login put on the wire: the initial response of AUTH and each
// line after it up to the end of the login.
std::vector<std::string> loginSecrets(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool inLogin = false;
  for (std::string line : lines) {
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    if (line.starts_with("AUTH ")) {
      inLogin = true;
      const std::size_t blank = line.find(' ', 5);
      if (blank != std::string::npos) out.push_back(line.substr(blank + 1));
    } else if (line == "*" || line == "QUIT" || line.starts_with("MAIL ") ||
               line.starts_with("EHLO ")) {
      inLogin = false;
    } else if (inLogin) {
      out.push_back(line);
    }
  }
  return out;
}

// True when `text` holds a run of 8 bytes of `secret`: a part long enough
// that no fixed text holds it by chance.
bool showsRunOf(std::string_view text, std::string_view secret) {
  constexpr std::size_t run = 8;
  for (std::size_t at = 0; at + run <= secret.size(); ++at) {
    if (text.find(secret.substr(at, run)) != std::string_view::npos)
      return true;
  }
  return secret.size() < run && text.find(secret) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input = fuzz::Text(data, size);
  if (input.size() < 2) return 0;
  const auto flags = static_cast<unsigned char>(input[0]);
  const std::size_t length = static_cast<unsigned char>(input[1]) % 24;
  input.remove_prefix(2);
  if (input.size() < length) return 0;
  smtp::Settings s;
  s.Host = flags & 1 ? "localhost" : "mx.example.com";
  s.ImplicitTls = (flags & 2) != 0;
  s.Username = "form@example.com";
  // A prefix no fixed text holds, so that finding the password means it leaked.
  s.Password = "Pw#" + std::string(input.substr(0, length)) + "#wP";
  input.remove_prefix(length);
  const std::size_t chunk = flags & 4 ? 512 : 1 + (flags >> 3) % 8;

  const smtp::Envelope envelope{"Contact form <form@example.com>",
                                "sales@example.com"};
  const smtp::Composer compose = [] {
    return std::string("Subject: Hello\r\n\r\nHello\r\n.\r\n");
  };
  scriptedServer server(input, chunk);
  os::FakeClock clock;
  smtp::dialogue<scriptedServer> d(server, s, envelope, compose, clock);
  auto result = d.Run();
  fuzz::Check(!server.open, "the connection was left open");
  if (result) return 0;
  const std::string& text = result.error().message;
  fuzz::Check(text.find(s.Password) == std::string::npos,
              "the password is in a failure text");
  for (const std::string& secret : loginSecrets(server.written)) {
    fuzz::Check(!showsRunOf(text, secret),
                "a failure text holds part of what the login sent");
  }
  return 0;
}
