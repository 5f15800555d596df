// Internal to this folder: a connected TCP socket as the synchronous stream
// that Beast's read and write algorithms take, with a time limit on waiting.
// Asio's own sockets cannot time out a blocking read, which a thread per
// connection needs against clients that stall.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace http {

class socketStream {
 public:
  using clock = std::chrono::steady_clock;

  // Takes ownership of the connected socket `descriptor`.
  explicit socketStream(int descriptor) : fd(descriptor) {}
  ~socketStream();
  socketStream(const socketStream&) = delete;
  socketStream& operator=(const socketStream&) = delete;

  // Every read and write from now on fails with beast::error::timeout once
  // `deadline` has passed.
  void SetDeadline(clock::time_point deadline) {
    fixedDeadline = deadline;
    inactivity = clock::duration::zero();
  }
  // Every read and write from now on may wait up to `limit` for progress.
  void SetInactivityLimit(clock::duration limit) { inactivity = limit; }

  // Beast's SyncReadStream and SyncWriteStream. A read at end of stream fails
  // with asio's eof. The forms without an error_code are declared only to
  // satisfy Beast's concept checks and are never defined.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers,
                        boost::system::error_code& ec) {
    iovec iov[maxBuffers];
    return receive(iov, fill(iov, buffers), ec);
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers,
                         boost::system::error_code& ec) {
    iovec iov[maxBuffers];
    return send(iov, fill(iov, buffers), ec);
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers);

  // Ends the sending direction, then reads and drops what the peer still
  // sends (up to a bound, for at most a second) before closing, so that the
  // peer receives the last answer instead of a reset.
  void LingeringClose();

  int Descriptor() const { return fd; }

 private:
  static constexpr int maxBuffers = 16;

  template <class BufferSequence>
  static int fill(iovec* iov, const BufferSequence& buffers) {
    int n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < maxBuffers;
         ++it) {
      auto b = boost::asio::buffer(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  std::size_t receive(iovec* iov, int count, boost::system::error_code& ec);
  std::size_t send(iovec* iov, int count, boost::system::error_code& ec);
  // Waits until the socket is ready for `events` or the time limit passes.
  bool wait(short events, boost::system::error_code& ec);

  int fd;
  clock::time_point fixedDeadline = clock::time_point::max();
  clock::duration inactivity =
      clock::duration::zero();  // zero: use fixedDeadline
};

}  // namespace http
