// The HTTP/1.1 (and 1.0) server: one listening TCP socket, a few event loops
// that each run many connections, a bounded executor for handlers that may
// block,
// persistent connections with pipelined requests answered in order, chunked
// request bodies, the defences in Limits and an orderly stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/result.h"
#include "platform/http/executor.h"
#include "platform/http/http.h"
#include "platform/http/router.h"
#include "platform/os/clock.h"

namespace http {

// Descriptors one task of the blocking executor may hold at once: a mail
// attempt's socket with its event loop's epoll and wake-up descriptors, and
// a file. Whoever submits blocking work keeps within it.
inline constexpr std::size_t DescriptorsPerBlockingTask = 4;

// The descriptors that the connection cap chosen by default (MaxConnections
// 0) leaves to the rest of the process, out of an open-file limit of
// `limit`: room for BlockingThreads tasks holding DescriptorsPerBlockingTask
// each, and 64 more for picture and sound files, the store's connections and
// the operator's listener; a tenth of the limit when that is more.
std::size_t DescriptorReserve(std::size_t limit);

// The server's defences. The defaults are generous for real clients; tests
// shorten the times.
struct Limits {
  // Request line plus header fields; a larger header is answered with 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // Everything buffered for one request beyond its body: the header, chunk
  // sizes and extensions, trailer fields. A request that needs more is
  // answered 400 (or the handler's answer to an unreadable body) and the
  // connection closed.
  std::size_t MaxBufferedBytes = 32 * 1024;
  // From a request's first byte (or the connection's start) to the end of
  // its header; a slower client is disconnected.
  os::Duration HeaderTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request, and how
  // long writing one answer may take.
  os::Duration IdleTimeout = std::chrono::seconds(60);
  // From the end of a request's header to the end of its body, whether the
  // body is read for the handler or dropped.
  os::Duration BodyTimeout = std::chrono::seconds(30);
  // A body the handler did not read is received and dropped up to this size
  // so the connection can carry on; a larger one closes the connection.
  std::size_t MaxDiscardBytes = 1 << 20;
  // The bytes of request bodies all servers of the process may hold at once
  // (counted in GlobalStats().BodyBytesHeld), charged as the bytes arrive,
  // not for the length a header declares. A body that would take more is
  // answered 503 and its connection closed.
  std::int64_t BodyBudgetBytes = std::int64_t{64} << 20;
  // Open connections at most; 0 picks the descriptors still free at Listen
  // less DescriptorReserve. At the cap a new connection closes the oldest
  // idle one of its loop, else the one of its loop that has been receiving
  // its header longest (a client too slow to finish one makes room), or is
  // closed at once when its loop has neither.
  std::size_t MaxConnections = 0;
  // Event loops, each a thread; 0 picks one per processor the process may
  // run on.
  int Loops = 0;
  // How long Shutdown lets requests in progress run before closing them.
  os::Duration StopTimeout = std::chrono::seconds(60);
  // Waits between accept retries; empty means a timer on the accepting loop.
  // Tests record the waits instead.
  std::function<void(os::Duration)> Pause;
  // The clock that spaces the accept retry lines (at most one a second);
  // null means the real clock. Must outlive the server.
  os::Clock* ReportClock = nullptr;
  // The clock of the time limits above (header, body, idle, write); null
  // means the real clock. The loops look at it every tick (an eighth of the
  // shortest limit, 1 to 250 ms of real time). Must outlive the server.
  os::Clock* DeadlineClock = nullptr;
  // Where handlers that may block run; null means BlockingExecutor(). A
  // request it refuses is answered at once as its route's Busy handler
  // says. Must outlive the server.
  Executor* Blocking = nullptr;
};

class Server {
 public:
  // `address` is "host:port" with a numeric host, an IPv6 host in brackets
  // ("[::1]:8000"); port 0 picks a free port. Requests go to `handler`,
  // which gets every request body read for it and runs on the blocking
  // executor; an empty `handler` serves through DefaultRouter().
  explicit Server(std::string address, Handler handler = {},
                  Limits limits = {});
  // Requests go to `router`, each served as its route's options say.
  // `router` must outlive the server.
  Server(std::string address, const Router& router, Limits limits = {});
  // REQUIRES: Serve is not running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. Fails with a text such as
  // "listen tcp 127.0.0.1:8000: bind: address already in use".
  base::Result<void> Listen();

  // The port listened at. REQUIRES: Listen succeeded.
  int Port() const;

  // Runs the event loops (the calling thread is one of them) and accepts
  // connections until accepting fails for good ("accept tcp <address>:
  // <system text>") or the server is stopped by Shutdown or Close
  // (Code::Closed, after every connection has ended or the stop's time
  // bound has passed). Failures the system reports as temporary (out of
  // descriptors or memory, an aborted connection) are retried after 5 ms,
  // doubling per failure in a row up to 1 s, with at most one line a second
  // on standard error ("http: accept: too many open files; retrying in
  // 5ms"). Handlers still running on the blocking executor after a stop's bound
  // are left to finish unanswered.
  // REQUIRES: Listen succeeded; called once.
  base::Error Serve();

  // Listen, then Serve.
  base::Error ListenAndServe();

  // The orderly stop: accepting ends, idle connections are closed at once,
  // requests in progress are answered and then their connections closed
  // (no further request is read), and Serve returns when none is left, or
  // after Limits::StopTimeout, when the rest are closed. Thread-safe,
  // async-signal-unsafe; later calls do nothing more.
  void Shutdown();

  // Stops at once: like Shutdown, but every connection is closed now.
  // Thread-safe.
  void Close();

  // True once Shutdown or Close was called. Cheap; thread-safe.
  bool Stopping() const;

  // What the loops and connections share; it lives as long as any of them.
  struct shared;

 private:
  std::shared_ptr<shared> common;
  // Why no event loop could be made (descriptors ran out), or empty.
  std::string loopFailure;
};

}  // namespace http
