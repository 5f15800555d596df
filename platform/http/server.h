// The HTTP/1.1 (and 1.0) server: one listening TCP socket, one thread per
// connection, persistent connections with pipelined requests answered in
// order, chunked request bodies, and the defences in Limits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/http.h"
#include "platform/os/clock.h"

namespace http {

// The server's defences. The defaults are generous for real clients; tests
// shorten the times.
struct Limits {
  // Request line plus header fields; a larger header is answered with 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // From a request's first byte (or the connection's start) to the end of
  // its header; a slower client is disconnected.
  os::Duration HeaderTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request, and how
  // long any read of a body or write of an answer may go without progress.
  os::Duration IdleTimeout = std::chrono::seconds(60);
  // A body the handler did not read is received and dropped up to this size
  // so the connection can carry on; a larger one closes the connection.
  std::size_t MaxDiscardBytes = 1 << 20;
  // Waits between accept retries; empty means sleeping. Tests record the
  // waits instead.
  std::function<void(os::Duration)> Pause;
};

class Server {
 public:
  // `address` is "host:port" with a numeric host, an IPv6 host in brackets
  // ("[::1]:8000"); port 0 picks a free port. An empty `handler` serves
  // every request through DefaultRouter().
  explicit Server(std::string address, Handler handler = {},
                  Limits limits = {});
  // REQUIRES: Serve is not running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Fails with a text such as
  // "listen tcp 127.0.0.1:8000: bind: address already in use".
  base::Result<void> Listen();

  // The port listened at. REQUIRES: Listen succeeded.
  int Port() const;

  // Accepts connections and serves each on its own thread, until accepting
  // fails for good ("accept tcp <address>: <system text>") or Close is
  // called (Code::Closed). Failures the system reports as temporary (out of
  // descriptors or memory, an aborted connection) are retried after 5 ms,
  // doubling per failure in a row up to 1 s, with one line on standard error
  // per retry ("http: accept: too many open files; retrying in 5ms").
  // Connection threads outlive Serve and the Server.
  // REQUIRES: Listen succeeded.
  base::Error Serve();

  // Listen, then Serve; returns only on failure.
  base::Error ListenAndServe();

  // Makes Serve return. Thread-safe.
  void Close();

  // What the connection threads share; they keep it alive after the Server.
  struct shared;

 private:
  base::Result<int> openListener();
  // Reports `reason` and waits before the next accept: 5 ms after a success,
  // twice the last wait after a failure, at most 1 s.
  void backOff(const std::string& reason);

  std::string address;
  std::shared_ptr<const shared> common;
  int listener = -1;
  os::Duration retryDelay =
      os::Duration::zero();  // zero: the last accept succeeded
  std::atomic<bool> closed{false};
};

}  // namespace http
