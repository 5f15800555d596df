"""Shared pieces of the black-box tests: each test starts the built server as
a process on a free loopback port, with a configuration file written into its
own temporary directory, and talks to it over real sockets.

The server binary comes from the SERVER environment variable, which ctest
sets to the build's server (build/server, build-asan/server, ...).
"""

import http.client
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest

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
    """`value` (text, integer or boolean) written as a TOML value."""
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
