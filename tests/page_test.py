"""The demo's contact page in a real browser: the built server with a real
SMTP server (aiosmtpd), nginx serving the page, the image directory and the
API from a configuration made of demo/nginx.conf.in, and headless chromium
driven over its DevTools protocol. The browser loads the page, shows the
picture, gets the form filled in and the digits typed, and Send clicked; the
test reads the status line, the fields, the focus, the mail and the image
directory. The page is also checked at a desktop and a phone width by
axe-core (from npm, installed into the build folder on first use) and
photographed at both into <build>/page-screenshots/.

The digits come from the replay of tests/harness.py: the server runs with
tests/fake_getrandom.c preloaded, and the test retraces how the server turns
the known random bytes into an id and digits. The page is never told them.
"""

import http.client
import json
import os
import shutil
import subprocess
import unittest
import urllib.request

import harness
from harness import (NGINX, PASSWORD, PRELOAD, RECEIVER, USER, Browser, MailServer, RandomLog,
                     environment, preload_value, stop_group, wait_for, wire_text)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NGINX_TEMPLATE = os.path.join(ROOT, "demo", "nginx.conf.in")
PAGE = os.path.join(ROOT, "demo", "page")

BUILD = os.path.dirname(os.path.abspath(harness.SERVER)) if harness.SERVER else ""
SCREENSHOTS = os.path.join(BUILD, "page-screenshots")
AXE_VERSION = "4.14.1"
NPM = shutil.which("npm") or "/usr/bin/npm"
SYSTEM_CAS = "/etc/ssl/certs/ca-certificates.crt"

# LENGTH is the page's data-captcha-length.
WIDTH, HEIGHT, LENGTH = 200, 70, 6
SENT = "Thank you, your message has been sent."
MISMATCH = "The digits did not match. Please try the new picture."
MAIL_FAILED = ("The message could not be sent, please try again later. Your text is still here;"
               " type the digits of the new picture to send it again.")
CHECK_FORM = "Please correct the marked fields."
PICTURE_FAILED = "No new picture could be loaded. Please press New picture to try again."
NO_PICTURE = "Please wait for the picture, or press New picture."
PLAYING = "Playing the digits. Type them below; press Listen to hear them again."
FIELDS = ("name", "email", "phone", "company", "message", "captchaDigits")


def axe_source():
    """axe-core's script, installed with npm into the build folder once."""
    where = os.path.join(BUILD, "npm")
    script = os.path.join(where, "node_modules", "axe-core", "axe.min.js")
    package = os.path.join(where, "node_modules", "axe-core", "package.json")
    try:
        with open(package) as f:
            installed = json.load(f)["version"]
    except (OSError, ValueError, KeyError):
        installed = None
    if installed != AXE_VERSION:
        os.makedirs(where, exist_ok=True)
        # npm trusts the authorities the system trusts too, as every other
        # client here does (node alone keeps its own list).
        env = dict(os.environ)
        if os.path.exists(SYSTEM_CAS):
            env.setdefault("NODE_EXTRA_CA_CERTS", SYSTEM_CAS)
        done = subprocess.run([NPM, "install", "--prefix", where, "--no-save", "--no-audit",
                               "--no-fund", "--loglevel=error", "axe-core@" + AXE_VERSION],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=240)
        if done.returncode != 0:
            raise AssertionError("npm could not install axe-core (registry: npm): "
                                 + done.stdout + done.stderr)
    with open(script) as f:
        return f.read()


class Nginx:
    """nginx on a free loopback port, from the demo's template: the page from
    demo/page, /captcha/ from `images`, /api/ passed to `service`."""

    def __init__(self, directory, images, service):
        self.port = harness.free_port()
        run = os.path.join(directory, "nginx")
        os.mkdir(run)
        os.symlink(images, os.path.join(run, "images"))
        with open(NGINX_TEMPLATE) as f:
            text = f.read()
        for name, value in (("@RUN@", run), ("@PAGE@", PAGE), ("@PORT@", str(self.port)),
                            ("@SERVICE@", service)):
            text = text.replace(name, value)
        conf = os.path.join(run, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text)
        # Run by root, nginx's workers would drop to a user that cannot read
        # the test's private directory; run by anyone else, it cannot drop.
        extra = ["-g", "user root;"] if os.geteuid() == 0 else []
        self.log = os.path.join(run, "stderr.txt")
        with open(self.log, "wb") as err:
            self.process = subprocess.Popen(
                [NGINX, "-e", "stderr", "-p", run, "-c", conf, *extra],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                start_new_session=True)
        self.url = "http://127.0.0.1:%d/" % self.port
        wait_for("nginx to serve the page", self.serving)

    def serving(self):
        if self.process.poll() is not None:
            with open(self.log) as f:
                raise AssertionError("nginx exited: " + f.read())
        try:
            with urllib.request.urlopen(self.url, timeout=1) as answer:
                return answer.status == 200
        except OSError:
            return False

    def stop(self):
        stop_group(self.process)


class PageTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = RandomLog(os.path.join(self.dir, "getrandom.log"))
        self.mail = MailServer(self.dir)
        self.addCleanup(self.mail.stop)
        keys = self.config(smtp_host="127.0.0.1", smtp_port=self.mail.port, smtp_username=USER,
                           smtp_password=PASSWORD, smtp_receiver=RECEIVER,
                           captcha_width=WIDTH, captcha_height=HEIGHT, captcha_length=LENGTH,
                           captcha_audio=True)
        with environment(LD_PRELOAD=preload_value(), FAKE_GETRANDOM_LOG=self.random.path):
            self.server = self.start_server(keys)
        self.random.new_calls()  # the process key, drawn at start
        self.nginx = Nginx(self.dir, self.images, "127.0.0.1:%d" % keys["bind_port"])
        self.addCleanup(self.nginx.stop)
        self.browser = Browser(self.dir)
        self.addCleanup(self.browser.stop)

    def shown_picture(self, other_than=None):
        """Waits until the page shows a loaded picture of a challenge other
        than `other_than`; returns that challenge's id."""
        # Null until the page has replaced the blank one it was opened on.
        probe = ("(() => { const i = document.getElementById('captcha-image');"
                 " return i && [i.getAttribute('src'), i.complete, i.naturalWidth,"
                 " i.naturalHeight]; })()")

        def loaded():
            shown = self.browser.evaluate(probe)
            if not shown:
                return None
            src, complete, width, height = shown
            if not src or not complete or width == 0:
                return None
            challenge_id = src.removeprefix("/captcha/").removesuffix(".png")
            return None if challenge_id == other_than else (challenge_id, width, height)

        challenge_id, width, height = wait_for("a loaded picture", loaded)
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        return challenge_id

    def open_page(self):
        """Opens the page; the shown challenge's id and digits."""
        self.browser.call("Page.navigate", url=self.nginx.url)
        challenge = self.shown_picture()
        return challenge, self.random.digits_of(challenge, LENGTH)

    def text_of(self, element_id):
        return self.browser.evaluate("document.getElementById(%s).textContent"
                                     % json.dumps(element_id))

    def status_line(self, text, element_id="status"):
        wait_for("the status line %r" % text, lambda: self.text_of(element_id),
                 done=lambda seen: seen == text)

    def values(self):
        return self.browser.evaluate(
            "Object.fromEntries(%s.map(n => [n, document.getElementById(n).value]))"
            % json.dumps(FIELDS))

    def set_values(self, **values):
        """Fills fields at once, as a paste would; for long texts."""
        self.browser.evaluate(
            "(() => { for (const [n, v] of Object.entries(%s))"
            " document.getElementById(n).value = v; })()" % json.dumps(values))

    def invalid_fields(self):
        return self.browser.evaluate(
            "[...document.querySelectorAll('[aria-invalid=true]')].map(e => e.id)")

    def fill_in(self, digits, message):
        for selector, text in (("input[name=name]", "Zo\u00eb Visitor"),
                               ("input[name=email]", "zoe@example.org"),
                               ("textarea[name=message]", message),
                               ("input[name=captchaDigits]", digits)):
            self.browser.type_into(selector, text)
        self.browser.click("button[type=submit]")

    def picture_exists(self, challenge):
        return os.path.exists(os.path.join(self.images, challenge + ".png"))

    def test_a_visitor_sends_the_form_then_mistypes_the_digits(self):
        first, digits = self.open_page()
        message = "Hello from the page,\nna\u00efve caf\u00e9 \u2713\nbye"

        self.fill_in(digits, message)
        self.status_line(SENT)

        (got,) = self.mail.mails()
        self.assertEqual(got["rcpt_tos"], [RECEIVER])
        self.assertEqual(got["body"], wire_text(
            "You have received a message from frontend.\nname: Zo\u00eb Visitor\n"
            "email: zoe@example.org\nphone: \ncompany: \n" + message))
        self.assertFalse(self.picture_exists(first), "the answered challenge's picture stayed")
        self.assertEqual(set(self.values().values()), {""}, "a sent form is emptied")

        # The page asks for a new challenge after an answer, right or wrong.
        second = self.shown_picture(other_than=first)
        digits = self.random.digits_of(second, LENGTH)
        wrong = digits[:-1] + str((int(digits[-1]) + 1) % 10)
        self.fill_in(wrong, "Second try")
        self.status_line(MISMATCH)
        third = self.shown_picture(other_than=second)
        self.random.digits_of(third, LENGTH)  # a fresh challenge, nothing else drawn
        self.assertTrue(self.picture_exists(third))
        self.assertEqual(len(self.mail.mails()), 1)
        # Only the digits are to be typed again.
        self.assertEqual(self.values(), {"name": "Zo\u00eb Visitor", "email": "zoe@example.org",
                                         "phone": "", "company": "", "message": "Second try",
                                         "captchaDigits": ""})
        self.assertEqual(self.browser.focused(), "captchaDigits")
        self.assertEqual(self.server.stderr(), "")

    def test_fields_at_their_limits_go_out_once_however_often_send_is_clicked(self):
        _, digits = self.open_page()
        # 200 and 10000 bytes in letters of two, three and four bytes.
        fields = {"name": "\u0416" * 100, "email": "e" * 190 + "@example.o",
                  "phone": "\u20ac" * 66 + "12", "company": "\U0001d11e" * 50,
                  "message": "\u00e9" * 4999 + "ab", "captchaDigits": digits}
        self.set_values(**fields)
        # A second click while the first is on its way does nothing: Send is
        # disabled as soon as it is pressed.
        pressed = self.browser.evaluate(
            "(() => { const b = document.getElementById('send'); b.click();"
            " const during = [b.disabled, document.getElementById('captcha-reload').disabled];"
            " b.click(); return during; })()")
        self.assertEqual(pressed, [True, True])
        self.status_line(SENT)
        (got,) = self.mail.mails()
        self.assertIn("name: " + fields["name"] + "\r\n", got["body"])
        self.assertTrue(got["body"].endswith(fields["message"] + "\r\n"))
        self.assertFalse(self.browser.evaluate("document.getElementById('send').disabled"))
        self.assertEqual(self.server.stderr(), "")

    def test_the_form_is_checked_before_sending(self):
        challenge, _ = self.open_page()
        good = {"name": "Zo\u00eb", "email": "zoe@example.org", "phone": "", "company": "",
                "message": "Hello", "captchaDigits": "1" * LENGTH}
        cases = [  # field, text, what the field's note says
            ("name", "", "Please enter your name."),
            ("name", "\u0416" * 150, "it has 300"),
            ("email", "", "Please enter your e-mail address."),
            ("email", "a" * 201, "it has 201"),
            ("phone", "\u20ac" * 67, "it has 201"),
            ("company", "\U0001d11e" * 51, "it has 204"),
            ("message", "", "Please enter your message."),
            ("message", "\u00e9" * 5000 + "a", "it has 10001"),
            ("captchaDigits", "1" * (LENGTH - 1), "Please type the %d digits" % LENGTH),
            ("captchaDigits", "1" * (LENGTH - 1) + "x", "Please type the %d digits" % LENGTH),
            ("captchaDigits", "1" * (LENGTH + 1), "Please type the %d digits" % LENGTH),
        ]
        for field, text, note in cases:
            with self.subTest(field=field, length=len(text)):
                self.set_values(**dict(good, **{field: text}))
                self.browser.click("#send")
                self.status_line(CHECK_FORM)
                self.assertEqual(self.invalid_fields(), [field])
                self.assertIn(note, self.text_of(field + "-error"))
                self.assertEqual(self.browser.focused(), field)
                self.assertEqual(self.values()[field], text, "the text was changed")
                # Fixing the text takes the mark away.
                self.browser.evaluate("document.getElementById('status').textContent = ''")
                self.set_values(**{field: good[field]})
                self.browser.evaluate("document.getElementById(%s).dispatchEvent("
                                      "new Event('input', {bubbles: true}))" % json.dumps(field))
                self.assertEqual(self.invalid_fields(), [])
        # Nothing was sent: the challenge is still open.
        self.assertTrue(self.picture_exists(challenge))
        self.assertEqual(self.random.new_calls(), [])
        self.assertEqual(self.server.stderr(), "")

    def test_a_mail_that_fails_brings_a_new_picture_and_keeps_the_text(self):
        first, digits = self.open_page()
        self.mail.stop()
        self.set_values(name="Zo\u00eb", email="zoe@example.org", phone="+49 30 1234",
                        company="Acme", message="Please call me back.")
        self.browser.type_into("#captchaDigits", digits)
        self.browser.click("#send")
        self.status_line(MAIL_FAILED)
        second = self.shown_picture(other_than=first)
        self.random.digits_of(second, LENGTH)
        self.assertEqual(self.values(), {"name": "Zo\u00eb", "email": "zoe@example.org",
                                         "phone": "+49 30 1234", "company": "Acme",
                                         "message": "Please call me back.", "captchaDigits": ""})
        self.assertEqual(self.browser.focused(), "captchaDigits")
        self.assertIn("cannot send email: ", self.server.stderr())

    def test_a_failing_new_picture_is_reported(self):
        self.open_page()
        self.server.stop()
        self.browser.click("#captcha-reload")
        self.status_line(PICTURE_FAILED, "picture-status")
        self.set_values(name="Zo\u00eb", email="zoe@example.org", message="Hi",
                        captchaDigits="1" * LENGTH)
        self.browser.click("#send")
        self.status_line(NO_PICTURE)
        self.assertEqual(self.browser.focused(), "captcha-reload")

    def test_keyboard_only(self):
        self.browser.call("Page.navigate", url=self.nginx.url)
        first = self.shown_picture()
        self.random.digits_of(first, LENGTH)
        order = []
        for text in ("Zo\u00eb", "zoe@example.org", "", "", "Typed, not clicked."):
            self.browser.press("Tab")
            order.append(self.browser.focused())
            if text:
                self.browser.call("Input.insertText", text=text)
        self.browser.press("Tab")
        order.append(self.browser.focused())
        self.browser.press("Enter")  # New picture
        second = self.shown_picture(other_than=first)
        digits = self.random.digits_of(second, LENGTH)
        for _ in range(2):  # Listen, then the digits
            self.browser.press("Tab")
            order.append(self.browser.focused())
        self.browser.call("Input.insertText", text=digits)
        self.browser.press("Tab")
        order.append(self.browser.focused())
        self.assertEqual(order, ["name", "email", "phone", "company", "message",
                                 "captcha-reload", "captcha-listen", "captchaDigits", "send"])
        self.browser.press("Enter")
        self.status_line(SENT)
        self.assertEqual(self.browser.focused(), "status")
        self.assertEqual(len(self.mail.mails()), 1)

    def test_accessible_and_laid_out_at_desktop_and_phone_widths(self):
        axe = axe_source()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        layout = ("(() => { const d = document.documentElement;"
                  " const small = [...document.querySelectorAll('button, input, textarea')]"
                  "  .map(e => [e.id, e.getBoundingClientRect()])"
                  "  .filter(([, r]) => r.width < 44 || r.height < 44).map(([id]) => id);"
                  " return {width: window.innerWidth, overflow: d.scrollWidth > d.clientWidth,"
                  "  small}; })()")
        run_axe = ("axe.run(document).then(r => r.violations.map(v =>"
                   " [v.id, v.nodes.map(n => n.target.join(' '))]))")
        for width, height, phone in ((1280, 900, False), (390, 844, True)):
            with self.subTest(width=width):
                self.browser.resize(width, height, phone)
                self.browser.call("Page.navigate", url=self.nginx.url)
                challenge = self.shown_picture()
                self.random.digits_of(challenge, LENGTH)
                self.assertEqual(self.browser.evaluate(layout),
                                 {"width": width, "overflow": False, "small": []})
                self.browser.evaluate(axe)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.browser.screenshot(os.path.join(SCREENSHOTS, "page-%dx%d.png"
                                                     % (width, height)))
                # With every mark and message showing.
                self.browser.click("#send")
                self.status_line(CHECK_FORM)
                self.assertEqual(self.browser.evaluate(run_axe, wait=True), [])
                self.browser.screenshot(os.path.join(SCREENSHOTS, "page-%dx%d-marked.png"
                                                     % (width, height)))

    def test_listen_fetches_the_spoken_digits_of_the_shown_picture(self):
        challenge, digits = self.open_page()
        self.browser.click("#captcha-listen")
        self.status_line(PLAYING, "picture-status")
        src = self.browser.evaluate("document.getElementById('captcha-audio').getAttribute('src')")
        self.assertEqual(src, "/captcha/%s.wav" % challenge)
        self.assertFalse(self.browser.evaluate("document.getElementById('captcha-audio').hidden"))
        # The player got the file through nginx, as a WAV the browser reads.
        duration = wait_for("the sound's length", lambda: self.browser.evaluate(
            "(() => { const p = document.getElementById('captcha-audio');"
            " return p.readyState >= 1 && p.duration; })()"))
        self.assertGreater(duration, 1.0)
        self.browser.evaluate(axe_source())
        self.assertEqual(self.browser.evaluate(
            "axe.run(document).then(r => r.violations.map(v => v.id))", wait=True), [])
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.browser.screenshot(os.path.join(SCREENSHOTS, "page-listening.png"))
        conn = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=harness.PATIENCE)
        self.addCleanup(conn.close)
        conn.request("GET", src)
        answer = conn.getresponse()
        body = answer.read()
        self.assertEqual((answer.status, answer.getheader("Content-Type")), (200, "audio/wav"))
        self.assertEqual(body[:4] + body[8:12], b"RIFFWAVE")
        self.assertEqual(os.path.getsize(os.path.join(self.images, challenge + ".wav")), len(body))
        self.assertLessEqual(len(body), 100_000)
        # Listening used nothing up: the digits still send the form.
        self.fill_in(digits, "Heard, not seen.")
        self.status_line(SENT)
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertFalse(os.path.exists(os.path.join(self.images, challenge + ".wav")))

    def test_without_javascript_a_note_says_why_nothing_works(self):
        self.browser.call("Emulation.setScriptExecutionDisabled", value=True)
        self.browser.call("Page.navigate", url=self.nginx.url)
        note = wait_for("the page", lambda: self.browser.evaluate(
            "document.readyState === 'complete' && document.querySelector('main').innerText"))
        self.assertIn("This form needs JavaScript", note)
        # No form to send without the script: it would put the text into a
        # URL.
        self.assertEqual(self.browser.evaluate(
            "document.getElementById('contact').getClientRects().length"), 0)
        self.assertEqual(os.listdir(self.images), [])


if __name__ == "__main__":
    unittest.main()
