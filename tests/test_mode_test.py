"""Test mode (captcha_test_digits) as a site's own end-to-end tests use it:
the built server on loopback, a real SMTP server (aiosmtpd) taking the mails,
and the operator's listener telling whether the mode is on."""

import http.client
import json
import subprocess
import threading
import unittest

from aiosmtpd.controller import Controller

import harness

WARNING = ("WARNING: test mode is on (captcha_test_digits): every challenge also "
           "accepts the test digits; never use it for a public site\n")


class Collect:
    """Keeps every mail the SMTP server takes."""

    def __init__(self):
        self.mails = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.mails.append(envelope.content)
        return "250 OK"


class TestModeTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        self.sink = Collect()
        controller = Controller(self.sink, hostname="127.0.0.1", port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        self.smtp_port = controller.port
        self.metrics_port = harness.free_port()

    def start(self, **keys):
        server = self.start_server(self.config(
            smtp_host="127.0.0.1", smtp_port=self.smtp_port,
            metrics_listen="127.0.0.1:%d" % self.metrics_port, **keys))
        conn = server.http()
        self.addCleanup(conn.close)
        return server, conn

    def issue(self, conn):
        status, body = harness.post_json(conn, "/api/captcha/new")
        self.assertEqual(status, 200, body)
        return json.loads(body)["id"]

    def answer(self, conn, challenge_id, digits):
        form = {"name": "Site test", "email": "ci@example.org", "message": "end-to-end run",
                "captchaId": challenge_id, "captchaDigits": digits}
        return harness.post_json(conn, "/api/contact/send", json.dumps(form))[0]

    def scrape(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port,
                                          timeout=harness.PATIENCE)
        self.addCleanup(conn.close)
        conn.request("GET", "/metrics")
        text = conn.getresponse().read().decode()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text,
                                 capture_output=True, text=True, timeout=harness.PATIENCE)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        return text

    def test_the_test_digits_answer_every_challenge_once(self):
        server, conn = self.start(captcha_test_digits="000000")
        first, second = self.issue(conn), self.issue(conn)
        cases = [
            # (what, id, digits, status)
            ("the test digits", first, "000000", 200),
            ("the same challenge again", first, "000000", 418),
            ("an id never issued", "A" * 20, "000000", 418),
            ("other wrong digits use the challenge up", second, "00000", 418),
            ("and the test digits cannot answer it then", second, "000000", 418),
        ]
        for what, challenge_id, digits, status in cases:
            with self.subTest(what):
                self.assertEqual(self.answer(conn, challenge_id, digits), status)
        self.assertEqual(len(self.sink.mails), 1)
        self.assertIn(b"end-to-end run", self.sink.mails[0])
        text = self.scrape()
        self.assertIn("\ncontactd_test_mode 1\n", text)
        self.assertRegex(text, r'\ncontactd_build_info\{version="\d+\.\d+\.\d+"\} 1\n')
        server.stop()
        self.assertEqual(server.stderr(), WARNING)

    def test_off_by_default(self):
        server, conn = self.start()
        self.assertEqual(self.answer(conn, self.issue(conn), "000000"), 418)
        self.assertEqual(self.sink.mails, [])
        self.assertIn("\ncontactd_test_mode 0\n", self.scrape())
        server.stop()
        self.assertEqual(server.stderr(), "")

    def test_refused_unless_the_service_listens_on_loopback(self):
        cases = [("0.0.0.0", 1), ("::", 1), ("127.0.0.1", 0), ("::1", 0)]
        for host, status in cases:
            with self.subTest(host):
                conf = self.write_config(self.config(bind_host=host, bind_port=8000,
                                                     captcha_test_digits="000000"))
                run = self.run_server("-t", "-c", conf)
                expected = WARNING if status == 0 else (
                    "ERROR: bad value for 'captcha_test_digits' in config file \"%s\": "
                    "should be empty unless bind_host is a loopback address\n" % conf)
                self.assertEqual((run.returncode, run.stderr), (status, expected))


if __name__ == "__main__":
    unittest.main()
