"""The orderly stop of the built server: SIGTERM or SIGINT lets a request in
flight finish (a mail dialogue with a slow mail server runs to its end), closes
idle connections at once and exits with status 0; a second signal ends the
process at once.

The mail server is aiosmtpd in this process, with a DATA step that waits
before it answers; challenges' digits come from the fake getrandom, as in
harness.py.
"""

import json
import os
import signal
import socket
import threading
import time
import unittest

from aiosmtpd.controller import Controller

import harness
from harness import SlowData


class StopTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not harness.PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = harness.RandomLog(os.path.join(self.dir, "getrandom.log"))

    def mail_server(self, delay):
        handler = SlowData(delay)
        controller = Controller(handler, hostname="127.0.0.1", port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        return handler, controller.port

    def start(self, smtp_port):
        keys = self.config(smtp_host="127.0.0.1", smtp_port=smtp_port,
                           smtp_username=harness.USER,
                           smtp_receiver=harness.RECEIVER)
        env = {"LD_PRELOAD": harness.preload_value(),
               "FAKE_GETRANDOM_LOG": self.random.path}
        with harness.environment(**env):
            server = self.start_server(keys)
        self.random.new_calls()  # the process key, drawn at start
        return server

    def issue(self, server):
        conn = server.http()
        self.addCleanup(conn.close)
        conn.request("POST", "/api/captcha/new")
        response = conn.getresponse()
        challenge_id = json.loads(response.read())["id"]
        return challenge_id, self.random.digits_of(challenge_id, 6)

    def send_in_background(self, server, form):
        """POSTs `form` on a thread; the returned list gets (status, headers,
        answer) when the answer arrives."""
        outcome = []
        body = json.dumps(form).encode()

        def post():
            conn = server.raw()
            try:
                conn.send(b"POST /api/contact/send HTTP/1.1\r\nHost: t\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                try:
                    response = conn.read_response()
                except OSError:
                    response = None
                outcome.append(response[:3] if response else None)
            finally:
                conn.close()

        sender = threading.Thread(target=post)
        sender.start()
        self.addCleanup(sender.join)
        return sender, outcome

    def wait_for_exit(self, server, patience=harness.PATIENCE):
        try:
            return server.process.wait(patience)
        except Exception:
            raise AssertionError("the server did not exit: " + server.stderr())

    def wait_until_refusing(self, server):
        """Returns once the server takes no new connection, as it does from
        the start of a stop."""
        deadline = time.monotonic() + harness.PATIENCE
        while time.monotonic() < deadline:
            try:
                socket.create_connection((server.host, server.port), timeout=1).close()
                time.sleep(0.02)
            except OSError:
                return
        self.fail("the server still accepts after a stop signal")

    def test_sigterm_lets_a_slow_mail_finish(self):
        mail, port = self.mail_server(delay=3)
        server = self.start(port)
        challenge_id, digits = self.issue(server)
        form = harness.MailTestCase.form(challenge_id, digits, message="all of it")
        sender, outcome = self.send_in_background(server, form)
        self.assertTrue(mail.data_started.wait(harness.PATIENCE), server.stderr())

        server.process.send_signal(signal.SIGTERM)
        self.wait_until_refusing(server)

        sender.join(harness.PATIENCE)
        self.assertEqual(self.wait_for_exit(server), 0, server.stderr())
        (status, headers, answer), = outcome
        self.assertEqual((status, json.loads(answer)), (200, {"success": True}))
        self.assertIn(("Connection", "close"), headers)
        (content,) = mail.mails
        self.assertIn(b"all of it", content)
        self.assertTrue(content.rstrip().endswith(b"all of it"), content)
        self.assertEqual(server.stderr(), "")

    def test_a_second_signal_ends_a_stalled_stop_at_once(self):
        for first, second in [(signal.SIGTERM, signal.SIGTERM), (signal.SIGINT, signal.SIGTERM)]:
            with self.subTest(first=first, second=second):
                mail, port = self.mail_server(delay=60)
                server = self.start(port)
                challenge_id, digits = self.issue(server)
                sender, outcome = self.send_in_background(
                    server, harness.MailTestCase.form(challenge_id, digits))
                self.assertTrue(mail.data_started.wait(harness.PATIENCE), server.stderr())

                server.process.send_signal(first)
                # Two signals sent at once would arrive as one.
                self.wait_until_refusing(server)
                self.assertIsNone(server.process.poll(), "the stop did not wait for the mail")
                server.process.send_signal(second)
                self.assertEqual(self.wait_for_exit(server), 128 + second)
                sender.join(harness.PATIENCE)
                self.assertEqual(outcome, [None], "an answer after the second signal")
                self.assertEqual(mail.mails, [])

    def test_idle_connections_close_at_once(self):
        server = self.start(harness.free_port())
        kept = server.raw()
        self.addCleanup(kept.close)
        kept.send(b"POST /api/captcha/new HTTP/1.1\r\nHost: t\r\n\r\n")
        self.assertEqual(kept.read_response()[0], 200)
        silent = server.raw()  # connected, never sent a byte
        self.addCleanup(silent.close)
        # An answered request proves both connections were accepted.
        probe = server.http()
        self.addCleanup(probe.close)
        probe.request("POST", "/api/captcha/new")
        probe.getresponse().read()

        server.process.send_signal(signal.SIGTERM)
        self.assertTrue(kept.closed_by_server())
        self.assertTrue(silent.closed_by_server())
        # Far sooner than the 60 s a kept-alive connection may otherwise idle:
        # the waits above end with a failure after harness.PATIENCE.
        self.assertEqual(self.wait_for_exit(server), 0, server.stderr())
        self.assertEqual(server.stderr(), "")

    def test_sighup_stops_in_order_and_sigpipe_is_ignored(self):
        server = self.start(harness.free_port())
        challenge_id, _ = self.issue(server)
        picture = os.path.join(self.images, challenge_id + ".png")
        self.assertTrue(os.path.exists(picture))

        server.process.send_signal(signal.SIGPIPE)
        probe = server.http()
        self.addCleanup(probe.close)
        probe.request("POST", "/api/captcha/new")
        self.assertEqual(probe.getresponse().status, 200, server.stderr())

        server.process.send_signal(signal.SIGHUP)
        self.assertEqual(self.wait_for_exit(server), 0, server.stderr())
        # The orderly stop's last step: the pictures of pending challenges go.
        self.assertFalse(os.path.exists(picture))
        self.assertEqual(server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
