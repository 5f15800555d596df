// HTTP request stream: the input is what one client sends on one connection
// to the server in this process (platform/http's event loop on a loopback
// port), serving a router with a route that reads the body and one that does
// not. Never a crash, and what comes back is a
// sequence of whole answers, each with a status, Date and a Content-Length
// its body matches (an answer to HEAD has no body; 1xx, 204 and 304 have no
// length either).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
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

// The server, started once on a loopback port with one event loop and
// never stopped; returns its port.
int serverPort() {
  static http::Router router;
  static const int port = [] {
    router.Handle("/read", readBody);
    router.Handle("/ignore", ignoreBody);
    http::Limits limits;
    limits.HeaderTimeout = std::chrono::seconds(5);
    limits.IdleTimeout = std::chrono::seconds(5);
    limits.BodyTimeout = std::chrono::seconds(5);
    limits.Loops = 1;
    auto* server = new http::Server("127.0.0.1:0", router, limits);
    fuzz::Check(server->Listen().has_value(), "cannot listen");
    std::thread([server] { static_cast<void>(server->Serve()); }).detach();
    return server->Port();
  }();
  return port;
}

// Each connection comes from another address of 127.0.0.0/8: the closed
// ones wait out TIME_WAIT, and one source address would run out of ports.
int connectTo(int port) {
  static std::uint32_t next = 0;
  const std::uint32_t n = next++ % (250 * 250);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr =
      htonl((127u << 24) | ((1 + n / 250) << 16) | ((1 + n % 250) << 8) | 1u);
  fuzz::Check(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0,
              "cannot bind");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fuzz::Check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0,
              "cannot connect");
  return fd;
}

// Sends `bytes` as one connection's input, ends the sending and returns what
// the server sent until it closed. No thread is started per input (they are
// slow under the sanitizers): the answers to at most 64 KiB of input
// (fuzz/run sets -max_len) wait in the receive buffer while it is sent.
std::string exchange(std::string_view bytes) {
  fuzz::Check(bytes.size() <= 65536, "an input over 64 KiB");
  const int fd = connectTo(serverPort());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n =
        ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early
    at += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answers;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
