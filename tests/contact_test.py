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

import contextlib
import json
import os
import select
import socket
import subprocess
import threading
import time
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SMTP_SERVER = os.path.join(ROOT, "platform", "smtp", "testdata", "smtp_server.py")
PRELOAD = os.environ.get("FAKE_GETRANDOM", "")

ID_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
USER = "form@example.com"
PASSWORD = "pw-Kq8!mail-secret"
RECEIVER = "sales@example.com"


def stream(offset, length):
    """The bytes fake_getrandom.c hands out at `offset` of its stream."""
    return bytes(((offset + i) * 167 + 13) & 0xFF for i in range(length))


def replay_mod(data, length, mod):
    """The server's draw of `length` values below `mod` from the front of the
    byte list `data`, which it shortens: batches of length + length // 4
    bytes, bytes above 255 - 256 % mod dropped, the rest of the last batch
    thrown away."""
    batch, maxrb, values = length + length // 4, 255 - 256 % mod, []
    while len(values) < length:
        if len(data) < batch:
            raise AssertionError("the server drew fewer random bytes than a challenge needs")
        values += [b % mod for b in data[:batch] if b <= maxrb]
        del data[:batch]
    return values[:length]


class RandomLog:
    """The getrandom calls of one server process, as fake_getrandom.c logs
    them."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def new_calls(self):
        with open(self.path) as f:
            lines = f.read().splitlines()
        calls = [tuple(int(n) for n in line.split()) for line in lines[self.seen:]]
        self.seen = len(lines)
        return sorted(calls)

    def digits_of(self, challenge_id, length):
        """The digits of the challenge issued since the last look; checks that
        the replay gives the id the server answered with, and that the bytes
        the id and the digits usually take came in one draw."""
        calls = self.new_calls()
        due = 25 + length + length // 4
        if not calls or calls[0][1] != due:
            raise AssertionError("draws %r where one of %d bytes was due first" % (calls, due))
        data = []
        for offset, size in calls:
            if data and offset != calls[0][0] + len(data):
                raise AssertionError("random draws not one after another: %r" % calls)
            data += stream(offset, size)
        drawn_id = "".join(ID_CHARS[v] for v in replay_mod(data, 20, 62))
        if drawn_id != challenge_id:
            raise AssertionError("replayed id %s, server said %s" % (drawn_id, challenge_id))
        digits = "".join(str(v) for v in replay_mod(data, length, 10))
        if data:
            raise AssertionError("unexpected random draws: %r" % calls)
        return digits


def preload_value():
    """LD_PRELOAD for the server: its sanitizer runtime, then the fake
    getrandom."""
    return harness.preload_with_sanitizers(harness.SERVER, PRELOAD)


@contextlib.contextmanager
def environment(**values):
    """os.environ with `values` set, for starting a child process."""
    saved = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def make_certificates(directory):
    """A throwaway CA (ca.pem) and a certificate it signs for localhost and
    127.0.0.1 (good.pem, good.key)."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       capture_output=True, timeout=harness.PATIENCE)

    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Throwaway test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign")
    with open(os.path.join(directory, "good.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", *ec, "-keyout", "good.key", "-out", "good.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "good.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "good.ext", "-out", "good.pem")


class MailServer:
    """platform/smtp's test server (aiosmtpd) as a child process on a port of
    its choosing; each mail it takes lands parsed in <out>/<n>.json."""

    def __init__(self, directory, tls="none", mechanisms="LOGIN,PLAIN", password=PASSWORD,
                 port=0):
        self.out = os.path.join(directory, "mail-%s-%d" % (tls, port))
        os.mkdir(self.out)
        args = ["/usr/bin/python3", SMTP_SERVER, "--out", self.out, "--tls", tls,
                "--user", USER, "--password", password, "--mechanisms", mechanisms,
                "--port", str(port)]
        if tls != "none":
            args += ["--cert", os.path.join(directory, "good.pem"),
                     "--key", os.path.join(directory, "good.key")]
        self.log = os.path.join(self.out, "server.log")
        with open(self.log, "wb") as err:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=err)
        ready, _, _ = select.select([self.process.stdout], [], [], harness.PATIENCE)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("ready "):
            self.stop()
            with open(self.log) as f:
                raise AssertionError("the SMTP server did not start: " + f.read())
        self.port = int(line.split()[1])

    def mails(self):
        names = sorted((n for n in os.listdir(self.out) if n.endswith(".json")),
                       key=lambda n: int(n.split(".")[0]))
        result = []
        for name in names:
            with open(os.path.join(self.out, name)) as f:
                result.append(json.load(f))
        return result

    def auth_log(self):
        path = os.path.join(self.out, "auth.log")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class RcptRefuser:
    """aiosmtpd handler that refuses every recipient."""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        return "550 5.1.1 <%s>: no such user here" % address


def wire_text(text):
    """`text` as the receiver decodes it: every line break CR LF, and the CR LF
    that ends the mail's last line in the DATA step."""
    return text.replace("\r\n", "\n").replace("\r", "\n").replace("\n", "\r\n") + "\r\n"


class ContactTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = RandomLog(os.path.join(self.dir, "getrandom.log"))

    def mail_server(self, **kwargs):
        server = MailServer(self.dir, **kwargs)
        self.addCleanup(server.stop)
        return server

    def start(self, smtp_port, cert_file=None, **overrides):
        """The server with the fake getrandom, sending to `smtp_port`."""
        settings = {"smtp_host": "127.0.0.1", "smtp_port": smtp_port, "smtp_username": USER,
                    "smtp_password": PASSWORD, "smtp_receiver": RECEIVER}
        settings.update(overrides)
        keys = self.config(**settings)
        env = {"LD_PRELOAD": preload_value(), "FAKE_GETRANDOM_LOG": self.random.path}
        if cert_file:
            env["SSL_CERT_FILE"] = cert_file
        with environment(**env):
            server = self.start_server(keys)
        self.random.new_calls()  # the process key, drawn at start
        return server

    def connect(self, server):
        conn = server.http()
        self.addCleanup(conn.close)
        return conn

    def issue(self, conn):
        """A new challenge: its id and digits. Its picture exists."""
        conn.request("POST", "/api/captcha/new")
        response = conn.getresponse()
        body = json.loads(response.read())
        self.assertEqual(response.status, 200, body)
        challenge_id = body["id"]
        self.assertTrue(os.path.exists(self.picture(challenge_id)))
        return challenge_id, self.random.digits_of(challenge_id, 6)

    def picture(self, challenge_id):
        return os.path.join(self.images, challenge_id + ".png")

    def send(self, conn, body):
        """POSTs `body` (a dict as JSON, or bytes) to the endpoint; returns the
        status and the decoded answer."""
        if isinstance(body, dict):
            body = json.dumps(body).encode()
        conn.request("POST", "/api/contact/send", body=body,
                     headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        answer = response.read()
        self.assertEqual(response.getheader("Content-Type"), "application/json")
        return response.status, json.loads(answer)

    @staticmethod
    def form(challenge_id, digits, **changes):
        fields = {"name": "Ann Example", "email": "ann@example.org", "phone": "+1 555 0100",
                  "company": "Acme", "message": "Hello", "captchaId": challenge_id,
                  "captchaDigits": digits}
        fields.update(changes)
        return fields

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
