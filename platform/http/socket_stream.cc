/*
 * Runs blocking-style reads and writes over a socket with a limit on waiting. receive and send try
 * the system call first and turn to wait, which polls, only when the socket reports EAGAIN, so the
 * limit needs a non-blocking descriptor. Interrupted calls are repeated; other failures come back
 * in the error_code with a count of 0. LingeringClose drains the peer through receive, and the
 * descriptor itself stays open until the destructor.
 */
#include "platform/http/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>

namespace http {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

error_code systemError(int err) {
  return error_code(err, boost::system::system_category());
}

// The lingering close drops at most this much of what the peer still sends.
constexpr std::size_t lingerBytes = 256 * 1024;
constexpr auto lingerTime = std::chrono::seconds(1);

}  // namespace

socketStream::~socketStream() { ::close(fd); }

bool socketStream::wait(short events, error_code& ec) {
  // Taken once, before the loop, so that a poll interrupted by a signal resumes with the time left
  // instead of starting the limit anew.
  const auto deadline = inactivity > clock::duration::zero()
                            ? clock::now() + inactivity
                            : fixedDeadline;
  for (;;) {
    int timeoutMs = -1;
    if (deadline != clock::time_point::max()) {
      const auto left = deadline - clock::now();
      if (left <= clock::duration::zero()) {
        ec = beast::error::timeout;
        return false;
      }
      // Rounded up, so that the wait never ends before the deadline.
      timeoutMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    // Errors and hang-ups also make poll return a positive count; the caller's next recvmsg or
    // sendmsg then reports them.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      ec = systemError(errno);
      return false;
    }
  }
}

std::size_t socketStream::receive(iovec* iov, int count, error_code& ec) {
  ec = {};
  // Without buffer space recvmsg could return 0, which would be mistaken for end of stream below.
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    const ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = systemError(errno);
      return 0;
    }
    if (!wait(POLLIN, ec)) return 0;
  }
}

std::size_t socketStream::send(iovec* iov, int count, error_code& ec) {
  ec = {};
  if (count == 0) return 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = systemError(errno);
      return 0;
    }
    if (!wait(POLLOUT, ec)) return 0;
  }
}

void socketStream::LingeringClose() {
  ::shutdown(fd, SHUT_WR);
  // A fixed deadline, because an inactivity limit would start again at each wait and let a
  // trickling peer hold up the close.
  SetDeadline(clock::now() + lingerTime);
  char scratch[4096];
  std::size_t dropped = 0;
  while (dropped < lingerBytes) {
    iovec iov{scratch, sizeof scratch};
    error_code ec;
    const std::size_t n = receive(&iov, 1, ec);
    if (ec) return;
    dropped += n;
  }
}

}  // namespace http
