"""What the HTTP load runs share: loopback connections spread over many
source addresses, reading one answer, and a figure of a running process."""

import os
import socket
import sys
import threading
import time

_source = [0]


def connect(port, timeout=30):
    """A connection to 127.0.0.1:<port> from one of 127.0.0.2-127.0.0.255 in
    turn, so that loopback ports never run short."""
    _source[0] += 1
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.%d" % (2 + _source[0] % 254), 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def read_answer(s):
    """Reads one answer with a Content-Length; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ", 2)[1]), rest[:length]


def status_of(pid, key):
    """A figure of /proc/<pid>/status, such as VmRSS (kB) or Threads."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, process, who):
    """Returns once 127.0.0.1:<port> accepts; ends the run, naming `who`,
    when `process` ends first or nothing accepts within 10 s."""
    for _ in range(400):
        if process.poll() is not None:
            sys.exit("%s: a process ended at start" % who)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.025)
    sys.exit("%s: nothing accepts on %d" % (who, port))


class Dripper:
    """Sends one byte on each of `sockets` every `gap` seconds, on a thread
    of its own, until stopped: slowloris clients."""

    def __init__(self, sockets, gap):
        self.sockets, self.gap = sockets, gap
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(self.gap):
            for s in self.sockets:
                try:
                    s.sendall(b"X")
                except OSError:
                    pass

    def stop(self):
        self.done.set()
        self.thread.join()


def write_config(work, port, lifetime, extra=""):
    """Writes a server configuration for 127.0.0.1:<port> with its own
    picture folder under `work`, challenges living `lifetime` (a duration
    text), and `extra` lines; returns its path. The mail server named is
    never reached by these runs."""
    images = os.path.join(work, "images-%d" % port)
    os.mkdir(images)
    conf = os.path.join(work, "server-%d.conf" % port)
    with open(conf, "w") as f:
        f.write('bind_host = "127.0.0.1"\nbind_port = %d\nsmtp_host = "localhost"\n'
                'smtp_port = 2525\nsmtp_username = "form@example.com"\n'
                'smtp_password = "bench"\nsmtp_receiver = "sales@example.com"\n'
                'captcha_directory = "%s"\ncaptcha_expiration = "%s"\n%s'
                % (port, images, lifetime, extra))
    return conf
