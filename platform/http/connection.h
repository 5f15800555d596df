// Internal to this folder: what the event loops and their connections share,
// and the start of one connection's work.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http/server.h"
#include "platform/os/report_limit.h"

namespace http {

class connection;

// One event loop: an io_context run by one thread, and the connections it
// runs. The lists are touched only on the loop's own thread.
struct eventLoop {
  boost::asio::io_context context{1};
  // Checks the deadlines of the loop's connections at every tick. Made with
  // the loop, it also opens the loop's epoll, wake-up and timer descriptors
  // now: created lazily by the first connection, they would fail when
  // descriptors run out.
  boost::asio::steady_timer tick{context};
  bool ticking = false;
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work;
  std::list<connection*> all;
  std::list<connection*> idle;  // waiting for a request, oldest first
  // Receiving a request's header, in the order their headers began.
  std::list<connection*> receiving;
  // Answers waiting for the loop's ready work to run before they are sent.
  int deferredAnswers = 0;
};

// How far the server is in stopping.
enum class stopMode : int { running, draining, closing };

struct Server::shared {
  std::string address;
  const Router* router = nullptr;  // null: `handler` serves every request
  Handler handler;
  Limits limits;
  std::size_t maxConnections = 0;

  std::vector<std::unique_ptr<eventLoop>> loops;
  int runningLoops = 1;      // loops with a thread; new connections go to them
  std::atomic<int> mode{0};  // a stopMode
  std::atomic<std::size_t> open{0};  // connections of this server

  // Used only on the first loop's thread.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::optional<boost::asio::steady_timer> retryTimer;
  std::optional<boost::asio::steady_timer> stopTimer;
  std::size_t nextLoop = 0;
  os::Duration retryDelay{};  // zero: the last accept succeeded
  std::optional<os::TimePoint> lastRetryReport;
  os::TimePoint stopDeadline{};
  bool forcedClose = false;
  std::optional<base::Error> failure;  // accepting failed for good

  // Lines for requests refused by the blocking executor, and for requests
  // and connections ended by a failure; each kind at most a few a second.
  os::ReportLimit refusalLines{"http: blocking work refused"};
  os::ReportLimit failureLines{"http: request or connection ended"};

  bool Stopping() const {
    return mode.load(std::memory_order_relaxed) !=
           static_cast<int>(stopMode::running);
  }
};

// Starts serving `socket`, accepted for `loop`; runs on the loop's thread.
// Applies the connection cap first.
void startConnection(const std::shared_ptr<Server::shared>& common,
                     eventLoop& loop, boost::asio::ip::tcp::socket socket);

// Limits::DeadlineClock, or the real clock when it is null.
os::Clock& deadlineClock(const Server::shared& s);

// On the loop's thread: ends the steps of the loop's connections whose
// deadline is before `now` (on Limits::DeadlineClock).
void checkDeadlines(eventLoop& loop, os::TimePoint now);

// On the loop's thread: closes the loop's idle connections, or every one
// when `all`.
void closeConnections(eventLoop& loop, bool all);

}  // namespace http
