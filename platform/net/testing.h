// Helpers of the network clients' tests: a throwaway CA with its
// certificates, and a test server run as a child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace net::testing {

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A throwaway CA, a certificate it signs for "localhost" and 127.0.0.1, one
// it signs for another name, and a second CA that signed neither.
inline bool makeCertificates(const std::filesystem::path& dir) {
  const std::string script = "set -e; cd '" + dir.string() + R"('
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
for ca in ca other; do
  openssl req -x509 $ec -keyout $ca.key -out $ca.pem -days 2 -subj "/CN=Throwaway $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
done
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > good.ext
printf 'subjectAltName=DNS:wrong.example.com\n' > wrong.ext
for cert in good wrong; do
  openssl req $ec -keyout $cert.key -out $cert.csr -subj /CN=$cert
  openssl x509 -req -in $cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile $cert.ext -out $cert.pem
done
)";
  const std::string command =
      "{ " + script + "\n} >'" + (dir / "openssl.log").string() + "' 2>&1";
  return std::system(command.c_str()) == 0;
}

// A test server as a child process, killed when this goes: `args` is the
// program and its arguments; its standard error goes to `log`.
class readyChild {
 public:
  // Starts it and waits for its "ready <port>" line; port 0 on failure.
  readyChild(const std::filesystem::path& log, std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) !=
        0)
      pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (pid > 0) port = readPort(out[0]);
    ::close(out[0]);
  }
  ~readyChild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  readyChild(const readyChild&) = delete;
  readyChild& operator=(const readyChild&) = delete;

  std::uint16_t port = 0;

 private:
  // A generous bound for a loaded machine; the server is usually up in
  // a fraction of a second.
  static std::uint16_t readPort(int fd) {
    std::string line;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return 0;
      char c;
      if (::read(fd, &c, 1) != 1) return 0;
      if (c == '\n') break;
      line += c;
    }
    if (!line.starts_with("ready ")) return 0;
    return static_cast<std::uint16_t>(std::stoi(line.substr(6)));
  }

  pid_t pid = -1;
};

}  // namespace net::testing
