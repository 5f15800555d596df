"""The demo's contact page in a real browser: the built server with a real
SMTP server (aiosmtpd), nginx serving the page, the image directory and the
API from a configuration made of demo/nginx.conf.in, and headless chromium
driven over its DevTools protocol. The browser loads the page, shows the
picture, gets the form filled in and the digits typed, and Send clicked; the
test reads the status line, the mail and the image directory.

The digits come from the replay of contact_test.py: the server runs with
tests/fake_getrandom.c preloaded, and the test retraces how the server turns
the known random bytes into an id and digits. The page is never told them.
"""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest
import urllib.request

import websocket

import harness
from contact_test import (PASSWORD, PRELOAD, RECEIVER, USER, MailServer, RandomLog, environment,
                          preload_value, wire_text)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NGINX_TEMPLATE = os.path.join(ROOT, "demo", "nginx.conf.in")
PAGE = os.path.join(ROOT, "demo", "page")
CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
# Debian puts nginx in /usr/sbin, which an ordinary user's PATH leaves out.
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

WIDTH, HEIGHT, LENGTH = 200, 70, 6
SENT = "Thank you, your message has been sent."
MISMATCH = "The digits did not match. Please try the new picture."


def wait_for(what, probe, done=bool, patience=harness.PATIENCE):
    """Polls `probe` until `done` holds for what it returns and returns that;
    fails naming `what` and the last value once `patience` seconds have
    passed."""
    deadline = time.monotonic() + patience
    while True:
        value = probe()
        if done(value):
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s (last seen: %r)" % (what, value))
        time.sleep(0.05)


def stop_group(process):
    """Ends `process` and everything it started in its own session."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(harness.PATIENCE)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)  # helpers left behind
    except ProcessLookupError:
        pass
    process.wait()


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


class Browser:
    """Headless chromium with a fresh profile, and one DevTools session with
    its page."""

    def __init__(self, directory):
        profile = os.path.join(directory, "chromium-profile")
        os.mkdir(profile)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # chromium refuses to start sandboxed as root
        self.log = os.path.join(directory, "chromium.txt")
        with open(self.log, "wb") as err:
            self.process = subprocess.Popen(args + ["about:blank"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err,
                                            start_new_session=True)
        self.socket = None
        try:
            port = wait_for("chromium's DevTools port",
                            lambda: self.active_port(os.path.join(profile, "DevToolsActivePort")))
            page = wait_for("chromium's page", lambda: self.page_target(port))
            self.socket = websocket.create_connection(page["webSocketDebuggerUrl"],
                                                      timeout=harness.PATIENCE,
                                                      suppress_origin=True)
        except BaseException:
            self.stop()
            raise
        self.next_id = 0
        self.call("Page.enable")
        self.call("Runtime.enable")

    def active_port(self, path):
        if self.process.poll() is not None:
            with open(self.log, errors="replace") as f:
                raise AssertionError("chromium exited: " + f.read())
        try:
            with open(path) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        return int(lines[0]) if len(lines) >= 2 else None

    @staticmethod
    def page_target(port):
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                    timeout=harness.PATIENCE) as answer:
            targets = json.load(answer)
        return next((t for t in targets if t.get("type") == "page"), None)

    def stop(self):
        if self.socket is not None:
            self.socket.close()
        stop_group(self.process)

    def call(self, method, **params):
        """Sends one DevTools command and returns its result; events that
        arrive meanwhile are dropped."""
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") != self.next_id:
                continue
            if "error" in message:
                raise AssertionError("%s failed: %r" % (method, message["error"]))
            return message["result"]

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s threw: %r" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def type_into(self, selector, text):
        """Focuses the element and types `text` into it as keyboard input."""
        self.evaluate("document.querySelector(%s).focus()" % json.dumps(selector))
        self.call("Input.insertText", text=text)

    def click(self, selector):
        """A mouse click in the middle of the element."""
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); e.scrollIntoView();"
            " const r = e.getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1],
                      button="left", clickCount=1)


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
                           captcha_width=WIDTH, captcha_height=HEIGHT, captcha_length=LENGTH)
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

    def status_line(self, text):
        wait_for("the status line %r" % text, lambda: self.browser.evaluate(
            "document.getElementById('status').textContent"), done=lambda seen: seen == text)

    def fill_in(self, digits, message):
        for selector, text in (("input[name=name]", "Zo\u00eb Visitor"),
                               ("input[name=email]", "zoe@example.org"),
                               ("textarea[name=message]", message),
                               ("input[name=captchaDigits]", digits)):
            self.browser.type_into(selector, text)
        self.browser.click("button[type=submit]")

    def test_a_visitor_sends_the_form_then_mistypes_the_digits(self):
        self.browser.call("Page.navigate", url=self.nginx.url)
        first = self.shown_picture()
        digits = self.random.digits_of(first, LENGTH)
        message = "Hello from the page,\nna\u00efve caf\u00e9 \u2713\nbye"

        self.fill_in(digits, message)
        self.status_line(SENT)

        (got,) = self.mail.mails()
        self.assertEqual(got["rcpt_tos"], [RECEIVER])
        self.assertEqual(got["body"], wire_text(
            "You have received a message from frontend.\nname: Zo\u00eb Visitor\n"
            "email: zoe@example.org\nphone: \ncompany: \n" + message))
        self.assertFalse(os.path.exists(os.path.join(self.images, first + ".png")),
                         "the answered challenge's picture stayed")

        # The page asks for a new challenge after an answer, right or wrong.
        second = self.shown_picture(other_than=first)
        digits = self.random.digits_of(second, LENGTH)
        wrong = digits[:-1] + str((int(digits[-1]) + 1) % 10)
        self.fill_in(wrong, "Second try")
        self.status_line(MISMATCH)
        third = self.shown_picture(other_than=second)
        self.random.digits_of(third, LENGTH)  # a fresh challenge, nothing else drawn
        self.assertTrue(os.path.exists(os.path.join(self.images, third + ".png")))
        self.assertEqual(len(self.mail.mails()), 1)
        self.assertEqual(self.server.stderr(), "")


if __name__ == "__main__":
    unittest.main()
