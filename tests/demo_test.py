"""scripts/run-demo, the quick start's `make run`, on free loopback ports with
the built server: its "open" line comes only once the page, a picture and the
API answer through nginx; a part that cannot start is named and the others
are stopped; Ctrl-C stops all three.
"""

import json
import os
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.request

import harness
from harness import wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "run-demo")
OPEN = "demo: open http://127.0.0.1:%d/ (mails are printed here; Ctrl-C stops)"


def accepting(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class DemoTest(unittest.TestCase):

    def setUp(self):
        if not harness.SERVER:
            self.fail("SERVER is not set; run the tests through ctest")
        tmp = tempfile.TemporaryDirectory(prefix="demo-test-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.chmod(self.dir, 0o700)
        self.ports = {"web": harness.free_port(), "service": harness.free_port(),
                      "mail": harness.free_port()}

    def start(self, **settings):
        """The script on this test's ports and folder; `settings` add to or
        replace its environment."""
        env = dict(os.environ, DEMO_WEB_PORT=str(self.ports["web"]),
                   DEMO_SERVICE_PORT=str(self.ports["service"]),
                   DEMO_MAIL_PORT=str(self.ports["mail"]),
                   DEMO_RUN=os.path.join(self.dir, "run"), DEMO_SERVER=harness.SERVER)
        env.update(settings)
        self.out_path = os.path.join(self.dir, "out.txt")
        with open(self.out_path, "wb") as out:
            # From another directory than the checkout's.
            process = subprocess.Popen([SCRIPT], cwd=self.dir, env=env, stdin=subprocess.DEVNULL,
                                       stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
        self.addCleanup(self.kill_group, process)
        return process

    @staticmethod
    def kill_group(process):
        """Stops the script as Ctrl-C would, which stops the parts it
        started in sessions of their own; then kills whatever is left of its
        group."""
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(harness.PATIENCE)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def web(self, path, method="GET"):
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports["web"], path),
                                         method=method)
        with urllib.request.urlopen(request, timeout=harness.PATIENCE) as answer:
            return answer.status, answer.read()

    def test_open_means_everything_answers_and_ctrl_c_stops_it_all(self):
        # A home and temporary folder of its own: the parts leave nothing in
        # them, and the audio challenge (on in the demo) opens no sound
        # device.
        home, tmp = os.path.join(self.dir, "home"), os.path.join(self.dir, "tmp")
        os.mkdir(home)
        os.mkdir(tmp)
        process = self.start(HOME=home, TMPDIR=tmp, XDG_RUNTIME_DIR="")
        line = OPEN % self.ports["web"]
        wait_for("the open line", lambda: process.poll() is not None or line in self.output())
        # No waiting after the line: everything answers at once, a browser's
        # first visit included.
        self.assertEqual(self.web("/")[0], 200)
        self.assertEqual(self.web("/favicon.ico")[0], 204)
        self.assertEqual(self.web("/style.css")[0], 200)
        status, body = self.web("/api/captcha/new", "POST")
        self.assertEqual(status, 200)
        challenge = json.loads(body)["id"]
        self.assertEqual(self.web("/captcha/%s.png" % challenge)[0], 200)
        self.assertTrue(accepting(self.ports["mail"]))

        # The start asks nothing of a part before it listens, and a good
        # start prints nothing but the mail server's line and the open line.
        self.assertEqual(self.output().splitlines(), [
            "demo mail server listening on 127.0.0.1:%d" % self.ports["mail"], line])

        # Ctrl-C, as a terminal sends it: to the whole process group. The
        # service then gets one signal, stops in order and takes its
        # pictures along.
        os.killpg(process.pid, signal.SIGINT)
        self.assertEqual(process.wait(harness.PATIENCE), 0, self.output())
        for part, port in self.ports.items():
            self.assertFalse(accepting(port), "%s still runs after Ctrl-C" % part)
        self.assertEqual(os.listdir(os.path.join(self.dir, "run", "images")), [])
        self.assertEqual(os.listdir(home) + os.listdir(tmp), [])

    def test_a_part_that_cannot_start_is_named_and_the_others_stop(self):
        cases = [  # (the part whose port is taken or None, settings, the line)
            ("mail", {}, "demo: 127.0.0.1:{mail}, the port of the mail server, is in use: "
             "set DEMO_MAIL_PORT to a free port; stopping the others"),
            ("service", {}, "demo: 127.0.0.1:{service}, the port of the service, is in use: "
             "set DEMO_SERVICE_PORT to a free port; stopping the others"),
            ("web", {}, "demo: 127.0.0.1:{web}, the port of nginx, is in use: "
             "set DEMO_WEB_PORT to a free port; stopping the others"),
            (None, {"DEMO_SERVER": "/nonexistent/server"},
             "demo: the service (/nonexistent/server on 127.0.0.1:{service}) did not start "
             "(see its messages above); stopping the others"),
        ]
        for part, settings, expected in cases:
            with self.subTest(part=part, settings=settings):
                self.ports = {k: harness.free_port() for k in self.ports}
                blocker = socket.socket()
                if part:
                    blocker.bind(("127.0.0.1", self.ports[part]))
                    blocker.listen()
                try:
                    process = self.start(**settings)
                    self.assertEqual(process.wait(30), 1, self.output())
                finally:
                    blocker.close()
                out = self.output()
                self.assertIn(expected.format(**self.ports), out)
                self.assertNotIn("demo: open", out)
                for other, port in self.ports.items():
                    if other != part:
                        self.assertFalse(accepting(port), "%s still runs" % other)


if __name__ == "__main__":
    unittest.main()
