"""The demo's page in a real browser with every spam defence on: the page
solves the proof of work in its Web Worker while the visitor types, sends it
with the form, keeps the honeypot empty, and the mail arrives, every time;
a bot's value in the honeypot is answered as sent and never mailed. The
harness is page_test.py's: the built server with the fake getrandom, nginx
serving a copy of demo/page with data-honeypot set, headless chromium.
"""

import os
import re
import shutil
import unittest

from harness import wait_for
from harness import LENGTH, PAGE, SENT, PageCase

RUNS = 3
DEFENCES = {"captcha_pow_bits": 16, "contact_honeypot_field": "website",
            "contact_min_fill_time": "1ns", "contact_trap_answer": "200",
            "contact_max_links": 2, "captcha_audio": False}


class PageDefencesTest(PageCase):

    def setUp(self):
        super().setUp()
        page = os.path.join(self.dir, "page")
        shutil.copytree(PAGE, page)
        index = os.path.join(page, "index.html")
        with open(index) as f:
            html = f.read()
        html, marked = re.subn(r"<form ", '<form data-honeypot="website" ', html, count=1)
        self.assertEqual(marked, 1)
        with open(index, "w") as f:
            f.write(html)
        self.serve(page=page, **DEFENCES)

    def test_a_visitor_with_every_layer_on_gets_the_mail_through_every_time(self):
        challenge, digits = self.open_page()
        for run in range(RUNS):
            with self.subTest(run=run):
                if run:
                    self.browser.type_into("textarea[name=message]", "Again")
                    challenge = self.shown_picture(other_than=challenge)
                    digits = self.random.digits_of(challenge, LENGTH)
                self.fill_in(digits, "Hello number %d" % run)
                self.status_line(SENT)
                self.assertEqual(len(self.mail.mails()), run + 1)
        self.assertEqual(self.server.stderr(), "")

    def test_a_bot_filling_the_honeypot_is_told_sent_and_not_mailed(self):
        _, digits = self.open_page()
        self.browser.evaluate("document.querySelector('input[name=website]').value = 'x'")
        self.fill_in(digits, "Buy now")
        self.status_line(SENT)
        self.assertEqual(self.mail.mails(), [])
        self.assertEqual(self.server.stderr(), "contact form refused: honeypot\n")


class PagePicturelessTest(PageCase):
    """captcha_picture = false: the page shows no picture and no digit field,
    and the work alone answers the challenge."""

    def test_the_form_goes_out_on_its_work_alone(self):
        self.serve(captcha_picture=False, captcha_pow_bits=16, captcha_audio=False)
        self.browser.call("Page.navigate", url=self.nginx.url)
        wait_for("the challenge", lambda: self.browser.evaluate(
            "document.querySelector('fieldset.captcha')?.hidden === true"))
        self.assertEqual(os.listdir(self.images), [])
        for selector, text in (("input[name=name]", "Zo\u00eb Visitor"),
                               ("input[name=email]", "zoe@example.org"),
                               ("textarea[name=message]", "No picture")):
            self.browser.type_into(selector, text)
        self.browser.click("#send")
        self.status_line(SENT)
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertEqual(self.server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
