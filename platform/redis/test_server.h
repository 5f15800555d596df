// A real redis-server for one test: started on 127.0.0.1 at a free port with
// a throwaway directory and no persistence, stopped when the object goes.
// Header-only, for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/temp_dir.h"

namespace redis {

class TestServer {
 public:
  // Starts the server with `extraArgs` appended to its command line
  // ("--requirepass", "x"); aborts the test program when it cannot.
  explicit TestServer(std::vector<std::string> extraArgs = {})
      : dir("redis-test"), extra(std::move(extraArgs)) {
    for (int attempt = 0; attempt < 5 && pid <= 0; ++attempt) {
      port = freePort();
      Start();
    }
    if (pid <= 0) {
      std::fprintf(stderr, "redis-server did not start\n");
      std::abort();
    }
  }
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int Port() const { return port; }
  bool Running() const { return pid > 0; }
  pid_t Pid() const { return pid; }

  // Starts the server again at the same port after Stop(); pid stays 0
  // when it did not come up.
  void Start() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    std::vector<std::string> args = {"/usr/bin/redis-server",
                                     "--bind",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(port),
                                     "--dir",
                                     dir.Path(),
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--daemonize",
                                     "no"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {  // only async-signal-safe calls until exec
      // The server ends with the test program, even one that crashed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(argv[0], argv.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    // The server says when it listens; reading its log blocks until then,
    // and end of file means it gave up (the port was taken meanwhile).
    std::string log;
    char buffer[4096];
    while (log.find("Ready to accept connections") == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      log.append(buffer, static_cast<std::size_t>(n));
    }
    if (log.find("Ready to accept connections") == std::string::npos) {
      ::close(out[0]);
      ::waitpid(child, nullptr, 0);
      std::fputs(log.c_str(), stderr);
      return;
    }
    pid = child;
    // Later log lines are read and dropped so the server never blocks.
    drain = std::thread([fd = out[0]] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
    if (drain.joinable()) drain.join();
  }

 private:
  static int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      std::abort();
    ::close(s);
    return ntohs(a.sin_port);
  }

  os::TempDir dir;
  std::vector<std::string> extra;
  int port = 0;
  pid_t pid = 0;
  std::thread drain;
};

}  // namespace redis
