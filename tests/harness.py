"""Shared pieces of the black-box tests: each test starts the built server as
a process on a free loopback port, with a configuration file written into its
own temporary directory, and talks to it over real sockets.

The server binary comes from the SERVER environment variable, which ctest
sets to the build's server (build/server, build-asan/server, ...).
"""

import asyncio
import base64
import contextlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import websocket

SERVER = os.environ.get("SERVER", "")

# How long a test waits for the server to start accepting, or to answer.
PATIENCE = 10.0


def free_port(host="127.0.0.1"):
    """A TCP port that was free a moment ago on `host`."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def toml_value(value):
    """`value` (text, integer, boolean, or a dict of texts) written as a TOML
    value."""
    if isinstance(value, dict):
        return "{ %s }" % ", ".join("%s = %s" % (json.dumps(k), json.dumps(v))
                                    for k, v in value.items())
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    return json.dumps(value)  # a JSON string is a TOML basic string


def post_json(conn, path, body=None):
    """POSTs `body` (a text of JSON, or nothing) on the http.client connection
    `conn`: the answer's status and body."""
    conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    return response.status, response.read()


class RawConnection:
    """One client connection for byte-exact exchanges: send raw bytes, read
    answers one by one (pipelined answers stay apart)."""

    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=PATIENCE)
        self.file = self.sock.makefile("rb")

    def close(self):
        self.file.close()
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def read_response(self, head=False):
        """The next answer as (status, headers, body, raw bytes); `headers` is
        a list of (name, value) in the order sent. None when the server
        closes the connection first. `head`: the answer has no body."""
        raw = self.file.readline()
        if not raw:
            return None
        status = int(raw.split(b" ", 2)[1])
        headers = []
        while True:
            line = self.file.readline()
            raw += line
            if line in (b"\r\n", b""):
                break
            name, _, value = line.decode("latin-1").partition(":")
            headers.append((name, value.strip()))
        length = 0 if head else int(dict(headers).get("Content-Length", "0"))
        body = self.file.read(length)
        return status, headers, body, raw + body

    def closed_by_server(self):
        """True when the server ends the connection without sending more."""
        try:
            return self.file.read(1) == b""
        except ConnectionResetError:
            return True


class RunningServer:
    """A started server process. Its standard error goes to a file, so that
    a chatty server can never block on a full pipe."""

    def __init__(self, process, stderr_path, host, port):
        self.process = process
        self.stderr_path = stderr_path
        self.host = host
        self.port = port

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_until_accepting(self):
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(
                    "server exited with status %d: %s" % (self.process.returncode, self.stderr()))
            try:
                socket.create_connection((self.host, self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("server did not accept within %gs: %s" % (PATIENCE, self.stderr()))

    def http(self):
        """An http.client connection to the server (persistent, HTTP/1.1)."""
        return http.client.HTTPConnection(self.host, self.port, timeout=PATIENCE)

    def raw(self):
        return RawConnection(self.host, self.port)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class ServerTestCase(unittest.TestCase):
    """Base class: a temporary directory per test, config files written into
    it, and servers that are stopped when the test ends."""

    def setUp(self):
        if not SERVER:
            self.fail("SERVER is not set; run the tests through ctest")
        tmp = tempfile.TemporaryDirectory(prefix="server-test-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.images = os.path.join(self.dir, "images")
        os.mkdir(self.images)

    def config(self, **overrides):
        """A complete valid configuration on a free port, with `overrides`
        applied; a value of None leaves the key out."""
        keys = {
            "bind_host": "127.0.0.1",
            "smtp_host": "localhost",
            "smtp_port": 2525,
            "smtp_username": "form@example.com",
            "smtp_password": "secret",
            "smtp_receiver": "sales@example.com",
            "captcha_directory": self.images,
        }
        keys.update(overrides)
        if "bind_port" not in overrides:
            keys["bind_port"] = free_port(keys.get("bind_host") or "127.0.0.1")
        return {k: v for k, v in keys.items() if v is not None}

    def write_config(self, keys=None, text=None, name="server.conf"):
        """Writes `text`, or the TOML form of `keys`, to `name` in the test's
        directory and returns its path."""
        if text is None:
            text = "".join("%s = %s\n" % (k, toml_value(v)) for k, v in keys.items())
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_server(self, *args, cwd=None):
        """Runs the server with `args` and waits for it to exit; for runs that
        are expected to end (help, bad flags, bad config)."""
        return subprocess.run([SERVER, *args], cwd=cwd or self.dir, capture_output=True,
                              text=True, timeout=PATIENCE)

    def start_server(self, keys=None, args=None, cwd=None):
        """Starts the server and waits until it accepts at the address in
        `keys` (default config()). Unless `args` are given, it gets "-c" and a
        config file written from `keys`."""
        if keys is None:
            keys = self.config()
        if args is None:
            args = ["-c", self.write_config(keys)]
        self.started = getattr(self, "started", 0) + 1
        stderr_path = os.path.join(self.dir, "stderr-%d.txt" % self.started)
        with open(stderr_path, "wb") as err:
            process = subprocess.Popen([SERVER, *args], cwd=cwd or self.dir,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err)
        server = RunningServer(process, stderr_path, keys.get("bind_host") or "127.0.0.1",
                               keys.get("bind_port", 8000))
        self.addCleanup(server.stop)
        server.wait_until_accepting()
        return server


def preload_with_sanitizers(binary, library):
    """LD_PRELOAD that puts `library` into `binary`: a sanitizer runtime the
    binary needs must come first, or it refuses to start."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    first = []
    for line in out.splitlines():
        name, _, where = line.strip().partition(" => ")
        if name.startswith(("libasan.so", "libtsan.so")):
            first.append(where.split(" (")[0])
    return ":".join(first + [library])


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
    return preload_with_sanitizers(SERVER, PRELOAD)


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
                       capture_output=True, timeout=PATIENCE)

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
        ready, _, _ = select.select([self.process.stdout], [], [], PATIENCE)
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


def text_part(message="Hello"):
    """The text part of the mail of MailTestCase.form() with `message`: its
    two header fields, the empty line and the quoted-printable body, as the
    service composes it (a plain ASCII message needs no encoding)."""
    return ("Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "You have received a message from frontend.\r\n"
            "name: Ann Example\r\n"
            "email: ann@example.org\r\n"
            "phone: +1 555 0100\r\n"
            "company: Acme\r\n" + message)


class MailTestCase(ServerTestCase):
    """Base class of the tests that send mail: the server with the fake
    getrandom (FAKE_GETRANDOM), so that a test knows each challenge's
    digits, and a real SMTP server to send to."""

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


class SlowData:
    """aiosmtpd handler that waits `delay` seconds before it accepts a mail's
    data, and keeps every mail it accepted."""

    def __init__(self, delay):
        self.delay = delay
        self.mails = []
        self.data_started = threading.Event()

    async def handle_DATA(self, server, session, envelope):
        self.data_started.set()
        await asyncio.sleep(self.delay)
        self.mails.append(envelope.content)
        return "250 2.0.0 queued"


# Debian puts nginx in /usr/sbin, which an ordinary user's PATH leaves out.
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
CHROMIUM = os.environ.get("CHROMIUM") or shutil.which("chromium") or "/usr/bin/chromium"
# The page's answer to a visitor the service holds back.
TOO_MANY = "Too many tries in a short time. Please wait a minute, then send again."


def wait_for(what, probe, done=bool, patience=PATIENCE):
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
            process.wait(PATIENCE)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(process.pid, signal.SIGKILL)  # helpers left behind
    except ProcessLookupError:
        pass
    process.wait()


class Browser:
    """Headless chromium with a fresh profile, and one DevTools session with
    its page."""

    def __init__(self, directory, extra_args=()):
        profile = os.path.join(directory, "chromium-profile")
        os.mkdir(profile)
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-port=0"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # chromium refuses to start sandboxed as root
        args += extra_args
        self.log = os.path.join(directory, "chromium.txt")
        # Its temporary folders (the single-instance socket's) go into the
        # test's folder, and with it.
        env = dict(os.environ, TMPDIR=directory)
        with open(self.log, "wb") as err:
            self.process = subprocess.Popen(args + ["about:blank"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err,
                                            start_new_session=True, env=env)
        self.socket = None
        try:
            port = wait_for("chromium's DevTools port",
                            lambda: self.active_port(os.path.join(profile, "DevToolsActivePort")))
            page = wait_for("chromium's page", lambda: self.page_target(port))
            self.socket = websocket.create_connection(page["webSocketDebuggerUrl"],
                                                      timeout=PATIENCE,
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
                                    timeout=PATIENCE) as answer:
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

    def evaluate(self, expression, wait=False):
        """The value of a JavaScript expression in the page; with `wait`, of
        the promise it gives."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=wait)
        if "exceptionDetails" in result:
            raise AssertionError("%s threw: %r" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def type_into(self, selector, text):
        """Focuses the element and types `text` into it as keyboard input."""
        self.evaluate("document.querySelector(%s).focus()" % json.dumps(selector))
        self.call("Input.insertText", text=text)

    def press(self, key):
        """One key pressed and released: "Tab", "Enter" or " "."""
        codes = {"Tab": ("Tab", 9, ""), "Enter": ("Enter", 13, "\r"), " ": ("Space", 32, " ")}
        code, number, text = codes[key]
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", type=kind, key=key, code=code,
                      windowsVirtualKeyCode=number, nativeVirtualKeyCode=number,
                      **({"text": text} if text and kind == "keyDown" else {}))

    def focused(self):
        return self.evaluate("document.activeElement && document.activeElement.id")

    def resize(self, width, height, phone):
        """The window as a desktop browser or a phone of that size (a phone
        lays out by the page's viewport tag)."""
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height,
                  deviceScaleFactor=1, mobile=phone)

    def screenshot(self, path):
        """The whole page, not only the window, as a PNG at `path`."""
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        shot = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": size["width"],
                               "height": size["height"], "scale": 1})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def click(self, selector):
        """A mouse click in the middle of the element."""
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); e.scrollIntoView();"
            " const r = e.getBoundingClientRect();"
            " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1],
                      button="left", clickCount=1)


# The demo's page and its nginx template, as the page tests serve them.
NGINX_TEMPLATE = os.path.join(ROOT, "demo", "nginx.conf.in")
PAGE = os.path.join(ROOT, "demo", "page")
# The page tests' picture size and digit count.
WIDTH, HEIGHT, LENGTH = 200, 70, 6
# The page's answer once a mail is sent, and its form's fields.
SENT = "Thank you, your message has been sent."
FIELDS = ("name", "email", "phone", "company", "message", "captchaDigits")


class Nginx:
    """nginx on a free loopback port, from the demo's template: the page from
    demo/page, /captcha/ from `images`, /api/ passed to `service`."""

    def __init__(self, directory, images, service, page=PAGE, challenges_a_minute=None):
        self.port = free_port()
        run = os.path.join(directory, "nginx")
        os.mkdir(run)
        os.symlink(images, os.path.join(run, "images"))
        with open(NGINX_TEMPLATE) as f:
            text = f.read()
        for name, value in (("@RUN@", run), ("@PAGE@", page), ("@PORT@", str(self.port)),
                            ("@SERVICE@", service)):
            text = text.replace(name, value)
        if challenges_a_minute is not None:
            text = self.limited(text, challenges_a_minute, service)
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

    @staticmethod
    def limited(text, rate, service):
        """The template with the site's limit on challenges, at `rate` a
        minute and no burst: nginx answers 429 as the real site does."""
        for old, new in (
                ("  server {\n", "  limit_req_zone $binary_remote_addr zone=challenges:1m"
                 " rate=%dr/m;\n  limit_req_status 429;\n  server {\n" % rate),
                ("    location /api/ {\n", "    location = /api/captcha/new {\n"
                 "      limit_req zone=challenges nodelay;\n      proxy_pass http://%s;\n"
                 "    }\n    location /api/ {\n" % service)):
            assert text.count(old) == 1, old
            text = text.replace(old, new)
        return text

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


class PageCase(ServerTestCase):
    """The mail server and the random log; serve() starts the rest."""

    def setUp(self):
        super().setUp()
        if not PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = RandomLog(os.path.join(self.dir, "getrandom.log"))
        self.mail = MailServer(self.dir)
        self.addCleanup(self.mail.stop)

    def serve(self, page=PAGE, challenges_a_minute=None, **keys):
        """The server (with audio unless `keys` say otherwise), nginx serving
        `page` and a browser."""
        keys = self.config(**dict(dict(
            smtp_host="127.0.0.1", smtp_port=self.mail.port, smtp_username=USER,
            smtp_password=PASSWORD, smtp_receiver=RECEIVER, captcha_width=WIDTH,
            captcha_height=HEIGHT, captcha_length=LENGTH, captcha_audio=True), **keys))
        self.keys = keys
        with environment(LD_PRELOAD=preload_value(), FAKE_GETRANDOM_LOG=self.random.path):
            self.server = self.start_server(keys)
        self.random.new_calls()  # the process key, drawn at start
        self.nginx = Nginx(self.dir, self.images, "127.0.0.1:%d" % keys["bind_port"], page,
                           challenges_a_minute)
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

    def open_page(self, path=""):
        """Opens the page once it has asked whether the service speaks; the
        shown challenge's id and digits."""
        self.browser.call("Page.navigate", url=self.nginx.url + path)
        challenge = self.shown_picture()
        self.audio_offered()
        return challenge, self.random.digits_of(challenge, LENGTH)

    def audio_offered(self):
        """Waits for the page's answer to whether the service speaks: "yes"
        or "no", as kept for the visit."""
        return wait_for("the question for the audio endpoint", lambda: self.browser.evaluate(
            "document.readyState === 'complete' && sessionStorage.getItem('contactd-audio')"))

    def shown(self, element_id):
        """Whether the element takes room on the page."""
        return self.browser.evaluate("document.getElementById(%s).getClientRects().length > 0"
                                     % json.dumps(element_id))

    def text_of(self, element_id):
        # Null while the page has not built the element yet.
        return self.browser.evaluate("document.getElementById(%s)?.textContent"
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
        self.browser.click("#send")

    def picture_exists(self, challenge):
        return os.path.exists(os.path.join(self.images, challenge + ".png"))
