"""Several instances of the built server sharing one challenge store in a
real redis-server (started here on a free loopback port with a throwaway
directory) and one image directory: a challenge issued by one instance is
answered once at any, a restart keeps open challenges, a store that goes away
gives 500 / 418 with a line on standard error and service comes back by
itself, and a refused password stops the start.

The test reads a challenge's digits from the store itself, as any client of
the Redis server could; the service has no way to reveal them.
"""

import json
import os
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

import harness

REDIS_SERVER = "/usr/bin/redis-server"
PREFIX = "contactd:captcha:"
STORE_PASSWORD = "st0re-Secret-9"


class RedisServer:
    """redis-server on 127.0.0.1 at a free port, without persistence; its log
    is read until it says it accepts connections."""

    def __init__(self, directory, *extra):
        self.dir = directory
        self.extra = list(extra)
        self.port = harness.free_port()
        self.process = None
        self.drain = None
        self.start()

    def start(self):
        args = [REDIS_SERVER, "--bind", "127.0.0.1", "--port", str(self.port),
                "--dir", self.dir, "--save", "", "--appendonly", "no", *self.extra]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        log = b""
        deadline = time.monotonic() + harness.PATIENCE
        while b"Ready to accept connections" not in log:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            chunk = os.read(self.process.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                self.process.kill()
                self.process.wait()
                self.process.stdout.close()
                self.process = None
                raise AssertionError("redis-server did not start: %s" % log.decode())
            log += chunk
        # Later log lines are read and dropped, so the server never blocks.
        self.drain = threading.Thread(target=self.process.stdout.read, daemon=True)
        self.drain.start()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process:
            self.drain.join(harness.PATIENCE)
            self.process.stdout.close()
        self.process = None

    def url(self, password=None):
        login = ":%s@" % password if password else ""
        return "redis://%s127.0.0.1:%d" % (login, self.port)

    def command(self, *args, password=None, db=0):
        """One command over RESP on a new connection, after AUTH and SELECT
        when given; the reply as bytes, an integer, or None."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=harness.PATIENCE) as s:
            f = s.makefile("rb")
            calls = ([("AUTH", password)] if password else []) + \
                ([("SELECT", str(db))] if db else []) + [args]
            for call in calls:
                parts = [a.encode() if isinstance(a, str) else a for a in call]
                s.sendall(b"*%d\r\n" % len(parts) +
                          b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts))
                reply = self.read_reply(f)
            return reply

    @staticmethod
    def read_reply(f):
        line = f.readline().rstrip(b"\r\n")
        kind, rest = line[:1], line[1:]
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else f.read(n + 2)[:n]
        if kind == b":":
            return int(rest)
        if kind == b"-":
            raise AssertionError("redis said " + rest.decode())
        return rest


class SharedStoreTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        store_dir = os.path.join(self.dir, "redis")
        os.mkdir(store_dir)
        self.redis = RedisServer(store_dir)
        self.addCleanup(self.redis.stop)
        self.mail = harness.MailServer(self.dir)
        self.addCleanup(self.mail.stop)

    def settings(self, **overrides):
        keys = self.config(smtp_host="127.0.0.1", smtp_port=self.mail.port,
                           smtp_username=harness.USER,
                           smtp_password=harness.PASSWORD,
                           smtp_receiver=harness.RECEIVER,
                           captcha_store=self.redis.url())
        keys.update(overrides)
        return {k: v for k, v in keys.items() if v is not None}

    def instance(self, keys=None):
        return self.start_server(keys or self.settings())

    def post(self, server, path, body=None):
        conn = server.http()
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request("POST", path, body=data, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            return response.status, json.loads(response.read())
        finally:
            conn.close()

    def issue(self, server):
        status, body = self.post(server, "/api/captcha/new")
        self.assertEqual(status, 200, body)
        self.assertTrue(os.path.exists(self.picture(body["id"])))
        return body["id"]

    def digits(self, challenge_id):
        stored = self.redis.command("GET", PREFIX + challenge_id)
        self.assertIsNotNone(stored, "no challenge %s in the store" % challenge_id)
        return "".join(str(b) for b in stored)

    def answer(self, server, challenge_id, digits):
        form = harness.MailTestCase.form(challenge_id, digits)
        return self.post(server, "/api/contact/send", form)[0]

    def picture(self, challenge_id):
        return os.path.join(self.images, challenge_id + ".png")

    def test_a_challenge_of_one_instance_is_answered_once_at_any(self):
        a, b = self.instance(), self.instance()
        first = self.issue(a)
        digits = self.digits(first)
        self.assertEqual(len(digits), 6)
        self.assertEqual(self.answer(b, first, digits), 200)
        self.assertFalse(os.path.exists(self.picture(first)), "B removes the picture")
        self.assertEqual(self.answer(a, first, digits), 418)
        self.assertEqual(self.answer(b, first, digits), 418)
        self.assertIsNone(self.redis.command("GET", PREFIX + first))

        # A wrong answer anywhere uses the challenge up everywhere.
        second = self.issue(b)
        right = self.digits(second)
        wrong = right[:-1] + str((int(right[-1]) + 1) % 10)
        self.assertEqual(self.answer(a, second, wrong), 418)
        self.assertEqual(self.answer(b, second, right), 418)
        self.assertEqual(len(self.mail.mails()), 1)

        # Each challenge key expires with the configured lifetime (1 hour).
        third = self.issue(a)
        ttl = self.redis.command("PTTL", PREFIX + third)
        self.assertTrue(3_590_000 < ttl <= 3_600_000, ttl)
        self.assertEqual(a.stderr() + b.stderr(), "")

    def test_one_hundred_simultaneous_right_answers_send_one_mail(self):
        servers = [self.instance(), self.instance()]
        challenge_id = self.issue(servers[0])
        digits = self.digits(challenge_id)
        start = threading.Barrier(100)
        statuses = []
        lock = threading.Lock()

        def send(n):
            server = servers[n % 2]
            conn = server.http()
            conn.connect()
            body = json.dumps(harness.MailTestCase.form(challenge_id, digits)).encode()
            start.wait()
            conn.request("POST", "/api/contact/send", body=body)
            status = conn.getresponse().status
            conn.close()
            with lock:
                statuses.append(status)

        threads = [threading.Thread(target=send, args=(n,)) for n in range(100)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(harness.PATIENCE * 3)
        self.assertEqual(sorted(statuses), [200] + [418] * 99)
        self.assertEqual(len(self.mail.mails()), 1)

    def test_a_restart_keeps_open_challenges(self):
        keys = self.settings()
        a = self.instance(keys)
        challenge_id = self.issue(a)
        a.stop()
        a = self.instance(keys)
        self.assertEqual(self.answer(a, challenge_id, self.digits(challenge_id)), 200)
        self.assertEqual(len(self.mail.mails()), 1)

    def assertOneNewLine(self, server, seen, line):
        """The server's standard error has gained exactly `line` since it
        held `seen`; returns what it holds now."""
        now = server.stderr()
        self.assertEqual(now[len(seen):], line + "\n")
        return now

    def test_a_store_away_gives_500_and_418_and_service_comes_back(self):
        a = self.instance()
        open_id = self.issue(a)
        where = "redis 127.0.0.1:%d" % self.redis.port
        self.redis.stop()
        refused = where + ": connect: connection refused"
        seen = ""
        for _ in range(2):
            status, body = self.post(a, "/api/captcha/new")
            self.assertEqual((status, body), (500, {"success": False}))
            seen = self.assertOneNewLine(a, seen, "ERROR: cannot store captcha: " + refused)
        self.assertEqual(os.listdir(self.images), [open_id + ".png"],
                         "no picture for a challenge that was not stored")
        self.assertEqual(self.answer(a, open_id, "123456"), 418)
        seen = self.assertOneNewLine(a, seen, "ERROR: cannot check captcha: " + refused)
        self.assertEqual(self.mail.mails(), [])

        self.redis.start()
        # The pool waits a little before it connects again; a visitor who
        # retries gets through within moments, without a restart.
        deadline = time.monotonic() + harness.PATIENCE
        while True:
            status, body = self.post(a, "/api/captcha/new")
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200, a.stderr())
        fresh = body["id"]
        self.assertEqual(self.answer(a, fresh, self.digits(fresh)), 200)
        self.assertEqual(len(self.mail.mails()), 1)

    def test_a_stalled_store_times_out(self):
        a = self.instance()
        challenge_id = self.issue(a)
        digits = self.digits(challenge_id)
        where = "redis 127.0.0.1:%d" % self.redis.port
        os.kill(self.redis.process.pid, signal.SIGSTOP)
        try:
            status, _ = self.post(a, "/api/captcha/new")
            self.assertEqual(status, 500)
            self.assertEqual(a.stderr(), "ERROR: cannot store captcha: %s: SET: timed out\n" % where)
        finally:
            os.kill(self.redis.process.pid, signal.SIGCONT)
        # The stalled command's connection was closed; others go on.
        self.assertEqual(self.answer(a, challenge_id, digits), 200)

    def test_store_settings_refused_at_start(self):
        self.redis.stop()
        self.redis = RedisServer(os.path.join(self.dir, "redis"), "--requirepass", STORE_PASSWORD)
        self.addCleanup(self.redis.stop)
        where = "redis 127.0.0.1:%d" % self.redis.port
        cases = [
            ("wrong password", self.redis.url("Wrong-pass-7"), 1,
             "ERROR: cannot use captcha store: %s: AUTH: password refused (WRONGPASS)\n" % where),
            ("no password", self.redis.url(), 1,
             "ERROR: cannot use captcha store: %s: PING: NOAUTH Authentication required.\n"
             % where),
            ("not a URL", "redis://:%s@127.0.0.1:99999" % STORE_PASSWORD, 1,
             "ERROR: bad value for 'captcha_store' in config file \"server.conf\": should be "
             "\"memory\" or redis://[:password@]host[:port][/db]\n"),
        ]
        for name, url, status, message in cases:
            with self.subTest(name):
                self.write_config(self.settings(captcha_store=url))
                done = self.run_server("-c", "server.conf")
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stderr, message)
                for secret in (STORE_PASSWORD, "Wrong-pass-7"):
                    self.assertNotIn(secret, done.stderr)

        a = self.instance(self.settings(captcha_store=self.redis.url(STORE_PASSWORD) + "/3"))
        challenge_id = self.issue(a)
        stored = self.redis.command("GET", PREFIX + challenge_id, password=STORE_PASSWORD, db=3)
        digits = "".join(str(b) for b in stored)
        self.assertEqual(self.answer(a, challenge_id, digits), 200)
        self.assertEqual(a.stderr(), "")

    def test_a_store_unreachable_at_start_and_refusing_later_is_told_at_first_use(self):
        self.redis.stop()
        a = self.instance(self.settings(captcha_store=self.redis.url("Wrong-pass-7")))
        self.assertEqual(a.stderr(), "", "a store not reachable yet does not stop the start")
        self.redis.extra = ["--requirepass", STORE_PASSWORD]
        self.redis.start()
        deadline = time.monotonic() + harness.PATIENCE
        line = "ERROR: cannot store captcha: redis 127.0.0.1:%d: AUTH: password refused " \
            "(WRONGPASS)\n" % self.redis.port
        while line not in a.stderr() and time.monotonic() < deadline:
            self.assertEqual(self.post(a, "/api/captcha/new")[0], 500)
            time.sleep(0.05)
        self.assertIn(line, a.stderr())
        self.assertNotIn("Wrong-pass-7", a.stderr())

    def test_memory_stays_the_default(self):
        for store in (None, "memory"):
            with self.subTest(store=store):
                a = self.instance(self.settings(captcha_store=store))
                challenge_id = self.issue(a)
                self.assertIsNone(self.redis.command("GET", PREFIX + challenge_id))
                self.assertEqual(self.redis.command("DBSIZE"), 0)
                a.stop()


if __name__ == "__main__":
    unittest.main()
