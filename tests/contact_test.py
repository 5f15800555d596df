"""The contact endpoint of the built server, the whole road: a challenge
issued, its digits found out, the form sent, the mail received by a real SMTP
server (aiosmtpd) and decoded, the picture gone; then the challenge rules
over HTTP, mail failures, many senders of one answer, and a mail server that
never answers.

The test learns a challenge's digits the way a visitor could not: the server
runs with tests/fake_getrandom.c preloaded (its library named by
FAKE_GETRANDOM), so every random byte it draws comes from a known stream, and
the test replays the server's rules for turning bytes into an id and digits.
The server itself has no way to reveal them.
"""

import json
import os
import socket
import threading
import time
import unittest

import harness
from harness import PASSWORD, RECEIVER, USER, RcptRefuser, make_certificates, wire_text

class ContactTest(harness.MailTestCase):

    def test_the_whole_road(self):
        mail = self.mail_server()
        server = self.start(mail.port)
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        form = self.form(challenge_id, digits, name="J\u00f6rg M\u00fcller", phone=None,
                         company="ACME = Widgets",
                         message="Hello,\n.\n..a dot line\ttab \ncaf\u00e9 \u65e5\u672c\nend")

        self.assertEqual(self.send(conn, form), (200, {"success": True}))

        self.assertFalse(os.path.exists(self.picture(challenge_id)), "the picture stayed")
        (got,) = mail.mails()
        self.assertEqual(got["mail_from"], USER)
        self.assertEqual(got["rcpt_tos"], [RECEIVER])
        self.assertEqual(got["login"], USER)
        self.assertEqual(mail.auth_log(), "PLAIN ok\n")
        self.assertEqual(got["headers"]["From"], USER)
        self.assertEqual(got["headers"]["To"], RECEIVER)
        self.assertEqual(got["headers"]["Subject"], "Message from example.com")
        self.assertEqual(got["charset"], "utf-8")
        self.assertEqual(got["defects"], [])
        self.assertEqual(got["body"], wire_text(
            "You have received a message from frontend.\n"
            "name: J\u00f6rg M\u00fcller\nemail: ann@example.org\nphone: \n"
            "company: ACME = Widgets\n" + form["message"]))
        self.assertEqual(server.stderr(), "")
        self.assertEqual(self.send(conn, form), (418, {"success": False}),
                         "a challenge is answered once")
        self.assertEqual(len(mail.mails()), 1)

    def test_starttls_with_login_and_a_throwaway_ca(self):
        make_certificates(self.dir)
        mail = self.mail_server(tls="starttls", mechanisms="LOGIN")
        server = self.start(mail.port, cert_file=os.path.join(self.dir, "ca.pem"),
                            smtp_host="localhost")
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)

        self.assertEqual(self.send(conn, self.form(challenge_id, digits)),
                         (200, {"success": True}), server.stderr())

        (got,) = mail.mails()
        self.assertTrue(got["tls"])
        self.assertEqual(got["login"], USER)
        self.assertEqual(mail.auth_log(), "LOGIN ok\n")
        self.assertEqual(got["body"], wire_text(
            "You have received a message from frontend.\nname: Ann Example\n"
            "email: ann@example.org\nphone: +1 555 0100\ncompany: Acme\nHello"))
        self.assertEqual(server.stderr(), "")

    def send_chunked(self, server, body):
        """POSTs `body` in one chunk and returns the status. Chunked, the
        server must read the body to find it too large, so it never closes
        with much of it unread."""
        conn = server.raw()
        self.addCleanup(conn.close)
        conn.send(b"POST /api/contact/send HTTP/1.1\r\nHost: t\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n"
                  % (len(body), body))
        status, _, answer, _ = conn.read_response()
        self.assertEqual(json.loads(answer), {"success": False})
        return status

    def test_challenge_rules(self):
        mail = self.mail_server()
        server = self.start(mail.port)
        oversized = json.dumps({"padding": "p" * (1 << 20)}).encode()

        def attempt(form):
            return lambda i, d: self.send(self.connect(server), form(i, d))[0]

        # (case, the first attempt, its status, what the right answer then gets)
        cases = [
            ("a bad form leaves the challenge answerable",
             attempt(lambda i, d: self.form(i, d, name="")), 400, 200),
            ("a body over 1 MiB leaves the challenge answerable",
             lambda i, d: self.send_chunked(server, oversized), 400, 200),
            ("a letter in the digits leaves the challenge answerable",
             attempt(lambda i, d: self.form(i, d[:-1] + "x")), 418, 200),
            ("a wrong answer consumes the challenge",
             attempt(lambda i, d: self.form(i, d[:-1] + str((int(d[-1]) + 1) % 10))),
             418, 418),
        ]
        sent = 0
        for name, first, status, then in cases:
            with self.subTest(name):
                conn = self.connect(server)
                challenge_id, digits = self.issue(conn)
                self.assertEqual(first(challenge_id, digits), status)
                self.assertTrue(os.path.exists(self.picture(challenge_id)))
                self.assertEqual(len(mail.mails()), sent)
                self.assertEqual(self.send(conn, self.form(challenge_id, digits))[0], then)
                sent += then == 200
                self.assertEqual(len(mail.mails()), sent)
        self.assertEqual(server.stderr(), "")

    def test_expired_picture_with_a_live_challenge_still_sends(self):
        mail = self.mail_server()
        # The picture goes after 50 ms; the challenge stays in the store until
        # a sweep, which only the 101st new challenge would start.
        server = self.start(mail.port, captcha_expiration="50ms")
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        deadline = time.monotonic() + harness.PATIENCE
        while os.path.exists(self.picture(challenge_id)) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(os.path.exists(self.picture(challenge_id)), "the picture stayed")

        self.assertEqual(self.send(conn, self.form(challenge_id, digits)),
                         (200, {"success": True}))
        self.assertEqual(len(mail.mails()), 1)
        self.assertEqual(server.stderr(), "", "a picture already gone is not reported")

    def assertSendingFails(self, server, reason):
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        form = self.form(challenge_id, digits)
        self.assertEqual(self.send(conn, form), (400, {"success": False}))
        err = server.stderr()
        self.assertRegex(err, r"\Acannot send email: [^\n]*%s[^\n]*\n\Z" % reason)
        self.assertNotIn(PASSWORD, err)
        self.assertFalse(os.path.exists(self.picture(challenge_id)))
        self.assertEqual(self.send(conn, form)[0], 418, "the challenge is not given back")

    def test_mail_server_down(self):
        self.assertSendingFails(self.start(harness.free_port()), "refused")

    def test_mail_server_refusing_the_recipient(self):
        from aiosmtpd.controller import Controller
        controller = Controller(RcptRefuser(), hostname="127.0.0.1", port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        self.assertSendingFails(self.start(controller.port), "550")

    def test_login_refused(self):
        mail = self.mail_server(password="another password")
        self.assertSendingFails(self.start(mail.port), "535")
        self.assertEqual(mail.mails(), [])

    def test_concurrency_one_answer_many_senders(self):
        mail = self.mail_server()
        server = self.start(mail.port)
        challenge_id, digits = self.issue(self.connect(server))
        body = json.dumps(self.form(challenge_id, digits)).encode()
        senders = 20
        conns = [self.connect(server) for _ in range(senders)]
        for c in conns:
            c.connect()
        start = threading.Barrier(senders)
        statuses = []
        lock = threading.Lock()

        def post(c):
            start.wait()
            c.request("POST", "/api/contact/send", body=body)
            response = c.getresponse()
            response.read()
            with lock:
                statuses.append(response.status)

        threads = [threading.Thread(target=post, args=(c,)) for c in conns]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(statuses), [200] + [418] * (senders - 1))
        self.assertEqual(len(mail.mails()), 1)
        self.assertEqual(server.stderr(), "")

    def test_a_silent_mail_server_holds_only_its_own_request(self):
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(harness.PATIENCE)
        server = self.start(listener.getsockname()[1])
        challenge_id, digits = self.issue(self.connect(server))
        outcome = []
        sender = threading.Thread(target=lambda: outcome.append(
            self.send(self.connect(server), self.form(challenge_id, digits))))
        sender.start()
        held, _ = listener.accept()  # the mail dialogue waits for a greeting
        try:
            conn = self.connect(server)
            for _ in range(5):
                self.issue(conn)
            self.assertTrue(sender.is_alive(), "the send did not wait for the mail server")
        finally:
            held.close()  # end of stream before the greeting
            sender.join()
        self.assertEqual(outcome, [(400, {"success": False})])
        self.assertTrue(server.stderr().startswith("cannot send email: "), server.stderr())


if __name__ == "__main__":
    unittest.main()
