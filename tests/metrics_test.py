"""The operator's listener of the built server (metrics_listen): the scrape
read by Prometheus' own checker, every figure moved by exactly what the test
did through the public API, /healthz, a refused address, and no second
listener without the key.

Challenge digits are learnt as in harness.py, through the preloaded
fake getrandom, and mails go to the same real SMTP test server."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import unittest

from aiosmtpd.controller import Controller

import harness

SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


def parse(text):
    """{series text: value} of a scrape; the series text is the name with
    its labels as written."""
    values = {}
    for line in text.splitlines():
        if line.startswith("#") or not line:
            continue
        match = SERIES.match(line)
        if match is None:
            raise AssertionError("not a series line: %r" % line)
        values[match.group(1) + (match.group(2) or "")] = float(match.group(3))
    return values


def listening_sockets(pid):
    """How many TCP sockets process `pid` is listening on."""
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[9] in inodes:  # 0A: LISTEN
                    count += 1
    return count


class MetricsTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not harness.PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = harness.RandomLog(os.path.join(self.dir, "getrandom.log"))

    def start(self, smtp_port, **overrides):
        self.metrics_port = harness.free_port()
        settings = {"smtp_host": "127.0.0.1", "smtp_port": smtp_port,
                    "smtp_username": harness.USER, "smtp_password": harness.PASSWORD,
                    "smtp_receiver": harness.RECEIVER,
                    "metrics_listen": "127.0.0.1:%d" % self.metrics_port}
        settings.update(overrides)
        env = {"LD_PRELOAD": harness.preload_value(),
               "FAKE_GETRANDOM_LOG": self.random.path}
        with harness.environment(**env):
            server = self.start_server(self.config(**settings))
        self.random.new_calls()
        return server

    def ops_get(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=harness.PATIENCE)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            conn.close()

    def scrape(self):
        """The parsed scrape, after checking it with promtool."""
        status, content_type, text = self.ops_get("/metrics")
        self.assertEqual((status, content_type),
                         (200, "text/plain; version=0.0.4; charset=utf-8"))
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, text=True, timeout=harness.PATIENCE)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        return parse(text)

    def post(self, conn, path, body=None):
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, response.read()

    def issue(self, conn):
        status, body = self.post(conn, "/api/captcha/new")
        self.assertEqual(status, 200, body)
        challenge_id = json.loads(body)["id"]
        return challenge_id, self.random.digits_of(challenge_id, 6)

    def answer(self, conn, challenge_id, digits):
        form = {"name": "Ann", "email": "ann@example.org", "message": "Hello",
                "captchaId": challenge_id, "captchaDigits": digits}
        return self.post(conn, "/api/contact/send", json.dumps(form))[0]

    def test_every_figure_moves_by_exactly_what_was_done(self):
        mail = harness.MailServer(self.dir)
        self.addCleanup(mail.stop)
        server = self.start(mail.port, captcha_max_pending=4)
        conn = server.http()
        self.addCleanup(conn.close)
        before = self.scrape()

        # Challenges: three issued, one picture that cannot be written, a
        # fourth issued, then one refused by the bound.
        challenges = [self.issue(conn) for _ in range(3)]
        moved = self.images + ".away"
        os.rename(self.images, moved)
        self.assertEqual(self.post(conn, "/api/captcha/new")[0], 500)
        self.random.new_calls()  # the challenge drawn for the lost picture
        os.rename(moved, self.images)
        challenges.append(self.issue(conn))
        self.assertEqual(self.post(conn, "/api/captcha/new")[0], 503)

        # Answers: one right (sent), one wrong, one bad form, then a right
        # one while the mail server is down.
        (a, a_digits), (b, b_digits), (c, c_digits), _ = challenges
        self.assertEqual(self.answer(conn, a, a_digits), 200)
        wrong = "".join(str((int(d) + 1) % 10) for d in b_digits)
        self.assertEqual(self.answer(conn, b, wrong), 418)
        self.assertEqual(self.post(conn, "/api/contact/send", "{not json")[0], 400)
        mail.stop()
        self.assertEqual(self.answer(conn, c, c_digits), 400)
        self.assertEqual(len(mail.mails()), 1)

        after = self.scrape()
        captcha = 'contactd_request_duration_seconds_count{endpoint="/api/captcha/new",status="%d"}'
        contact = 'contactd_request_duration_seconds_count{endpoint="/api/contact/send",status="%d"}'
        expected = {
            "contactd_challenges_issued_total": 4,
            "contactd_challenges_refused_total": 1,
            "contactd_picture_write_failures_total": 1,
            'contactd_contact_answers_total{outcome="sent"}': 1,
            'contactd_contact_answers_total{outcome="wrong_challenge"}': 1,
            'contactd_contact_answers_total{outcome="bad_form"}': 1,
            'contactd_contact_answers_total{outcome="mail_failed"}': 1,
            "contactd_mail_duration_seconds_count": 2,
            'contactd_mail_failures_total{step="connect"}': 1,
            captcha % 200: 4, captcha % 500: 1, captcha % 503: 1,
            contact % 200: 1, contact % 418: 1, contact % 400: 2,
            # Four challenges within their lifetime, answered ones included.
            "contactd_challenges_live": 4,
            "contactd_pending_picture_removals": 4,
        }
        for name, delta in expected.items():
            with self.subTest(name):
                self.assertEqual(after.get(name, 0) - before.get(name, 0), delta)
        # Every other counter of the service stayed where it was.
        for name, value in after.items():
            if name.startswith("contactd_") and name not in expected and (
                    name.split("{")[0].endswith(("_total", "_count"))):
                with self.subTest(unchanged=name):
                    self.assertEqual(value, before.get(name, 0))
        self.assertGreater(after["process_resident_memory_bytes"], 1 << 20)
        self.assertGreater(after["process_open_fds"], 3)
        self.assertGreater(after["process_start_time_seconds"], 1.6e9)

    def test_spooled_answers_and_the_spool_depth(self):
        spool = os.path.join(self.dir, "spool")
        os.mkdir(spool)
        down = harness.free_port()  # no mail server there
        server = self.start(down, mail_spool_directory=spool, mail_spool_give_up="1h")
        conn = server.http()
        self.addCleanup(conn.close)
        before = self.scrape()
        for _ in range(2):
            challenge_id, digits = self.issue(conn)
            self.assertEqual(self.answer(conn, challenge_id, digits), 200)
        after = self.scrape()
        expected = {
            'contactd_contact_answers_total{outcome="spooled"}': 2,
            'contactd_contact_answers_total{outcome="sent"}': 0,
            'contactd_contact_answers_total{outcome="mail_failed"}': 0,
            'contactd_mail_failures_total{step="connect"}': 2,
            "contactd_mail_duration_seconds_count": 2,
            "contactd_spool_depth": 2,
            "contactd_spool_failed": 0,
        }
        for name, delta in expected.items():
            with self.subTest(name):
                self.assertEqual(after.get(name, 0) - before.get(name, 0), delta)
        self.assertEqual(len([n for n in os.listdir(spool) if n.endswith(".mail")]), 2)

    def test_health_answers_503_through_an_orderly_stop(self):
        mail = harness.SlowData(delay=3)
        controller = Controller(mail, hostname="127.0.0.1", port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        server = self.start(controller.port)
        conn = server.http()
        self.addCleanup(conn.close)
        challenges = [self.issue(conn) for _ in range(3)]
        (challenge_id, digits), answers = challenges[0], []
        sender = threading.Thread(
            target=lambda: answers.append(self.answer(server.http(), challenge_id, digits)))
        sender.start()
        self.addCleanup(sender.join)
        self.assertTrue(mail.data_started.wait(harness.PATIENCE), server.stderr())
        self.assertEqual(self.ops_get("/healthz")[:3:2], (200, "ok\n"))

        server.process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + harness.PATIENCE
        while self.ops_get("/healthz")[0] != 503 and time.monotonic() < deadline:
            time.sleep(0.02)
        # The mail is still on its way: the process is stopping, not gone.
        self.assertEqual(self.ops_get("/healthz")[:3:2], (503, "stopping\n"))
        self.assertIsNone(server.process.poll())

        sender.join(harness.PATIENCE)
        self.assertEqual(answers, [200])
        self.assertEqual(server.process.wait(harness.PATIENCE), 0, server.stderr())
        # The pictures of the challenges that died with the process went too.
        self.assertEqual(os.listdir(self.images), [])
        self.assertEqual(server.stderr(), "")

    def test_health_and_other_paths(self):
        self.start(2525)
        self.assertEqual(self.ops_get("/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        self.assertEqual(self.ops_get("/api/captcha/new")[0], 404)
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=harness.PATIENCE)
        self.addCleanup(conn.close)
        conn.request("POST", "/metrics")
        self.assertEqual(conn.getresponse().status, 405)
        # The listener reads no body: a request declaring one it never sends
        # is answered at once, and its connection closed.
        raw = harness.RawConnection("127.0.0.1", self.metrics_port)
        self.addCleanup(raw.close)
        raw.send(b"GET /healthz HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n")
        status, headers, body, _ = raw.read_response()
        self.assertEqual((status, body), (200, b"ok\n"))
        self.assertIn(("Connection", "close"), headers)
        self.assertTrue(raw.closed_by_server())

    def test_second_listener_only_with_the_key(self):
        for key, listeners in ((None, 1), ("127.0.0.1:%d" % harness.free_port(), 2)):
            with self.subTest(metrics_listen=key):
                server = self.start_server(self.config(metrics_listen=key))
                self.assertEqual(listening_sockets(server.process.pid), listeners)
                server.stop()

    def test_an_address_in_use_fails_the_start(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            result = self.run_server("-c", self.write_config(
                self.config(metrics_listen="127.0.0.1:%d" % port)))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "cannot listen for metrics at 127.0.0.1:%d: listen tcp 127.0.0.1:%d: "
                         "bind: address already in use\n" % (port, port))


if __name__ == "__main__":
    unittest.main()
