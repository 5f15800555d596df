"""The spool through a mail server outage, on loopback.

    outage.py <server> <work folder> <forms>

Starts the built server with mail_spool_directory set and its mail server
down (a free port nobody listens on), with bench/load/soak/soak_getrandom.c
preloaded (FAKE_GETRANDOM) so that each challenge's digits are known. Keeps
<forms> right answers (each answered 200 once kept, its first attempt
refused), then starts an aiosmtpd server on that port and waits until every
kept form is delivered. Samples the server's threads, descriptors and memory
every 0.2 s throughout, and the mail server's connections at once. Prints one
RESULT line and exits non-zero unless every form arrived exactly once.
"""

import collections
import json
import os
import re
import socket
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "soak"))

from aiosmtpd.controller import Controller  # noqa: E402
from aiosmtpd.smtp import SMTP  # noqa: E402

import harness  # noqa: E402
from common import request, start_server  # noqa: E402
from soak import RandomLog  # noqa: E402

server_bin, work, forms = sys.argv[1], sys.argv[2], int(sys.argv[3])
SENDERS = 8
DRAIN_LIMIT = 20 * 60  # seconds: a bound on the run, far above the drain


class Sink:
    """Counts the mails of each form and the connections open at once."""

    def __init__(self):
        self.lock = threading.Lock()  # guards every field below
        self.counts = collections.Counter()
        self.total = 0
        self.open = 0
        self.most_open = 0
        self.first = None
        self.last = None

    async def handle_DATA(self, server, session, envelope):
        text = envelope.content.decode("utf-8", "replace")
        with self.lock:
            self.total += 1
            now = time.monotonic()
            self.first = self.first or now
            self.last = now
            for found in re.findall(r"outage-(\d+)-form", text):
                self.counts[found] += 1
        return "250 queued"

    def opened(self, change):
        with self.lock:
            self.open += change
            self.most_open = max(self.most_open, self.open)


sink = Sink()


class CountingSMTP(SMTP):
    def connection_made(self, transport):
        sink.opened(1)
        super().connection_made(transport)

    def connection_lost(self, error):
        sink.opened(-1)
        super().connection_lost(error)


class CountingController(Controller):
    def factory(self):
        return CountingSMTP(self.handler)


class Sampler(threading.Thread):
    """The server's threads, descriptors and resident memory, 5 times a second."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most_threads = 0
        self.most_fds = 0
        self.peak_rss_kb = 0
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.wait(0.2):
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    status = dict(line.split(":", 1) for line in f if ":" in line)
                self.most_threads = max(self.most_threads, int(status["Threads"]))
                self.peak_rss_kb = int(status["VmHWM"].split()[0])
                self.most_fds = max(self.most_fds, len(os.listdir("/proc/%d/fd" % self.pid)))
            except (OSError, KeyError, ValueError):
                return


def keep_forms(port, log):
    """Issues the challenges on one connection (the draws of one follow each
    other in the log) and answers them from SENDERS connections."""
    pending = collections.deque()
    statuses = collections.Counter()
    lock = threading.Condition()
    done = [False]

    def answer():
        conn = socket.create_connection(("127.0.0.1", port))
        while True:
            with lock:
                while not pending and not done[0]:
                    lock.wait()
                if not pending:
                    break
                n, challenge_id, digits = pending.popleft()
            body = json.dumps({"name": "Ann", "email": "ann@example.org",
                               "message": "outage-%d-form" % n, "captchaId": challenge_id,
                               "captchaDigits": digits}).encode()
            status, _ = request(conn, b"POST", b"/api/contact/send", body)
            with lock:
                statuses[status] += 1
        conn.close()

    workers = [threading.Thread(target=answer) for _ in range(SENDERS)]
    for w in workers:
        w.start()
    conn = socket.create_connection(("127.0.0.1", port))
    for n in range(forms):
        status, answer_body = request(conn, b"POST", b"/api/captcha/new")
        if status != 200:
            raise RuntimeError("challenge %d answered %d" % (n, status))
        challenge_id = json.loads(answer_body)["id"]
        digits = log.digits_of(challenge_id)
        with lock:
            pending.append((n, challenge_id, digits))
            lock.notify()
    conn.close()
    with lock:
        done[0] = True
        lock.notify_all()
    for w in workers:
        w.join()
    return statuses


def kept_files(spool):
    return sum(1 for name in os.listdir(spool) if name.endswith(".mail"))


def main():
    mail_port = harness.free_port()
    port = harness.free_port()
    spool = os.path.join(work, "outage-spool")
    os.makedirs(spool, exist_ok=True)
    process, log, errors_path = start_server(
        server_bin, work, "outage", port, mail_port,
        'mail_spool_directory = "%s"\n' % spool)
    sampler = Sampler(process.pid)
    mail = None
    try:
        sampler.start()
        random_log = RandomLog(log)
        random_log.calls()  # the process key, drawn at start
        started = time.monotonic()
        statuses = keep_forms(port, random_log)
        kept_in = time.monotonic() - started
        kept = kept_files(spool)
        threads_while_down = sampler.most_threads
        mail = CountingController(sink, hostname="127.0.0.1", port=mail_port)
        mail.start()
        back = time.monotonic()
        while time.monotonic() - back < DRAIN_LIMIT:
            with sink.lock:
                arrived = len(sink.counts)
            if arrived >= forms and kept_files(spool) == 0:
                break
            if process.poll() is not None:
                break  # it died: what arrived is all there will be
            time.sleep(0.5)
        time.sleep(2)  # a late duplicate would show now
        alive = process.poll() is None
    finally:
        sampler.stopped.set()
        process.terminate()
        process.wait()
        if mail:
            mail.stop()
    with sink.lock:
        once = sum(1 for c in sink.counts.values() if c == 1)
        twice = sum(1 for c in sink.counts.values() if c > 1)
        total, most_open = sink.total, sink.most_open
        first = (sink.first - back) if sink.first else -1
        drain = (sink.last - sink.first) if sink.first else -1
    failed = len(os.listdir(os.path.join(spool, "failed")))
    with open(errors_path, "rb") as f:
        stderr_lines = f.read().count(b"\n")
    ok = alive and once == forms and twice == 0 and total == forms and failed == 0
    print("RESULT forms=%d answered=%s kept_in=%.1fs kept_files=%d delivered_once=%d "
          "delivered_more=%d mails=%d failed=%d server_back_to_first_mail=%.1fs "
          "first_to_last_mail=%.1fs mail_connections_at_once=%d threads_max=%d "
          "threads_max_while_down=%d fds_max=%d peak_rss_mb=%.1f stderr_lines=%d alive=%s"
          % (forms, dict(statuses), kept_in, kept, once, twice, total, failed, first, drain,
             most_open, sampler.most_threads, threads_while_down, sampler.most_fds,
             sampler.peak_rss_kb / 1024, stderr_lines, alive))
    sys.exit(0 if ok else 1)


main()
