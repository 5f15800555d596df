"""Connections that send nearly all of a 1 MiB body and then drip, against a
running server, with its peak resident memory.

    drip.py <port> <server pid> <connections> <seconds>

Each connection posts to /api/contact/send with a Content-Length of 1 MiB,
sends all but the last KiB as fast as the server takes it, then one byte a
second for the rest of <seconds>. Prints one RESULT line: answers by status,
connections the server closed, and the server's resident memory now and at
its peak (VmHWM).

Sources spread over 127.0.0.2-127.0.0.255; this process raises its own
open-files limit to the hard limit.
"""

import resource
import select
import socket
import sys
import time

port, server_pid, count, seconds = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

BODY = 1 << 20
HEAD = (b"POST /api/contact/send HTTP/1.1\r\nHost: b\r\nContent-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n" % BODY)
CHUNK = b"x" * 65536


def status_of(key):
    with open("/proc/%d/status" % server_pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


conns = {}  # socket -> bytes of the body sent
answers = {}
closed = 0
for i in range(count):
    s = socket.socket()
    s.bind(("127.0.0.%d" % (2 + i % 254), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(HEAD)
    s.setblocking(False)
    conns[s] = 0


def take_answers(ready):
    global closed
    for s in ready:
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        if data.startswith(b"HTTP/1.1 "):
            code = data[9:12].decode()
            answers[code] = answers.get(code, 0) + 1
        if not data:
            closed += 1
            del conns[s]
            s.close()


REST = BODY - 1024  # sent at once; the rest drips
by_fd = {s.fileno(): s for s in conns}
poller = select.poll()
for fd in by_fd:
    poller.register(fd, select.POLLIN | select.POLLOUT)
deadline = time.monotonic() + seconds
last_drip = time.monotonic()
while conns and time.monotonic() < deadline:
    for fd, events in poller.poll(200):
        s = by_fd.get(fd)
        if s is None or s not in conns:
            continue
        if events & (select.POLLIN | select.POLLHUP | select.POLLERR):
            take_answers([s])
            if s not in conns:
                poller.unregister(fd)
                del by_fd[fd]
                continue
        if events & select.POLLOUT:
            try:
                conns[s] += s.send(CHUNK[:min(len(CHUNK), REST - conns[s])])
            except OSError:
                pass
            if conns[s] >= REST:
                poller.modify(fd, select.POLLIN)
    now = time.monotonic()
    if now - last_drip >= 1:
        last_drip = now
        for s in list(conns):
            if conns[s] >= REST:
                try:
                    s.send(b"x")
                except OSError:
                    pass

print("RESULT connections=%d answers=%s closed_by_server=%d open=%d rss_mb=%.1f peak_rss_mb=%.1f"
      % (count, ",".join("%s:%d" % kv for kv in sorted(answers.items())) or "none", closed,
         len(conns), status_of("VmRSS") / 1024, status_of("VmHWM") / 1024))
for s in conns:
    s.close()
