// HTTP request stream: the input is what one client sends on one connection,
// served in this process by the connection code of platform/http (through a
// socket pair) with a router holding a route that reads the body and one
// that does not. Never a crash, and what comes back is a
// sequence of whole answers, each with a status, Date and a Content-Length
// its body matches (an answer to HEAD has no body; 1xx, 204 and 304 have no
// length either).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/connection.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

void readBody(http::ResponseWriter& w, const http::Request& r) {
  auto body = r.ReadBody();
  fuzz::Check(!body || body->size() <= http::MaxBodyBytes,
              "a body beyond the limit reached the handler");
  w.Header().Set("Content-Type", "text/plain");
  w.Write(body ? std::to_string(body->size()) : "none");
}

void ignoreBody(http::ResponseWriter& w, const http::Request& r) {
  fuzz::Check(r.Path == "/ignore", "a route got another path");
  w.WriteHeader(204);
}

// What every connection shares: the router and short limits.
std::shared_ptr<const http::Server::shared> common() {
  static http::Router router;
  static const auto state = [] {
    router.Handle("/read", readBody);
    router.Handle("/ignore", ignoreBody);
    http::Limits limits;
    limits.HeaderTimeout = std::chrono::seconds(5);
    limits.IdleTimeout = std::chrono::seconds(5);
    return std::make_shared<const http::Server::shared>(
        http::Server::shared{[](http::ResponseWriter& w,
                                const http::Request& r) { router.Serve(w, r); },
                             limits});
  }();
  return state;
}

// Lets `fd` hold `bytes` unsent (beyond the system's default when the
// process may raise it).
void bufferFor(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Serves `bytes` as one connection's input on this thread, through a socket
// pair, and returns what the server sent. No thread is started (they are
// slow under the sanitizers): the input is written whole and its end
// signalled first, and the server's end may hold every answer unread. Inputs
// are at most 64 KiB (fuzz/run sets -max_len), so a few MiB hold both.
std::string exchange(std::string_view bytes) {
  fuzz::Check(bytes.size() <= 65536, "an input over 64 KiB");
  int ends[2];
  fuzz::Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0,
              "no socket pair");
  const int client = ends[0];
  bufferFor(client, 1 << 20);
  bufferFor(ends[1], 8 << 20);
  fuzz::Check(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(bytes.size()),
              "the input was not taken whole");
  ::shutdown(client, SHUT_WR);
  http::serveConnection(ends[1], common());  // closes ends[1]
  std::string answers;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(client);
  return answers;
}

std::size_t decimal(std::string_view text) {
  std::size_t v = 0;
  for (char c : text) {
    fuzz::Check(c >= '0' && c <= '9' && v < (std::size_t{1} << 40),
                "a bad Content-Length");
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  return v;
}

// Checks one answer at the front of `stream` and removes it.
void takeAnswer(std::string_view& stream) {
  const std::size_t end = stream.find("\r\n\r\n");
  fuzz::Check(end != std::string_view::npos, "an answer's header is cut");
  const std::string_view head = stream.substr(0, end + 2);
  stream.remove_prefix(end + 4);
  fuzz::Check(
      (head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) &&
          head.size() > 12 && head[12] == ' ',
      "a bad status line");
  const int status =
      (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  const bool bodiless = status < 200 || status == 204 || status == 304;
  bool dated = false;
  std::size_t length = 0;
  bool counted = false;
  for (std::size_t at = head.find("\r\n") + 2; at < head.size();) {
    const std::size_t eol = head.find("\r\n", at);
    const std::string_view line = head.substr(at, eol - at);
    at = eol + 2;
    if (line.starts_with("Date: ")) dated = true;
    if (line.starts_with("Content-Length: ")) {
      length = decimal(line.substr(16));
      counted = true;
    }
  }
  fuzz::Check(status < 200 || dated, "an answer without Date");
  fuzz::Check(bodiless != counted, "Content-Length missing or not allowed");
  if (bodiless) return;
  // The answer to HEAD comes without its body: the next answer follows.
  if (stream.starts_with("HTTP/1.")) return;
  fuzz::Check(stream.size() >= length || stream.empty(),
              "an answer's body is cut");
  stream.remove_prefix(std::min(length, stream.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string answers = exchange(fuzz::Text(data, size));
  std::string_view stream = answers;
  while (!stream.empty()) takeAnswer(stream);
  return 0;
}
