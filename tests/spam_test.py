"""The spam defences of the built server, each switched on by its own key:
the honeypot field and the wait-time trap (answered 418 or as if sent), the
proof of work bound to its challenge; a real SMTP server (aiosmtpd) tells
whether a mail went out, and the operator's listener whether the refusal was
counted. Challenge digits are learnt as in contact_test.py, through the
preloaded getrandom; the proof of work is solved here with hashlib.
"""

import hashlib
import http.client
import json
import os
import unittest

import harness


def solve(salt, bits):
    """The smallest number whose decimal text after the salt hashes to `bits`
    leading zero bits."""
    n = 0
    while int.from_bytes(hashlib.sha256((salt + str(n)).encode()).digest(), "big") >> (256 - bits):
        n += 1
    return str(n)


class SpamTest(harness.MailTestCase):

    def setUp(self):
        super().setUp()
        self.mail = self.mail_server()

    def start(self, **overrides):
        """The server sending to the test's mail server, with the operator's
        listener; returns it and a connection."""
        self.metrics_port = harness.free_port()
        server = super().start(self.mail.port,
                               metrics_listen="127.0.0.1:%d" % self.metrics_port, **overrides)
        return server, self.connect(server)

    def issue_with_work(self, conn):
        """A new challenge's id, digits and work as POST /api/captcha/new gave
        them."""
        conn.request("POST", "/api/captcha/new")
        response = conn.getresponse()
        body = json.loads(response.read())
        self.assertEqual(response.status, 200, body)
        return body["id"], self.random.digits_of(body["id"], 6), body.get("work")

    def refused(self, reason):
        """contactd_contact_refused_total for `reason`, as scraped."""
        conn = http.client.HTTPConnection("127.0.0.1", self.metrics_port, timeout=harness.PATIENCE)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        series = 'contactd_contact_refused_total{reason="%s"} ' % reason
        (line,) = [l for l in text.splitlines() if l.startswith(series)]
        return float(line[len(series):])

    def test_a_filled_honeypot_is_not_mailed_whatever_the_answer_says(self):
        for answer, status, body in (("418", 418, {"success": False}),
                                     ("200", 200, {"success": True})):
            with self.subTest(contact_trap_answer=answer):
                mailed = len(self.mail.mails())
                server, conn = self.start(contact_honeypot_field="website",
                                          contact_trap_answer=answer)
                challenge_id, digits = self.issue(conn)
                self.assertEqual(self.send(conn, self.form(challenge_id, digits,
                                                           website="http://spam.example")),
                                 (status, body))
                self.assertFalse(os.path.exists(self.picture(challenge_id)))
                self.assertEqual(len(self.mail.mails()), mailed)
                self.assertEqual(server.stderr(), "contact form refused: honeypot\n")
                self.assertEqual(self.refused("honeypot"), 1)
                challenge_id, digits = self.issue(conn)
                self.assertEqual(self.send(conn, self.form(challenge_id, digits, website="")),
                                 (200, {"success": True}), "an empty honeypot")
                self.assertEqual(len(self.mail.mails()), mailed + 1)
                server.stop()

    def test_a_right_answer_sooner_than_the_minimum_is_not_mailed(self):
        server, conn = self.start(contact_min_fill_time="1h")
        challenge_id, digits = self.issue(conn)
        form = self.form(challenge_id, digits)
        self.assertEqual(self.send(conn, dict(form, email="")), (400, {"success": False}),
                         "a bad field first: the challenge stays")
        self.assertEqual(self.send(conn, form), (418, {"success": False}))
        self.assertEqual(self.mail.mails(), [])
        self.assertEqual(server.stderr(), "contact form refused: early\n")
        self.assertEqual(self.refused("early"), 1)
        self.assertEqual(self.send(conn, form), (418, {"success": False}),
                         "the caught answer used the challenge up")
        server.stop()

        server, conn = self.start(contact_min_fill_time="1ns")
        challenge_id, digits = self.issue(conn)
        self.assertEqual(self.send(conn, self.form(challenge_id, digits)),
                         (200, {"success": True}))
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertEqual(self.refused("early"), 0)

    def test_the_work_is_bound_to_its_challenge(self):
        server, conn = self.start(captcha_pow_bits=12, contact_trap_answer="200")
        first, first_digits, work = self.issue_with_work(conn)
        self.assertEqual(work["bits"], 12)
        self.assertRegex(work["salt"], "^[0-9a-f]{32}$")
        solution = solve(work["salt"], 12)
        second, second_digits, second_work = self.issue_with_work(conn)
        self.assertNotEqual(second_work["salt"], work["salt"])
        spliced = self.form(second, second_digits, captchaWork=solution)
        if solve(second_work["salt"], 12) != solution:
            self.assertEqual(self.send(conn, spliced), (418, {"success": False}),
                             "one challenge's work for another")
        self.assertEqual(self.send(conn, self.form(first, first_digits)),
                         (418, {"success": False}), "no work at all")
        self.assertEqual(self.refused("work"), 2)
        self.assertTrue(os.path.exists(self.picture(first)), "a missing work leaves the challenge")
        self.assertEqual(self.mail.mails(), [])
        self.assertEqual(self.send(conn, self.form(first, first_digits, captchaWork=solution)),
                         (200, {"success": True}))
        (got,) = self.mail.mails()
        self.assertNotIn("captchaWork", got["body"])
        self.assertEqual(server.stderr(), "contact form refused: work\n" * 2)

    def test_content_rules_refuse_or_tag_the_mail(self):
        domains = os.path.join(self.dir, "blocked-domains")
        with open(domains, "w") as f:
            f.write("# from the abuse desk\nspam.example\n")
        rules = {"contact_max_links": 0, "contact_blocked_email_domains": domains}
        server, conn = self.start(contact_rules_action="tag", **rules)
        challenge_id, digits = self.issue(conn)
        self.assertEqual(self.send(conn, self.form(challenge_id, digits,
                                                   email="bot@mail.spam.example",
                                                   message="see https://x.example")),
                         (200, {"success": True}))
        (got,) = self.mail.mails()
        self.assertEqual(got["headers"]["Subject"], "[suspected spam] Message from example.com")
        self.assertEqual(got["headers"]["X-Contact-Verdict"], "links, email-domain")
        challenge_id, digits = self.issue(conn)
        self.assertEqual(self.send(conn, self.form(challenge_id, digits)),
                         (200, {"success": True}))
        self.assertNotIn("X-Contact-Verdict", self.mail.mails()[1]["headers"])
        self.assertEqual(server.stderr(), "")
        server.stop()

        server, conn = self.start(**rules)
        challenge_id, digits = self.issue(conn)
        self.assertEqual(self.send(conn, self.form(challenge_id, digits, message="www.x.example")),
                         (400, {"success": False}))
        self.assertEqual(len(self.mail.mails()), 2)
        self.assertEqual(server.stderr(), "contact form refused: content: links\n")
        self.assertEqual(self.refused("content"), 1)
        server.stop()

        os.remove(domains)
        done = self.run_server("-c", self.write_config(self.config(**rules)))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "ERROR: cannot use contact_blocked_email_domains: open %s: "
                         "no such file or directory\n" % domains)

    def test_blocked_networks_see_the_client_behind_a_trusted_proxy(self):
        networks = os.path.join(self.dir, "blocked-networks")
        with open(networks, "w") as f:
            f.write("192.0.2.0/24\n2001:db8::/32\n")
        cases = (
            # trusted proxies, X-Forwarded-For, status
            ("", "192.0.2.7", 200),             # the header of an untrusted peer
            ("127.0.0.1", "192.0.2.7", 400),     # the proxy names the client
            ("127.0.0.0/8", "192.0.2.7, 198.51.100.1", 200),  # the right-most hop
            ("127.0.0.1", "", 200),              # the proxy itself is not listed
        )
        for trusted, forwarded, status in cases:
            with self.subTest(trusted_proxies=trusted, forwarded=forwarded):
                server, conn = self.start(contact_blocked_networks=networks,
                                          trusted_proxies=trusted)
                challenge_id, digits = self.issue(conn)
                body = json.dumps(self.form(challenge_id, digits)).encode()
                headers = {"Content-Type": "application/json"}
                if forwarded:
                    headers["X-Forwarded-For"] = forwarded
                conn.request("POST", "/api/contact/send", body=body, headers=headers)
                response = conn.getresponse()
                response.read()
                self.assertEqual(response.status, status)
                self.assertEqual(server.stderr(), "" if status == 200 else
                                 "contact form refused: content: network\n")
                server.stop()

    def test_a_challenge_without_picture_is_answered_by_its_work_once(self):
        server, conn = self.start(captcha_picture=False, captcha_pow_bits=12)
        challenge_id, _, work = self.issue_with_work(conn)
        self.assertEqual(work["picture"], False)
        self.assertEqual(os.listdir(self.images), [], "no picture is written")
        form = self.form(challenge_id, "", captchaWork=solve(work["salt"], 12))
        del form["captchaDigits"]
        self.assertEqual(self.send(conn, form), (200, {"success": True}))
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertEqual(self.send(conn, form), (418, {"success": False}), "used up")
        self.assertEqual(server.stderr(), "")

    def test_every_layer_off_asks_for_no_work(self):
        server, conn = self.start()
        challenge_id, digits, work = self.issue_with_work(conn)
        self.assertIsNone(work)
        self.assertEqual(self.send(conn, self.form(challenge_id, digits, website="x",
                                                   captchaWork=["any", 1])),
                         (200, {"success": True}))
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertEqual(server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
