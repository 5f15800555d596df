"""The contact mail's settings through the built server and a real SMTP
server (aiosmtpd): the default mail pinned byte for byte, site_name,
mail_reply_to_visitor with hostile e-mail fields, mail_message_id, and the
spool of mail_spool_directory across a mail server that is down, comes back,
refuses for good, and a server killed between keeping a form and sending it.
Digits are learnt as in harness.py, through the preloaded getrandom.
"""

import os
import re
import signal
import socket
import threading
import unittest

import harness

USER = harness.USER
PASSWORD = harness.PASSWORD
RECEIVER = harness.RECEIVER

DEFAULT_HEADERS = ["Mime-Version", "Date", "From", "To", "Subject", "Content-Type",
                   "Content-Transfer-Encoding"]

# The default form's mail as the mail server receives it, with its Date
# written as <date> (see normalised).
DEFAULT_MAIL = (
    "Mime-Version: 1.0\r\n"
    "Date: <date>\r\n"
    "From: form@example.com\r\n"
    "To: sales@example.com\r\n"
    "Subject: Message from example.com\r\n" + harness.text_part() + "\r\n")

DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d [+-]\d{4}"


def normalised(raw):
    """`raw` with the Date value written as <date> and a Message-ID's random
    part as <random>, once each is checked for its form."""
    date = re.search(r"^Date: ([^\r\n]*)\r\n", raw, re.M)
    if date is None or not re.fullmatch(DATE, date.group(1)):
        raise AssertionError("no good Date in " + raw)
    raw = raw.replace(date.group(0), "Date: <date>\r\n", 1)
    return re.sub(r"^(Message-ID: <)[0-9a-f]{32}@", r"\1<random>@", raw, count=1, flags=re.M)


class MailTest(harness.MailTestCase):

    def send_one(self, server, **changes):
        """A new challenge answered right with the default form and
        `changes`; returns the status. Random draws after the challenge's
        (a Message-ID) are set aside."""
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        status, _ = self.send(conn, self.form(challenge_id, digits, **changes))
        self.random.new_calls()
        return status

    def spool_dir(self):
        path = os.path.join(self.dir, "spool")
        if not os.path.isdir(path):
            os.mkdir(path)
        return path

    def kept(self, spool):
        return sorted(n for n in os.listdir(spool) if n.endswith(".mail"))

    def failed(self, spool):
        return sorted(os.listdir(os.path.join(spool, "failed")))

    def test_each_setting_on_and_off(self):
        message_id = "Message-ID: <<random>@%s>\r\n"
        # (case, settings, the mail's pattern)
        cases = [
            ("no setting", {}, DEFAULT_MAIL),
            ("every setting off",
             {"site_name": "example.com", "mail_reply_to_visitor": False,
              "mail_message_id": False},
             DEFAULT_MAIL),
            ("site name", {"site_name": "shop.example.net"},
             DEFAULT_MAIL.replace("from example.com", "from shop.example.net")),
            ("reply to the visitor", {"mail_reply_to_visitor": True},
             DEFAULT_MAIL.replace("Subject:", "Reply-To: ann@example.org\r\nSubject:")),
            ("message id", {"mail_message_id": True},
             DEFAULT_MAIL.replace("Content-Type:", message_id % "example.com" +
                                  "Content-Type:")),
            ("all on",
             {"site_name": "shop.example.net", "mail_reply_to_visitor": True,
              "mail_message_id": True},
             DEFAULT_MAIL.replace("Subject: Message from example.com\r\n",
                                  "Reply-To: ann@example.org\r\n"
                                  "Subject: Message from shop.example.net\r\n" +
                                  message_id % "shop.example.net")),
        ]
        mail = self.mail_server()
        for name, settings, expected in cases:
            with self.subTest(name):
                server = self.start(mail.port, **settings)
                before = len(mail.mails())
                self.assertEqual(self.send_one(server), 200)
                got = mail.mails()[before:]
                self.assertEqual(len(got), 1)
                self.assertEqual(normalised(got[0]["raw"]), expected)
                self.assertEqual(got[0]["rcpt_tos"], [RECEIVER])
                self.assertEqual(got[0]["defects"], [])
                self.assertEqual(server.stderr(), "")
                if expected == DEFAULT_MAIL:
                    self.assertEqual(got[0]["header_names"], DEFAULT_HEADERS)
                server.stop()

    def test_reply_to_never_adds_a_header_or_recipient(self):
        mail = self.mail_server()
        server = self.start(mail.port, mail_reply_to_visitor=True)
        with_reply = DEFAULT_HEADERS[:4] + ["Reply-To"] + DEFAULT_HEADERS[4:]
        # (case, the e-mail field, the Reply-To the receiver reads or None)
        cases = [
            ("display name", "Ann Example <ann@example.org>", "Ann Example <ann@example.org>"),
            ("CR LF and a header", "ann@example.org\r\nBcc: evil@example.net", None),
            ("LF and a header", "ann@example.org\nBcc: evil@example.net", None),
            ("CR and a header", "ann@example.org\rBcc: evil@example.net", None),
            ("folding", "Ann\r\n Example <ann@example.org>", None),
            ("NUL", "ann@example.org\u0000", None),
            ("two addresses", "ann@example.org, evil@example.net", None),
            ("two named addresses", "Ann <ann@example.org>, Evil <evil@example.net>", None),
            ("a group", "all: ann@example.org, evil@example.net;", None),
            ("non-ASCII display name", "J\u00f6rg M\u00fcller <joerg@example.org>",
             "J\u00f6rg M\u00fcller <joerg@example.org>"),
            ("non-ASCII name hiding a second address",
             "J\u00f6rg <joerg@example.org>, evil@example.net", None),
            ("non-ASCII address", "j\u00f6rg@example.org", None),
            ("200 bytes", "a" * 188 + "@example.org", "a" * 188 + "@example.org"),
            ("200 bytes of names and a line break",
             "Ann " * 45 + "\r\n<a@example.org>", None),
        ]
        for name, email, reply_to in cases:
            with self.subTest(name):
                self.assertEqual(len(email.encode()) <= 200, True)
                before = len(mail.mails())
                self.assertEqual(self.send_one(server, email=email), 200)
                (got,) = mail.mails()[before:]
                self.assertEqual(got["rcpt_tos"], [RECEIVER])
                self.assertEqual(got["header_names"],
                                 with_reply if reply_to else DEFAULT_HEADERS)
                self.assertEqual(got["headers"].get("Reply-To"), reply_to)
                self.assertEqual(got["defects"], [])
                head = got["raw"].split("\r\n\r\n", 1)[0]
                # Line breaks come only as CR LF, and no other control byte.
                self.assertNotRegex(head.replace("\r\n", ""), r"[\x00-\x1f\x7f]")
        self.assertEqual(server.stderr(), "")

    def test_spool_server_down_then_back(self):
        spool = self.spool_dir()
        port = harness.free_port()
        # The give-up time is the last attempt's time, so the one retry comes
        # after 5 s instead of a minute: time enough to start the mail server.
        server = self.start(port, mail_spool_directory=spool, mail_spool_give_up="5s")

        self.assertEqual(self.send_one(server), 200)
        (name,) = self.kept(spool)
        path = os.path.join(spool, name)
        # The retry is due 5 s after the form came, a little less after the
        # first attempt.
        self.assertRegex(server.stderr(),
                         r"\Acannot send email: connect to 127\.0\.0\.1:%d: connection "
                         r"refused; kept in \"%s\", next attempt in [45]s\n\Z"
                         % (port, re.escape(path)))

        mail = self.mail_server(port=port)
        harness.wait_for("the retry", lambda: not self.kept(spool))
        harness.wait_for("the retry's line", lambda: "sent email" in server.stderr())
        self.assertEqual(len(mail.mails()), 1)
        self.assertEqual(normalised(mail.mails()[0]["raw"]), DEFAULT_MAIL)
        self.assertEqual(self.failed(spool), [])
        self.assertTrue(server.stderr().endswith(
            "sent email kept in \"%s\" at attempt 2\n" % path), server.stderr())
        self.assertNotIn(PASSWORD, server.stderr())

    def test_spool_delivers_at_once_and_keeps_nothing(self):
        spool = self.spool_dir()
        mail = self.mail_server()
        server = self.start(mail.port, mail_spool_directory=spool, mail_message_id=True)
        self.assertEqual(self.send_one(server), 200)
        self.assertEqual(len(mail.mails()), 1)
        self.assertEqual(self.kept(spool), [])
        self.assertEqual(os.listdir(spool), ["failed"])
        self.assertEqual(server.stderr(), "")

    def test_spool_restart_delivers_what_was_kept(self):
        spool = self.spool_dir()
        down = harness.free_port()
        first = self.start(down, mail_spool_directory=spool, mail_message_id=True)
        self.assertEqual(self.send_one(first), 200)
        self.assertEqual(self.send_one(first, name="Bob"), 200)
        self.assertEqual(len(self.kept(spool)), 2)
        first.stop()

        mail = self.mail_server()
        second = self.start(mail.port, mail_spool_directory=spool, mail_message_id=True)
        harness.wait_for("the resumed deliveries", lambda: not self.kept(spool))
        harness.wait_for("two lines", lambda: second.stderr().count("sent email") == 2)
        got = mail.mails()
        self.assertEqual(sorted(m["body"].split("\r\n")[1] for m in got),
                         ["name: Ann Example", "name: Bob"])
        ids = [m["headers"]["Message-ID"] for m in got]
        self.assertEqual(len(set(ids)), 2)
        self.assertNotIn(PASSWORD, first.stderr() + second.stderr())

    def test_spool_gives_up_on_a_permanent_refusal(self):
        from aiosmtpd.controller import Controller
        controller = Controller(harness.RcptRefuser(), hostname="127.0.0.1",
                                port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        spool = self.spool_dir()
        server = self.start(controller.port, mail_spool_directory=spool,
                            mail_spool_give_up="1s")
        self.assertEqual(self.send_one(server), 200)
        (name,) = self.kept(spool)
        harness.wait_for("the give-up", lambda: self.failed(spool))
        self.assertEqual(self.failed(spool), [name])
        self.assertEqual(self.kept(spool), [])
        path = os.path.join(spool, name)
        reason = "RCPT TO: 550 5.1.1 <%s>: no such user here" % RECEIVER
        harness.wait_for("the give-up line", lambda: "gave up" in server.stderr())
        self.assertRegex(server.stderr(),
                         r"\Acannot send email: %s; kept in \"%s\", next attempt in "
                         r"([0-9]+ms|1s)\n"
                         r"ERROR: gave up sending email kept in \"%s\" after 2 attempts: "
                         r"%s; moved to \"%s\"\n\Z"
                         % (re.escape(reason), re.escape(path), re.escape(path),
                            re.escape(reason), re.escape(os.path.join(spool, "failed", name))))
        self.assertNotIn(PASSWORD, server.stderr())

    def test_spool_kill_between_keeping_and_sending(self):
        spool = self.spool_dir()
        # A mail server that takes the connection and never greets: the form
        # is kept and its attempt is under way when the server is killed.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(harness.PATIENCE)
        first = self.start(listener.getsockname()[1], mail_spool_directory=spool)
        conn = self.connect(first)
        challenge_id, digits = self.issue(conn)
        outcome = []

        def post():
            try:
                outcome.append(self.send(conn, self.form(challenge_id, digits)))
            except OSError as e:
                outcome.append(e)

        sender = threading.Thread(target=post)
        sender.start()
        held, _ = listener.accept()
        self.addCleanup(held.close)
        self.assertEqual(len(self.kept(spool)), 1)
        first.process.send_signal(signal.SIGKILL)
        first.process.wait()
        sender.join()
        self.assertIsInstance(outcome[0], OSError, "no answer comes from a killed server")

        mail = self.mail_server()
        second = self.start(mail.port, mail_spool_directory=spool)
        harness.wait_for("the resumed delivery", lambda: not self.kept(spool))
        self.assertEqual(len(mail.mails()), 1)
        self.assertEqual(normalised(mail.mails()[0]["raw"]), DEFAULT_MAIL)
        self.assertEqual([n for n in os.listdir(spool) if n != "failed"], [])
        harness.wait_for("the delivery line", lambda: "sent email" in second.stderr())

    def test_bad_settings_stop_the_start(self):
        bad = "ERROR: bad value for '%s' in config file \"%s\": should be %s\n"
        host = "a host name (letters, digits, hyphens and dots, at most 253 bytes)"
        missing = os.path.join(self.dir, "no-such-spool")
        # (case, settings, standard error)
        cases = [
            ("site name with a line break", {"site_name": "example.com\r\nBcc: x"},
             bad % ("site_name", "%s", host)),
            ("site name too long", {"site_name": "a" * 254}, bad % ("site_name", "%s", host)),
            ("give-up of zero", {"mail_spool_give_up": "0s"},
             bad % ("mail_spool_give_up", "%s", "a positive duration")),
            ("spool missing", {"mail_spool_directory": missing},
             "ERROR: cannot use the mail spool \"%s\": open %s: no such file or directory\n"
             % (missing, missing)),
        ]
        for name, settings, expected in cases:
            with self.subTest(name):
                path = self.write_config(self.config(**settings))
                result = self.run_server("-c", path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr, expected.replace("%s", path, 1)
                                 if "%s" in expected else expected)
                self.assertNotIn("secret", result.stderr)


if __name__ == "__main__":
    unittest.main()
