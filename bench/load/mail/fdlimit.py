"""Right answers to a slow mail server while descriptors run short, on loopback.

    fdlimit.py <server> <work folder> <answers> <idle> <open-files limit>

Starts the built server (no spool) under the open-files limit, with
tests/fake_getrandom.c preloaded (FAKE_GETRANDOM, with
FAKE_GETRANDOM_STREAM=splitmix64) so that each
challenge's digits are known, and a mail server (in this process) that waits
8 s before its greeting. Issues <answers> challenges, opens <idle> idle
keep-alive connections, then sends the <answers> right answers at once and
waits for every answer. Prints one RESULT line: the answers by status, those
cut without one, the mails taken, and whether the process lived; exits
non-zero when it did not or a request went unanswered.
"""

import asyncio
import collections
import json
import os
import resource
import socket
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests"))
sys.path.insert(0, os.path.join(here, "..", "soak"))

import harness  # noqa: E402
from common import request, start_server  # noqa: E402
from soak import RandomLog  # noqa: E402

server_bin, work = sys.argv[1], sys.argv[2]
answers, idle, limit = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
GREETING_DELAY = 8.0
ANSWER_LIMIT = 120.0  # seconds for every answer to come


class SlowGreeter:
    """A minimal SMTP server on its own event loop thread: greets after
    GREETING_DELAY, then takes any mail."""

    def __init__(self):
        self.mails = 0
        self.connections = 0
        self.loop = asyncio.new_event_loop()
        self.port = harness.free_port()
        ready = threading.Event()
        threading.Thread(target=self.serve, args=(ready,), daemon=True).start()
        ready.wait()

    def serve(self, ready):
        asyncio.set_event_loop(self.loop)
        server = self.loop.run_until_complete(
            asyncio.start_server(self.client, "127.0.0.1", self.port, backlog=1024))
        ready.set()
        self.loop.run_until_complete(server.serve_forever())

    async def client(self, reader, writer):
        self.connections += 1
        try:
            await asyncio.sleep(GREETING_DELAY)
            writer.write(b"220 slow ESMTP\r\n")
            while True:
                line = await reader.readline()
                if not line:
                    break
                verb = line[:4].upper()
                if verb == b"DATA":
                    writer.write(b"354 go\r\n")
                    while (await reader.readline()) not in (b".\r\n", b""):
                        pass
                    self.mails += 1
                    writer.write(b"250 queued\r\n")
                elif verb == b"QUIT":
                    writer.write(b"221 bye\r\n")
                    break
                else:
                    writer.write(b"250 ok\r\n")
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < idle + answers + 500:
        raise SystemExit("fdlimit: open-files limit %d is too low for this client" % hard)
    mail = SlowGreeter()
    port = harness.free_port()
    process, log, errors_path = start_server(server_bin, work, "fdlimit", port, mail.port,
                                             open_files=limit)
    held = []
    try:
        random_log = RandomLog(log)
        random_log.calls()
        bodies = []
        conn = socket.create_connection(("127.0.0.1", port))
        for n in range(answers):
            status, body = request(conn, b"POST", b"/api/captcha/new")
            challenge_id = json.loads(body)["id"]
            bodies.append(json.dumps({"name": "Ann", "email": "ann@example.org",
                                      "message": "fdlimit-%d" % n, "captchaId": challenge_id,
                                      "captchaDigits": random_log.digits_of(challenge_id)}
                                     ).encode())
        conn.close()
        for _ in range(idle):
            c = socket.create_connection(("127.0.0.1", port))
            # Answered 405 and kept alive: idle from then on.
            c.sendall(b"GET /api/contact/send HTTP/1.1\r\nHost: b\r\n\r\n")
            held.append(c)
        for c in held:
            c.recv(4096)
        results = collections.Counter()
        lock = threading.Lock()

        def post(body):
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=ANSWER_LIMIT)
                status, _ = request(c, b"POST", b"/api/contact/send", body)
                c.close()
                key = str(status)
            except (OSError, ValueError, IndexError) as e:
                key = "no answer (%s)" % type(e).__name__
            with lock:
                results[key] += 1

        started = time.monotonic()
        threads = [threading.Thread(target=post, args=(b,)) for b in bodies]
        for t in threads:
            t.start()
        most_threads = most_fds = 0
        while any(t.is_alive() for t in threads):
            try:
                with open("/proc/%d/status" % process.pid) as f:
                    most_threads = max(most_threads, int(
                        [l for l in f if l.startswith("Threads:")][0].split()[1]))
                most_fds = max(most_fds, len(os.listdir("/proc/%d/fd" % process.pid)))
            except (OSError, IndexError):
                pass
            time.sleep(0.1)
        took = time.monotonic() - started
        alive = process.poll() is None
    finally:
        for c in held:
            c.close()
        process.terminate()
        process.wait()
    with open(errors_path, "rb") as f:
        text = f.read()
    answered = sum(v for k, v in results.items() if k.isdigit())
    print("RESULT answers=%d idle=%d limit=%d by_status=%s answered=%d mails=%d "
          "mail_connections=%d server_threads_max=%d server_fds_max=%d took=%.1fs "
          "stderr_lines=%d terminate_lines=%d alive=%s"
          % (answers, idle, limit, dict(results), answered, mail.mails, mail.connections,
             most_threads, most_fds, took, text.count(b"\n"), text.count(b"terminate"), alive))
    sys.exit(0 if alive and answered == answers else 1)


main()
