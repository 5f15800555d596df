"""The HTTP bounds under three floods, for each server binary given:

    bounds.py <server> [<server to compare> ...]

1. declared bodies: DECLARED connections send the header of POST
   /api/contact/send with Content-Length: 1048576 and then nothing; FRESH
   fresh clients then each take a challenge and send a form with a wrong
   answer. Counts their statuses (418 is right; 503 means the budget locked
   them out) and the server's resident memory.
2. slowloris at the cap: the server runs with an open-files limit of
   CAP_FILES; SLOW connections (more than its cap) send a request line and
   then one header byte a second; FRESH fresh clients then each ask for a
   challenge. Counts answers and resets.
3. a blocking flood: the challenge store is a redis-server stopped with
   SIGSTOP; BLOCKED clients ask for a challenge at once. Samples the
   server's threads (the bound is 64 on the executor plus the loops and a
   few fixed ones), counts the statuses, then sends SIGCONT and times the
   next challenge.
Everything listens on 127.0.0.1; every run is bounded; every process and
folder made here is removed at the end.

Settings (environment): DECLARED (1000), FRESH (50), CAP_FILES (2048),
SLOW (2000), BLOCKED (400).
"""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import wire

declared = int(os.environ.get("DECLARED", "1000"))
fresh = int(os.environ.get("FRESH", "50"))
cap_files = int(os.environ.get("CAP_FILES", "2048"))
slow_count = int(os.environ.get("SLOW", "2000"))
blocked = int(os.environ.get("BLOCKED", "400"))
servers = sys.argv[1:]
if not servers:
    sys.exit("usage: bounds.py <server> [<server> ...]")

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
work = tempfile.mkdtemp(prefix="http-bounds-")
running = []


def start(argv, port):
    process = subprocess.Popen(argv, stderr=open(os.path.join(work, "err-%d" % port), "w"),
                               stdout=subprocess.DEVNULL)
    running.append(process)
    wire.wait_port(port, process, "bench/load/http/bounds")
    return process


def stop(process):
    process.send_signal(signal.SIGCONT)
    process.kill()
    process.wait()
    running.remove(process)


def start_server(binary, files=None, store=None):
    port = wire.free_port()
    extra = 'captcha_store = "%s"\n' % store if store else ""
    conf = wire.write_config(work, port, "1m", extra)
    argv = [binary, "-c", conf]
    if files:
        argv = ["prlimit", "--nofile=%d:%d" % (files, files)] + argv
    return start(argv, port), port


def exchange(port, request):
    """(status, body) of one request on a new connection, or (None, reason)."""
    try:
        s = wire.connect(port, timeout=15)
        try:
            s.sendall(request)
            return wire.read_answer(s)
        finally:
            s.close()
    except OSError as e:
        return None, type(e).__name__


def challenge(port):
    return exchange(port, b"POST /api/captcha/new HTTP/1.1\r\nHost: b\r\n"
                          b"Connection: close\r\nContent-Length: 0\r\n\r\n")


def wrong_form(challenge_id):
    body = ('{"name":"Ann Example","email":"ann@example.org","phone":"+1 555 0100",'
            '"company":"Acme","message":"Hello","captchaId":"%s",'
            '"captchaDigits":"000000"}' % challenge_id).encode()
    return (b"POST /api/contact/send HTTP/1.1\r\nHost: b\r\nConnection: close\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
            % (len(body), body))


def tally(statuses):
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return " ".join("%s:%d" % (k, v) for k, v in sorted(counts.items(), key=str))


def declared_bodies(binary):
    process, port = start_server(binary)
    held = []
    for _ in range(declared):
        s = wire.connect(port)
        s.sendall(b"POST /api/contact/send HTTP/1.1\r\nHost: b\r\n"
                  b"Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n")
        held.append(s)
    statuses = []
    for _ in range(fresh):
        status, body = challenge(port)
        if status != 200:
            statuses.append("challenge-%s" % status)
            continue
        challenge_id = body.split(b'"id":"')[1].split(b'"')[0].decode()
        statuses.append(exchange(port, wrong_form(challenge_id))[0])
    rss = wire.status_of(process.pid, "VmRSS") / 1024
    for s in held:
        s.close()
    stop(process)
    return "forms %s; rss %.1f MB" % (tally(statuses), rss)


def slowloris(binary):
    process, port = start_server(binary, files=cap_files)
    slow = []
    for _ in range(slow_count):
        try:
            s = wire.connect(port)
            s.sendall(b"POST /api/captcha/new HTTP/1.1\r\nHost: b\r\n")
            slow.append(s)
        except OSError:
            pass
    dripper = wire.Dripper(slow, 1)
    statuses = [challenge(port)[0] for _ in range(fresh)]
    dripper.stop()
    threads = wire.status_of(process.pid, "Threads")
    for s in slow:
        s.close()
    stop(process)
    return "fresh %s (None: reset or closed); threads %d" % (tally(statuses), threads)


def blocking_flood(binary):
    redis_port = wire.free_port()
    redis = start(["redis-server", "--port", str(redis_port), "--bind", "127.0.0.1",
                   "--save", "", "--appendonly", "no"], redis_port)
    process, port = start_server(binary, store="redis://127.0.0.1:%d/0" % redis_port)
    first = challenge(port)[0]
    redis.send_signal(signal.SIGSTOP)
    statuses = []
    lock = threading.Lock()

    def ask():
        status = challenge(port)[0]
        with lock:
            statuses.append(status)

    clients = [threading.Thread(target=ask) for _ in range(blocked)]
    for c in clients:
        c.start()
    most = 0
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        most = max(most, wire.status_of(process.pid, "Threads"))
        time.sleep(0.02)
    redis.send_signal(signal.SIGCONT)
    started = time.monotonic()
    after = challenge(port)[0]
    back_ms = (time.monotonic() - started) * 1000
    for c in clients:
        c.join()
    stop(process)
    stop(redis)
    return ("first %s; most threads %d; the %d waiting: %s; after SIGCONT %s in %.0f ms"
            % (first, most, blocked, tally(statuses), after, back_ms))


try:
    print("load %s" % open("/proc/loadavg").read().split()[0])
    for name, part in (("1. %d declared 1 MiB bodies, %d fresh forms" % (declared, fresh),
                        declared_bodies),
                       ("2. %d slowloris, open files %d, %d fresh challenges"
                        % (slow_count, cap_files, fresh), slowloris),
                       ("3. redis stopped, %d challenges at once" % blocked, blocking_flood)):
        print(name)
        for binary in servers:
            print("   %s: %s" % (binary, part(binary)))
finally:
    for p in list(running):
        stop(p)
    shutil.rmtree(work, ignore_errors=True)
