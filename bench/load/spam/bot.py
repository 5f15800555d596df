#!/usr/bin/python3
"""A scripted bot against the spam defences: the built server (BUILD, default
build/) with tests/fake_getrandom.c preloaded (its splitmix64 stream), so that the bot reads every
picture right, and a real SMTP server (aiosmtpd) counting what arrives. For
each setting the fast bot posts FORMS forms at machine speed, one after the
other, filling every field of the page, a honeypot included; it pays the
proof of work only where it says so. Then a bot that waits the minimum and
pays the work sends the same count, and its CPU seconds per mail (its own
process time, the work solved with hashlib) are printed.

usage: bench/load/spam/bot.py        (FORMS=<n>, default 50; BITS=<n>, default 20)
"""

import http.client
import json
import os
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
os.environ.setdefault("SERVER", os.path.join(BUILD, "server"))
os.environ.setdefault("FAKE_GETRANDOM", os.path.join(BUILD, "tests", "libfake_getrandom.so"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "bench", "load", "soak"))
# The stream that never repeats an id: the waiting bot holds many challenges
# at once.
os.environ["FAKE_GETRANDOM_STREAM"] = "splitmix64"

import harness  # noqa: E402
import soak  # noqa: E402
from spam_test import solve  # noqa: E402

harness.stream = soak.stream

FORMS = int(os.environ.get("FORMS", "50"))
BITS = int(os.environ.get("BITS", "20"))
WAIT = "3s"


class Bot(harness.MailTestCase):
    """Not a test: the fixtures of the mail tests, driven by main()."""

    def runTest(self):
        pass

    def new(self, conn):
        conn.request("POST", "/api/captcha/new")
        body = json.loads(conn.getresponse().read())
        return body["id"], self.random.digits_of(body["id"], 6), body.get("work")

    def post(self, conn, form):
        conn.request("POST", "/api/contact/send", body=json.dumps(form).encode(),
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        response.read()
        return response.status

    def form(self, challenge, digits, work=None):
        fields = {"name": "Bot", "email": "bot@example.org", "phone": "1", "company": "Bots",
                  "message": "buy now", "website": "http://bot.example",
                  "captchaId": challenge, "captchaDigits": digits}
        if work:
            fields["captchaWork"] = solve(work["salt"], work["bits"])
        return fields

    def run_setting(self, mail, keys, pays=False, waits=False):
        """Mails received from FORMS forms, and the bot's CPU seconds."""
        before = len(mail.mails())
        server = self.start(mail.port, **keys)
        conn = self.connect(server)
        cpu = time.process_time()
        issued = []
        for _ in range(FORMS):
            challenge, digits, work = self.new(conn)
            if not waits:
                self.post(conn, self.form(challenge, digits, work if pays else None))
            else:
                issued.append((time.monotonic(), self.form(challenge, digits, work)))
        for at, form in issued:
            time.sleep(max(0, at + 3.05 - time.monotonic()))
            self.post(conn, form)
        cpu = time.process_time() - cpu
        server.stop()
        return len(mail.mails()) - before, cpu


def main():
    bot = Bot()
    bot.setUp()
    try:
        mail = bot.mail_server()
        settings = [
            ("every layer off", {}, False, False),
            ("wait-time trap 3s", {"contact_min_fill_time": WAIT}, False, False),
            ("honeypot", {"contact_honeypot_field": "website"}, False, False),
            ("proof of work %d bits, unpaid" % BITS, {"captcha_pow_bits": BITS}, False, False),
            ("trap + work, unpaid", {"contact_min_fill_time": WAIT, "captcha_pow_bits": BITS},
             False, False),
            ("trap + work, the bot pays and waits",
             {"contact_min_fill_time": WAIT, "captcha_pow_bits": BITS}, True, True),
        ]
        for name, keys, pays, waits in settings:
            mails, cpu = bot.run_setting(mail, keys, pays, waits)
            line = "%-40s %3d of %d forms mailed" % (name, mails, FORMS)
            if pays:
                line += ", bot CPU %.2f s per mail" % (cpu / max(mails, 1))
            print(line, flush=True)
    finally:
        bot.doCleanups()


if __name__ == "__main__":
    main()
