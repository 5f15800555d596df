"""What the HTTP load runs share: loopback connections spread over many
source addresses, reading one answer, and a figure of a running process."""

import socket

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
