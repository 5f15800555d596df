"""Many idle and slow connections held at once against a running server, then
fresh clients' POST /api/captcha/new timed one after another.

    idle.py <port> <server pid> <idle> <slow> <fresh>

<idle> connections each get one answered request (GET /idle, a 404) and then
stay silent; <slow> connections send a request line and then one header byte
every 10 s (slowloris). Then <fresh> clients, each on a new connection, post
once. Prints one RESULT line: connections held, fresh answers and their
p50/p99/max latency, the server's resident memory and threads.

Client sockets are spread over 127.0.0.2-127.0.0.255 as source addresses, so
that loopback ports never run short; this process raises its own open-files
limit to the hard limit.
"""

import resource
import socket
import sys
import time

import wire

port, server_pid, idle_count, slow_count, fresh_count = (int(a) for a in sys.argv[1:6])

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))



def connect():
    return wire.connect(port)


def read_answer(s):
    return wire.read_answer(s)[0]


status_of = wire.status_of


held = []
for _ in range(idle_count):
    s = connect()
    s.sendall(b"GET /idle HTTP/1.1\r\nHost: b\r\n\r\n")
    read_answer(s)
    held.append(s)

slow = []
for _ in range(slow_count):
    s = connect()
    s.sendall(b"POST /api/captcha/new HTTP/1.1\r\nHost: b\r\n")
    slow.append(s)

dripper = wire.Dripper(slow, 10)

latencies = []
failures = 0
for _ in range(fresh_count):
    started = time.monotonic()
    try:
        s = connect()
        s.sendall(b"POST /api/captcha/new HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
        if read_answer(s) == 200:
            latencies.append(time.monotonic() - started)
        else:
            failures += 1
        s.close()
    except OSError:
        failures += 1

rss_kb = status_of(server_pid, "VmRSS")
threads = status_of(server_pid, "Threads")
# Connections still open from the server's side: a read that would block.
alive = 0
for s in held + slow:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1, socket.MSG_PEEK) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
dripper.stop()

latencies.sort()


def pct(p):
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000 if latencies else 0


print("RESULT held=%d/%d fresh_ok=%d failures=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "rss_mb=%.1f threads=%d" % (alive, idle_count + slow_count, len(latencies), failures,
                                  pct(0.5), pct(0.99), pct(1.0) if latencies else 0,
                                  rss_kb / 1024, threads))
