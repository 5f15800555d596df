"""The deployment files of deploy/ against the built server and the real
tools: the ready message a Type=notify unit waits for, sent to a datagram
socket named by NOTIFY_SOCKET; the unit checked by systemd-analyze (verify,
and the offline security score); the nginx site run on loopback with
certificates from a throwaway CA, its rate limits stopping a burst before it
reaches the service.
"""

import contextlib
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import harness
from harness import NGINX, TOO_MANY, Browser, make_certificates, stop_group, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPLOY = os.path.join(ROOT, "deploy")
UNIT = os.path.join(DEPLOY, "contactd.service")
SITE = os.path.join(DEPLOY, "nginx-site.conf")
PAGE = os.path.join(ROOT, "demo", "page")
SYSTEMD_ANALYZE = shutil.which("systemd-analyze") or "/usr/bin/systemd-analyze"


class NotifyTest(harness.ServerTestCase):
    """The server started the way systemd starts a Type=notify unit."""

    def notify_socket(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        path = os.path.join(self.dir, "notify")
        sock.bind(path)
        sock.settimeout(harness.PATIENCE)
        return sock, path

    def start_with(self, notify_socket, keys):
        env = dict(os.environ, NOTIFY_SOCKET=notify_socket)
        err_path = os.path.join(self.dir, "stderr.txt")
        with open(err_path, "wb") as err:
            process = subprocess.Popen([harness.SERVER, "-c", self.write_config(keys)],
                                       cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err)
        server = harness.RunningServer(process, err_path, "127.0.0.1", keys["bind_port"])
        self.addCleanup(server.stop)
        return server

    def test_ready_is_sent_once_the_port_accepts(self):
        sock, path = self.notify_socket()
        keys = self.config()
        server = self.start_with(path, keys)
        message = sock.recv(4096)
        self.assertEqual(message, b"READY=1")
        # Sent after the listener opened: a connection made now is taken.
        with contextlib.closing(server.http()) as conn:
            conn.request("POST", "/api/captcha/new")
            self.assertEqual(conn.getresponse().status, 200)
        sock.settimeout(0.2)
        with self.assertRaises(socket.timeout, msg="a second message was sent"):
            sock.recv(4096)
        self.assertEqual(server.stderr(), "")

    def test_abstract_socket_names_are_understood(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        name = "contactd-test-%d-%d" % (os.getpid(), time.monotonic_ns())
        sock.bind("\0" + name)
        sock.settimeout(harness.PATIENCE)
        self.start_with("@" + name, self.config())
        self.assertEqual(sock.recv(4096), b"READY=1")

    def test_nothing_is_sent_when_the_start_fails(self):
        sock, path = self.notify_socket()
        keys = self.config(smtp_password="")
        server = self.start_with(path, keys)
        self.assertEqual(server.process.wait(harness.PATIENCE), 1)
        sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            sock.recv(4096)
        self.assertIn("missing value for 'smtp_password'", server.stderr())

    def test_an_unreachable_socket_is_reported_and_serving_goes_on(self):
        keys = self.config()
        server = self.start_with(os.path.join(self.dir, "no-such-socket"), keys)
        server.wait_until_accepting()
        wait_for("the notify failure on standard error", server.stderr)
        self.assertEqual(server.stderr(), "notify systemd: no such file or directory\n")
        with contextlib.closing(server.http()) as conn:
            conn.request("POST", "/api/captcha/new")
            self.assertEqual(conn.getresponse().status, 200)


class UnitFileTest(unittest.TestCase):
    """deploy/contactd.service as systemd reads it, offline (this machine need
    not run systemd)."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="unit-test-")
        self.addCleanup(tmp.cleanup)
        # verify wants the program to exist; the built one stands in for the
        # installed path.
        with open(UNIT) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/sbin/contactd ", text)
        self.unit = os.path.join(tmp.name, "contactd.service")
        with open(self.unit, "w") as f:
            f.write(text.replace("/usr/sbin/contactd", harness.SERVER))

    def analyze(self, *args):
        return subprocess.run([SYSTEMD_ANALYZE, *args, self.unit], capture_output=True,
                              text=True, timeout=60)

    def test_verify_finds_nothing_to_say(self):
        done = self.analyze("verify")
        self.assertEqual((done.returncode, done.stderr), (0, ""))

    def test_security_exposure_is_at_most_two(self):
        done = self.analyze("security", "--offline=true")
        self.assertEqual(done.returncode, 0, done.stderr)
        score = re.search(r"Overall exposure level for contactd\.service: ([0-9.]+)",
                          done.stdout)
        self.assertIsNotNone(score, done.stdout)
        print("exposure:", score.group(1))
        self.assertLessEqual(float(score.group(1)), 2.0, done.stdout)

    def test_sandbox_settings(self):
        with open(UNIT) as f:
            lines = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        for wanted in ("Type=notify", "User=contactd", "ProtectSystem=strict",
                       "ReadWritePaths=/var/lib/contactd/captcha", "NoNewPrivileges=yes",
                       "PrivateTmp=yes", "SystemCallFilter=@system-service",
                       "CapabilityBoundingSet=", "AmbientCapabilities="):
            self.assertIn(wanted, lines)
        self.assertEqual([l for l in lines if l.startswith("ReadWritePaths=")],
                         ["ReadWritePaths=/var/lib/contactd/captcha"])


class SiteTest(harness.ServerTestCase):
    """deploy/nginx-site.conf in nginx on loopback, with the placeholders
    replaced: a certificate from a throwaway CA, the demo's page, the test's
    picture directory and server."""

    def setUp(self):
        super().setUp()
        self.server = self.start_server()
        run = os.path.join(self.dir, "nginx")
        os.mkdir(run)
        make_certificates(run)
        self.plain_port, self.tls_port = harness.free_port(), harness.free_port()
        with open(SITE) as f:
            site = f.read()
        for old, new in (
                ("listen 80;\n    listen [::]:80;", "listen 127.0.0.1:%d;" % self.plain_port),
                ("listen 443 ssl http2;\n    listen [::]:443 ssl http2;",
                 "listen 127.0.0.1:%d ssl http2;" % self.tls_port),
                ("/etc/ssl/certs/www.example.com.pem", os.path.join(run, "good.pem")),
                ("/etc/ssl/private/www.example.com.key", os.path.join(run, "good.key")),
                ("root /var/www/contact;", "root %s;" % PAGE),
                ("alias /var/lib/contactd/captcha/;", "alias %s/;" % self.images),
                ("server 127.0.0.1:8000;", "server 127.0.0.1:%d;" % self.server.port)):
            self.assertEqual(site.count(old), 1, old)
            site = site.replace(old, new)
        with open(os.path.join(run, "site.conf"), "w") as f:
            f.write(site)
        conf = os.path.join(run, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_MAIN.replace("@RUN@", run))
        extra = ["-g", "user root;"] if os.geteuid() == 0 else []
        self.log = os.path.join(run, "stderr.txt")
        with open(self.log, "wb") as err:
            self.nginx = subprocess.Popen([NGINX, "-e", "stderr", "-p", run, "-c", conf, *extra],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err, start_new_session=True)
        self.addCleanup(stop_group, self.nginx)
        self.tls = ssl.create_default_context(cafile=os.path.join(run, "ca.pem"))
        wait_for("nginx to answer over TLS", self.answering)

    def answering(self):
        if self.nginx.poll() is not None:
            with open(self.log) as f:
                raise AssertionError("nginx exited: " + f.read())
        try:
            return self.request("GET", "/")[0] == 200
        except OSError:
            return False

    def connection(self):
        return http.client.HTTPSConnection("localhost", self.tls_port, context=self.tls,
                                           timeout=harness.PATIENCE)

    def request(self, method, path, body=None, conn=None):
        own = conn is None
        conn = conn or self.connection()
        try:
            conn.request(method, path, body=body,
                         headers={"Content-Type": "application/json"} if body else {})
            answer = conn.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read()
        finally:
            if own:
                conn.close()

    def pictures(self):
        return len(os.listdir(self.images))

    def test_page_picture_and_api_over_tls(self):
        status, headers, body = self.request("POST", "/api/captcha/new")
        self.assertEqual(status, 200, body)
        challenge = json.loads(body)["id"]
        status, headers, body = self.request("GET", "/captcha/%s.png" % challenge)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/png")
        self.assertEqual(headers["Cache-Control"], "no-store")
        self.assertTrue(body.startswith(b"\x89PNG"))
        # Gone from the directory, gone from the site, and never cached.
        status, headers, _ = self.request("GET", "/captcha/nothing-here.png")
        self.assertEqual((status, headers.get("Cache-Control")), (404, "no-store"))
        self.assertEqual(self.request("GET", "/api/captcha/other")[0], 404)
        plain = http.client.HTTPConnection("127.0.0.1", self.plain_port, timeout=harness.PATIENCE)
        plain.request("GET", "/contact?x=1", headers={"Host": "www.example.com"})
        answer = plain.getresponse()
        self.assertEqual((answer.status, answer.getheader("Location")),
                         (301, "https://www.example.com/contact?x=1"))
        plain.close()

    def burst(self, path, body, count):
        """`count` requests as fast as one keep-alive connection goes: the
        statuses, and the seconds the burst took."""
        conn = self.connection()
        started = time.monotonic()
        statuses = [self.request("POST", path, body, conn)[0] for _ in range(count)]
        elapsed = time.monotonic() - started
        conn.close()
        return statuses, elapsed

    def allowed(self, zone, elapsed):
        """How many requests a zone lets through in `elapsed` seconds: its
        burst, the first request, and what its rate refills meanwhile."""
        with open(SITE) as f:
            site = f.read()
        rate = int(re.search(r"zone=%s:\S+ rate=(\d+)r/m;" % zone, site).group(1))
        burst = int(re.search(r"limit_req zone=%s burst=(\d+) nodelay;" % zone, site).group(1))
        return burst + 1 + int(elapsed * rate / 60) + 1

    def test_a_burst_of_challenges_stops_at_the_proxy(self):
        statuses, elapsed = self.burst("/api/captcha/new", None, 60)
        self.assertEqual(set(statuses), {200, 429}, statuses)
        passed = statuses.count(200)
        self.assertLessEqual(passed, self.allowed("contactd_captcha", elapsed), statuses)
        # The first ones pass, then nginx answers for the service.
        self.assertEqual(statuses[:passed], [200] * passed)
        self.assertEqual(self.pictures(), passed)
        self.assertEqual(self.request("GET", "/")[0], 200, "the page is not limited")

    def test_a_burst_of_forms_stops_at_the_proxy(self):
        # The service answers a form without a challenge with 400; 429 is
        # nginx's own.
        statuses, elapsed = self.burst("/api/contact/send", b"{}", 20)
        self.assertEqual(set(statuses), {400, 429}, statuses)
        self.assertLessEqual(statuses.count(400), self.allowed("contactd_send", elapsed))
        self.assertEqual(self.pictures(), 0)

    def test_a_body_beyond_any_form_is_refused_by_the_proxy(self):
        status, _, _ = self.request("POST", "/api/contact/send", b"{" + b" " * 200000 + b"}")
        self.assertEqual(status, 413)

    def test_the_page_explains_a_refused_form_and_keeps_its_picture(self):
        spki = subprocess.run(
            "openssl x509 -in %s -pubkey -noout | openssl pkey -pubin -outform der"
            " | openssl dgst -sha256 -binary | base64" % os.path.join(self.dir, "nginx", "good.pem"),
            shell=True, capture_output=True, text=True, check=True).stdout.strip()
        # Trusting the throwaway certificate's key, as the site's visitors
        # trust its real one.
        browser = Browser(self.dir, ["--ignore-certificate-errors-spki-list=" + spki])
        self.addCleanup(browser.stop)
        browser.call("Page.navigate", url="https://localhost:%d/" % self.tls_port)
        shown = wait_for("a loaded picture", lambda: browser.evaluate(
            # Null until the navigation has replaced the blank page.
            "(() => { const i = document.getElementById('captcha-image');"
            " return i && i.complete && i.naturalWidth > 0 && i.getAttribute('src'); })()"))
        # Someone at the same address used the form's allowance up.
        statuses, _ = self.burst("/api/contact/send", b"{}", 10)
        self.assertEqual(statuses[-1], 429)
        browser.evaluate("(() => { for (const [n, v] of Object.entries({name: 'Zo', email: 'z@example.org',"
                         " message: 'Hi', captchaDigits: '123456'}))"
                         " document.getElementById(n).value = v; })()")
        browser.click("#send")
        wait_for("the status line", lambda: browser.evaluate(
            "document.getElementById('status').textContent"), done=lambda t: t == TOO_MANY)
        # The challenge was not used: the same picture stays, and the text.
        self.assertEqual(browser.evaluate(
            "[document.getElementById('captcha-image').getAttribute('src'),"
            " document.getElementById('message').value,"
            " document.getElementById('captchaDigits').value]"), [shown, "Hi", "123456"])
        self.assertEqual(browser.focused(), "send")


# The main configuration around the site: what the package's nginx brings
# (/etc/nginx/nginx.conf) reduced to what a test's private nginx needs.
NGINX_MAIN = """
daemon off;
worker_processes 1;
pid @RUN@/nginx.pid;
error_log stderr warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path @RUN@/body;
  proxy_temp_path @RUN@/proxy;
  fastcgi_temp_path @RUN@/fastcgi;
  uwsgi_temp_path @RUN@/uwsgi;
  scgi_temp_path @RUN@/scgi;
  types { text/html html; application/javascript js; image/png png; text/css css; }
  include @RUN@/site.conf;
}
"""


if __name__ == "__main__":
    unittest.main()
