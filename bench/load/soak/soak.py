"""A bounded soak of the built server on loopback with mixed traffic:
challenges at a fixed rate, right and wrong answers (the right ones mailed to
a local SMTP sink), malformed requests, slow clients and idle connections.
Every 10 s it samples the server's resident memory, open descriptors,
threads and the pictures on disk; at the end it checks that no answer was a
5xx, that every request got the answer its kind calls for, and that every
right answer produced exactly one mail.

The server runs with tests/fake_getrandom.c preloaded (its splitmix64 stream), so the soak knows each
challenge's digits (the trick of the black-box tests, with a stream that does
not repeat); only one thread issues challenges, so the random draws of one
challenge follow each other in the log.

Writes samples.csv, summary.json and soak.png (through plot.py) into OUT.
Settings (environment): SERVER, FAKE_GETRANDOM, OUT, DURATION (seconds,
default 600), RATE (challenges per second, default 50), LIFETIME (seconds a
challenge lives, default 20), IDLE (idle connections, default 50), SLOW
(slow clients, default 4).
"""

import asyncio
import collections
import csv
import json
import os
import queue
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.client

from aiosmtpd.controller import Controller

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import harness  # noqa: E402  the replay of a challenge's draws

ID_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
SAMPLE_EVERY = 10.0


MASK = (1 << 64) - 1


def stream_byte(i):
    """Byte `i` of fake_getrandom.c's splitmix64 stream: the top byte of
    SplitMix64(i)."""
    z = (i * 0x9E3779B97F4A7C15 + 0x9E3779B97F4A7C15) & MASK
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return (z ^ (z >> 31)) >> 56


def stream(offset, length):
    return bytes(stream_byte(offset + i) for i in range(length))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RandomLog:
    """Reads the fake getrandom's log as it grows and replays a challenge's
    draws: batches of length + length // 4 bytes, bytes above
    255 - 256 % mod dropped."""

    def __init__(self, path):
        self.path = path
        self.file = None
        self.pending = ""

    def calls(self):
        if self.file is None:
            self.file = open(self.path)
        self.pending += self.file.read()
        lines = self.pending.split("\n")
        self.pending = lines.pop()
        return sorted(tuple(int(n) for n in line.split()) for line in lines)

    def digits_of(self, challenge_id, length=6):
        calls = self.calls()
        data = [b for offset, size in calls for b in stream(offset, size)]
        drawn = "".join(ID_CHARS[v] for v in harness.replay_mod(data, 20, 62))
        if drawn != challenge_id:
            raise RuntimeError("replayed id %s, server said %s" % (drawn, challenge_id))
        return "".join(str(v) for v in harness.replay_mod(data, length, 10))


class Sink:
    """aiosmtpd handler: counts the mails of each challenge id."""

    def __init__(self):
        self.lock = threading.Lock()  # guards counts and total
        self.counts = collections.Counter()
        self.total = 0

    async def handle_DATA(self, server, session, envelope):
        text = envelope.content.decode("utf-8", "replace")
        with self.lock:
            self.total += 1
            for found in re.findall(r"soak-([A-Za-z0-9]{20})", text):
                self.counts[found] += 1
        return "250 queued"


class Tally:
    """Requests by kind and answers by (kind, status), thread-safe."""

    def __init__(self):
        self.lock = threading.Lock()  # guards every field below
        self.requests = collections.Counter()
        self.statuses = collections.Counter()
        self.errors = collections.Counter()

    def add(self, kind, status, expected):
        with self.lock:
            self.requests[kind] += 1
            self.statuses["%s %s" % (kind, status)] += 1
            if status != expected:
                self.errors["%s: %s instead of %s" % (kind, status, expected)] += 1

    def snapshot(self):
        with self.lock:
            return dict(self.requests), dict(self.errors)


class Soak:

    def __init__(self):
        self.server_bin = os.environ["SERVER"]
        self.preload = os.environ["FAKE_GETRANDOM"]
        self.out = os.environ["OUT"]
        self.duration = float(os.environ.get("DURATION", "600"))
        self.rate = float(os.environ.get("RATE", "50"))
        self.lifetime = int(os.environ.get("LIFETIME", "20"))
        self.idle_count = int(os.environ.get("IDLE", "50"))
        self.slow_count = int(os.environ.get("SLOW", "4"))
        self.work = tempfile.mkdtemp(prefix="soak-")
        self.images = os.path.join(self.work, "images")
        os.mkdir(self.images)
        self.tally = Tally()
        self.answers = queue.Queue()
        self.right = set()  # ids answered rightly with 200
        self.right_lock = threading.Lock()  # guards right
        self.stop = threading.Event()
        self.idle_closed = 0

    def start(self):
        self.sink = Sink()
        self.controller = Controller(self.sink, hostname="127.0.0.1", port=free_port())
        self.controller.start()
        self.port = free_port()
        conf = os.path.join(self.work, "server.conf")
        with open(conf, "w") as f:
            f.write('bind_host = "127.0.0.1"\nbind_port = %d\nsmtp_host = "127.0.0.1"\n'
                    'smtp_port = %d\nsmtp_username = "form@example.com"\n'
                    'smtp_password = "soak secret"\nsmtp_receiver = "sales@example.com"\n'
                    'captcha_directory = "%s"\ncaptcha_expiration = "%ds"\n'
                    % (self.port, self.controller.port, self.images, self.lifetime))
        self.log = RandomLog(os.path.join(self.work, "getrandom.log"))
        env = dict(os.environ, LD_PRELOAD=self.preload, FAKE_GETRANDOM_LOG=self.log.path)
        self.stderr_path = os.path.join(self.out, "server-stderr.txt")
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([self.server_bin, "-c", conf], env=env,
                                            stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("the server did not start")
                time.sleep(0.05)
        self.log.calls()  # the process key

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def post(self, conn, path, body=None):
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()

    # Traffic.

    def issuer(self):
        conn = self.connection()
        n = 0
        start = time.monotonic()
        while not self.stop.is_set():
            due = start + n / self.rate
            delay = due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            status, body = self.post(conn, "/api/captcha/new")
            self.tally.add("challenge", status, 200)
            if status == 200:
                challenge_id = json.loads(body)["id"]
                digits = self.log.digits_of(challenge_id)
                fate = n % 10
                if fate < 2:
                    self.answers.put(("right", challenge_id, digits))
                elif fate < 4:
                    wrong = str((int(digits[0]) + 1) % 10) + digits[1:]
                    self.answers.put(("wrong", challenge_id, wrong))
            else:
                self.log.calls()  # a failed challenge's draws
            n += 1

    def answerer(self):
        conn = self.connection()
        while True:
            item = self.answers.get()
            if item is None:
                return
            kind, challenge_id, digits = item
            form = json.dumps({"name": "Soak", "email": "soak@example.org",
                               "message": "soak-%s" % challenge_id,
                               "captchaId": challenge_id, "captchaDigits": digits})
            status, _ = self.post(conn, "/api/contact/send", form.encode())
            self.tally.add(kind + " answer", status, 200 if kind == "right" else 418)
            if kind == "right" and status == 200:
                with self.right_lock:
                    self.right.add(challenge_id)

    MALFORMED = [
        ("garbage", b"\x00\x01 not http\r\n\r\n", 400),
        ("bad version", b"POST /api/captcha/new HTTP/2.0\r\nHost: s\r\n\r\n", 505),
        ("oversized header", b"GET / HTTP/1.1\r\nX: " + b"x" * 20000 + b"\r\n\r\n", 431),
        ("wrong method", b"GET /api/captcha/new HTTP/1.1\r\nHost: s\r\n\r\n", 405),
        ("unknown path", b"POST /nothing HTTP/1.1\r\nHost: s\r\n\r\n", 404),
        ("unclean path", b"GET //api/./x HTTP/1.1\r\nHost: s\r\n\r\n", 301),
        ("bad form", b"POST /api/contact/send HTTP/1.1\r\nHost: s\r\n"
                     b"Content-Length: 9\r\n\r\n{\"name\":[", 400),
    ]

    def raw_exchange(self, data, pause=0.0):
        """Sends `data` (byte by byte with `pause` between when given) on a
        new connection; the status of the answer, or None."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            if pause:
                for i in range(len(data)):
                    s.sendall(data[i:i + 1])
                    if self.stop.wait(pause):
                        return "unfinished"
            else:
                s.sendall(data)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        parts = answer.split(b" ", 2)
        return int(parts[1]) if len(parts) > 1 else None

    def malformed(self):
        i = 0
        while not self.stop.wait(0.1):
            kind, data, expected = self.MALFORMED[i % len(self.MALFORMED)]
            try:
                status = self.raw_exchange(data)
            except OSError as e:
                status = type(e).__name__
            self.tally.add("malformed: " + kind, status, expected)
            i += 1

    def slow_client(self):
        body = b'{"name":"","email":"slow@example.org","message":"slow"}'
        data = (b"POST /api/contact/send HTTP/1.1\r\nHost: s\r\nContent-Length: %d\r\n\r\n%s"
                % (len(body), body))
        while not self.stop.is_set():
            try:
                status = self.raw_exchange(data, pause=0.05)
            except OSError as e:
                status = type(e).__name__
            if status != "unfinished":
                self.tally.add("slow client", status, 400)

    def keep_idle(self, sockets):
        """Replaces the idle connections the server closed; counts them."""
        for i, s in enumerate(sockets):
            closed = s is None
            if s is not None:
                try:
                    closed = s.recv(1) == b""
                except BlockingIOError:
                    closed = False
                except OSError:
                    closed = True
            if closed:
                if s is not None:
                    s.close()
                    self.idle_closed += 1
                fresh = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                fresh.setblocking(False)  # looking for the close must not wait
                sockets[i] = fresh

    # Samples.

    def sample(self, t):
        pid = self.process.pid
        status = {}
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                status[name] = value.strip()
        requests, errors = self.tally.snapshot()
        with self.sink.lock:
            mails = self.sink.total
        return {
            "seconds": round(t, 1),
            "rss_kib": int(status["VmRSS"].split()[0]),
            "descriptors": len(os.listdir("/proc/%d/fd" % pid)),
            "threads": int(status["Threads"]),
            "pictures": len(os.listdir(self.images)),
            "challenges": requests.get("challenge", 0),
            "right_answers": requests.get("right answer", 0),
            "wrong_answers": requests.get("wrong answer", 0),
            "malformed": sum(v for k, v in requests.items() if k.startswith("malformed")),
            "slow": requests.get("slow client", 0),
            "mails": mails,
            "errors": sum(errors.values()),
        }

    def run(self):
        os.makedirs(self.out, exist_ok=True)
        self.start()
        threads = [threading.Thread(target=self.issuer), threading.Thread(target=self.malformed)]
        answerers = [threading.Thread(target=self.answerer) for _ in range(4)]
        threads += [threading.Thread(target=self.slow_client) for _ in range(self.slow_count)]
        for t in threads + answerers:
            t.start()
        idle = [None] * self.idle_count
        samples = []
        began = time.monotonic()
        try:
            while True:
                self.keep_idle(idle)
                elapsed = time.monotonic() - began
                samples.append(self.sample(elapsed))
                print(json.dumps(samples[-1]), flush=True)
                if elapsed >= self.duration:
                    break
                self.stop.wait(min(SAMPLE_EVERY, self.duration - elapsed + 0.01))
        finally:
            self.stop.set()
            for t in threads:
                t.join()
            for _ in answerers:
                self.answers.put(None)
            for t in answerers:
                t.join()
            for s in idle:
                if s is not None:
                    s.close()
        time.sleep(2)  # the last mails reach the sink
        samples.append(self.sample(time.monotonic() - began))
        alive = self.process.poll() is None
        self.process.terminate()
        self.process.wait()
        self.controller.stop()
        self.report(samples, alive)

    def report(self, samples, alive):
        requests, errors = self.tally.snapshot()
        with self.sink.lock:
            counts = dict(self.sink.counts)
            total = self.sink.total
        with self.right_lock:
            right = set(self.right)
        not_once = sorted(i for i in right if counts.get(i, 0) != 1)
        unasked = sorted(set(counts) - right)
        with open(self.stderr_path) as f:
            stderr_lines = f.read().splitlines()
        fives = {k: v for k, v in self.tally.statuses.items() if k.split()[-1].startswith("5")
                 and not k.startswith("malformed: bad version")}
        # After the first third, while traffic still runs (the last sample is
        # taken once it stopped).
        steady = samples[len(samples) // 3:-1] or samples
        summary = {
            "duration_s": self.duration,
            "server_alive_at_end": alive,
            "requests_by_kind": requests,
            "answers_by_kind_and_status": dict(self.tally.statuses),
            "errors_by_kind": errors,
            "5xx_other_than_505_asked_for": fives,
            "right_answers_200": len(right),
            "mails_received": total,
            "right_answers_without_exactly_one_mail": len(not_once),
            "mails_for_ids_not_answered_rightly": len(unasked),
            "idle_connections_closed_by_server": self.idle_closed,
            "stderr_lines": len(stderr_lines),
            "stderr_first_lines": stderr_lines[:10],
            "rss_kib_min_max_after_first_third": [min(s["rss_kib"] for s in steady),
                                                  max(s["rss_kib"] for s in steady)],
            "descriptors_min_max_after_first_third": [min(s["descriptors"] for s in steady),
                                                      max(s["descriptors"] for s in steady)],
            "threads_min_max_after_first_third": [min(s["threads"] for s in steady),
                                                  max(s["threads"] for s in steady)],
            "pictures_max": max(s["pictures"] for s in samples),
            "pictures_bound_rate_times_lifetime": int(self.rate * self.lifetime),
        }
        with open(os.path.join(self.out, "samples.csv"), "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(samples[0]))
            writer.writeheader()
            writer.writerows(samples)
        with open(os.path.join(self.out, "summary.json"), "w") as f:
            json.dump(summary, f, indent=2, sort_keys=True)
        print(json.dumps(summary, indent=2, sort_keys=True))
        # A picture may outlive its challenge by the removal timer's lag.
        bound = summary["pictures_bound_rate_times_lifetime"] * 1.05 + 10
        ok = (alive and not errors and not fives and not not_once and not unasked
              and summary["pictures_max"] <= bound)
        sys.exit(0 if ok else 1)


if __name__ == "__main__":
    Soak().run()
