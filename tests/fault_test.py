"""The built server when the world around it fails: descriptors or tasks run
out, the image directory goes away, the mail server refuses, stalls, drops
the connection or shows a certificate for another name. Each fault may make
requests fail; none may end the process, and service comes back when the
fault goes.

Like harness.py, the server runs with tests/fake_getrandom.c preloaded
so that the test knows a challenge's digits and can make it send a mail.
"""

import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import threading
import time
import unittest

import harness

# The build's server without sanitizers, for DescriptorsTest.
PLAIN_SERVER = os.environ.get("PLAIN_SERVER", "")
# How long a test waits for a line on the server's standard error.
LINE_PATIENCE = 20.0
# The SMTP client's limit on each reply (platform/smtp), plus a margin for a
# slow, shared machine.
REPLY_LIMIT = 30.0 + 30.0


class ScriptedMailServer:
    """A mail server on a loopback port that follows `plan(index)` for its
    index-th connection: "silent" never greets, "stall_at_mail" greets,
    answers EHLO and then never answers MAIL, "drop_at_mail" closes the
    connection at MAIL, "serve" takes the mail. Mails taken are kept in
    `mails`."""

    def __init__(self, plan):
        self.plan = plan
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.mails = []
        self.connections = 0
        self.stop_event = threading.Event()
        self.lock = threading.Lock()  # guards mails and connections
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def stop(self):
        self.stop_event.set()
        self.listener.close()

    def accept_loop(self):
        while not self.stop_event.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.connections
                self.connections += 1
            threading.Thread(target=self.serve, args=(conn, self.plan(index)),
                             daemon=True).start()

    def serve(self, conn, mode):
        with conn:
            if mode == "silent":
                self.stop_event.wait()
                return
            lines = conn.makefile("rb")
            conn.sendall(b"220 fault.example ESMTP\r\n")
            for line in lines:
                verb = line[:4].upper()
                if verb in (b"EHLO", b"HELO"):
                    conn.sendall(b"250-fault.example\r\n250 8BITMIME\r\n")
                elif verb == b"MAIL" and mode == "stall_at_mail":
                    self.stop_event.wait()
                    return
                elif verb == b"MAIL" and mode == "drop_at_mail":
                    return
                elif verb == b"DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    data = b""
                    for body_line in lines:
                        if body_line == b".\r\n":
                            break
                        data += body_line
                    with self.lock:
                        self.mails.append(data)
                    conn.sendall(b"250 queued\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")


def other_name_certificate(directory):
    """A throwaway CA (ca.pem) and, as good.pem and good.key, a certificate it
    signs for other.example only."""
    harness.make_certificates(directory)

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       capture_output=True, timeout=harness.PATIENCE)

    with open(os.path.join(directory, "other.ext"), "w") as f:
        f.write("subjectAltName=DNS:other.example\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "good.key", "-out", "other.csr", "-subj", "/CN=other.example")
    openssl("x509", "-req", "-in", "other.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "other.ext", "-out", "good.pem")


class FaultTestCase(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not harness.PRELOAD:
            self.fail("FAKE_GETRANDOM is not set; run the tests through ctest")
        self.random = harness.RandomLog(os.path.join(self.dir, "getrandom.log"))

    def start(self, smtp_port=2525, preexec=None, cert_file=None, log=None, binary=None,
              preload=None, **overrides):
        """The server (`binary`, default the build's) with the fake getrandom
        (`preload`, default the build's) logging to `log` (default
        self.random); `preexec` runs in the child before the server starts
        (limits, user)."""
        log = log or self.random
        settings = {"smtp_host": "127.0.0.1", "smtp_port": smtp_port,
                    "smtp_username": harness.USER,
                    "smtp_password": harness.PASSWORD,
                    "smtp_receiver": harness.RECEIVER}
        settings.update(overrides)
        keys = self.config(**settings)
        path = self.write_config(keys)
        binary = binary or harness.SERVER
        env = dict(os.environ, FAKE_GETRANDOM_LOG=log.path,
                   LD_PRELOAD=harness.preload_with_sanitizers(
                       binary, preload or harness.PRELOAD))
        if cert_file:
            env["SSL_CERT_FILE"] = cert_file
        self.started = getattr(self, "started", 0) + 1
        stderr_path = os.path.join(self.dir, "stderr-%d.txt" % self.started)
        with open(stderr_path, "wb") as err:
            process = subprocess.Popen([binary, "-c", path], cwd=self.dir, env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=err, preexec_fn=preexec)
        server = harness.RunningServer(process, stderr_path, "127.0.0.1", keys["bind_port"])
        self.addCleanup(server.stop)
        server.wait_until_accepting()
        log.new_calls()  # the process key, drawn at start
        return server

    def connect(self, server):
        conn = server.http()
        self.addCleanup(conn.close)
        return conn

    def post(self, conn, path, body=None):
        """(status, decoded answer) of a POST on `conn`."""
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        response = conn.getresponse()
        return response.status, json.loads(response.read())

    def issue(self, conn, log=None):
        """A new challenge's id and digits, learnt from `log` (default
        self.random)."""
        status, answer = self.post(conn, "/api/captcha/new")
        self.assertEqual(status, 200, answer)
        return answer["id"], (log or self.random).digits_of(answer["id"], 6)

    def form(self, challenge_id, digits):
        return json.dumps({"name": "Ann", "email": "ann@example.org", "message": "Hello",
                           "captchaId": challenge_id, "captchaDigits": digits}).encode()

    def wait_for_stderr(self, server, text):
        deadline = time.monotonic() + LINE_PATIENCE
        while time.monotonic() < deadline:
            if text in server.stderr():
                return
            self.assertIsNone(server.process.poll(), "the server ended: " + server.stderr())
            time.sleep(0.05)
        self.fail("no %r on standard error: %s" % (text, server.stderr()))

    def idle_connections(self, server, count):
        """`count` connections that send nothing, closed when the test ends."""
        held = []
        for _ in range(count):
            held.append(socket.create_connection((server.host, server.port),
                                                 timeout=harness.PATIENCE))
        self.addCleanup(lambda: [s.close() for s in held])
        return held

    def post_any(self, server, path, body=None):
        """A POST on a new connection whose outcome does not matter: any
        answer, or the connection closed without one."""
        conn = server.http()
        try:
            self.post(conn, path, body)
        except (OSError, ValueError, http.client.HTTPException):
            pass
        finally:
            conn.close()

    def assert_resumes(self, server):
        """A challenge is issued on a new connection within LINE_PATIENCE.
        The listener's backlog may still hold idle connections of the fault:
        a request may fail until they are accepted and found gone."""
        deadline = time.monotonic() + LINE_PATIENCE
        while True:
            conn = server.http()
            try:
                status, _ = self.post(conn, "/api/captcha/new")
            except OSError:
                status = None
            finally:
                conn.close()
            if status == 200:
                self.random.new_calls()
                return
            self.assertLess(time.monotonic(), deadline, "service did not resume")
            time.sleep(0.1)

    def assert_alive(self, server):
        self.assertIsNone(server.process.poll(), "the server ended: " + server.stderr())


def two_processors():
    """Keeps the server on two processors, so that it starts two event loops
    and the limits below are far from what it needs to start."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


class DescriptorsTest(FaultTestCase):
    """Against a server built without sanitizers (PLAIN_SERVER): theirs need
    descriptors too, and with none left UBSan takes sound objects for broken
    ones and ends the process."""

    def test_exhausted_descriptors_back_off_and_service_resumes(self):
        limit = 128
        if not PLAIN_SERVER:
            self.fail("PLAIN_SERVER is not set; run the tests through ctest")

        def few_descriptors():
            two_processors()
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        server = self.start(preexec=few_descriptors, binary=PLAIN_SERVER)
        held = self.idle_connections(server, 2 * limit)
        # Either accepting runs out of descriptors and backs off, or the
        # server's connection cap closes idle connections first; nothing
        # else may be reported, and the process goes on.
        for line in server.stderr().splitlines():
            self.assertRegex(line, r"^http: accept: .*; retrying in \d+m?s$")
        self.assert_alive(server)
        for s in held:
            s.close()
        self.assert_resumes(server)
        self.assert_alive(server)


class TasksTest(FaultTestCase):

    def test_exhausted_tasks_fail_requests_but_never_the_process(self):
        """With the server's user at its task limit no thread can start (a
        pool's, the mail's name lookup): requests may fail, the process goes
        on, and challenges and mail work again once the limit is lifted."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run the server as a user of its own")
        uid = 61000 + os.getpid() % 4000  # a user no one else runs as
        for path in (self.dir, self.images):
            os.chown(path, uid, uid)
        # That user may not reach the build folder (a checkout in a private
        # folder): it runs copies from the test's own folder.
        binary = shutil.copy(harness.SERVER, os.path.join(self.dir, "server"))
        preload = shutil.copy(harness.PRELOAD, os.path.join(self.dir, "getrandom.so"))
        mail = harness.MailServer(self.dir)
        self.addCleanup(mail.stop)

        _, hard = resource.getrlimit(resource.RLIMIT_NPROC)

        def become_user():
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

        def set_limit(soft):
            # By the server's own user: root here may not change the limits
            # of another user's process.
            subprocess.run(["/usr/bin/python3", "-c",
                            "import resource; resource.prlimit(%d, resource.RLIMIT_NPROC, "
                            "(%d, %d))" % (server.process.pid, soft, hard)],
                           preexec_fn=become_user, check=True, timeout=harness.PATIENCE)

        def own_user():
            two_processors()
            become_user()

        server = self.start(mail.port, preexec=own_user, smtp_host="localhost", binary=binary,
                            preload=preload)
        for path in os.listdir(self.dir):
            os.chown(os.path.join(self.dir, path), uid, uid)
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        with open("/proc/%d/status" % server.process.pid) as f:
            threads = int(next(line for line in f if line.startswith("Threads:")).split()[1])
        set_limit(threads)  # no thread more can start
        self.idle_connections(server, 64)
        for _ in range(5):
            self.post_any(server, "/api/captcha/new")
        # A right answer: the mail's name lookup needs a thread.
        self.post_any(server, "/api/contact/send", self.form(challenge_id, digits))
        self.assert_alive(server)
        set_limit(hard)
        self.random.new_calls()
        self.assert_resumes(server)
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        status, _ = self.post(conn, "/api/contact/send", self.form(challenge_id, digits))
        self.assertEqual(status, 200, server.stderr())
        self.assertEqual(len(mail.mails()), 1)
        self.assert_alive(server)


class ImageDirectoryTest(FaultTestCase):

    def test_directory_gone_or_a_file_gives_500_until_it_returns(self):
        server = self.start()
        conn = self.connect(server)
        for fault in ("removed", "replaced by a file"):
            with self.subTest(fault):
                shutil.rmtree(self.images)
                if fault == "replaced by a file":
                    with open(self.images, "w") as f:
                        f.write("not a directory")
                status, answer = self.post(conn, "/api/captcha/new")
                self.assertEqual((status, answer), (500, {"success": False}))
                self.random.new_calls()  # the failed challenge's draws
                self.wait_for_stderr(server, "ERROR: cannot write file \"%s/" % self.images)
                if fault == "replaced by a file":
                    os.remove(self.images)
                os.mkdir(self.images)
                challenge_id, _ = self.issue(conn)
                self.assertTrue(os.path.exists(os.path.join(self.images, challenge_id + ".png")))
        self.assert_alive(server)


class MailServerFaultTest(FaultTestCase):

    def test_each_fault_gives_its_answer_while_challenges_keep_coming(self):
        certs = os.path.join(self.dir, "certs")
        os.mkdir(certs)
        other_name_certificate(certs)
        wrong_name = harness.MailServer(certs, tls="starttls")
        self.addCleanup(wrong_name.stop)
        closed = socket.create_server(("127.0.0.1", 0))
        refused_port = closed.getsockname()[1]
        closed.close()

        def scripted(plan):
            mail = ScriptedMailServer(plan)
            self.addCleanup(mail.stop)
            return mail

        silent = scripted(lambda i: "silent")
        stalling = scripted(lambda i: "stall_at_mail")
        dropping = scripted(lambda i: "drop_at_mail" if i == 0 else "serve")
        # (fault, mail server port, extra settings, status, stalls, message)
        cases = [
            ("refuses", refused_port, {}, 400, False,
             "cannot send email: connect to 127.0.0.1:%d: connection refused" % refused_port),
            ("stalls before the greeting", silent.port, {}, 400, True,
             "cannot send email: greeting: read from 127.0.0.1:%d: timed out" % silent.port),
            ("stalls at MAIL", stalling.port, {}, 400, True,
             "cannot send email: MAIL FROM: read from 127.0.0.1:%d: timed out"
             % stalling.port),
            ("drops at MAIL once", dropping.port, {}, 200, False, None),
            ("certificate for another name", wrong_name.port,
             {"smtp_host": "localhost", "cert_file": os.path.join(certs, "ca.pem")}, 400, False,
             "cannot send email: TLS handshake with localhost:%d: " % wrong_name.port),
        ]
        # Every send starts at once, one server each, so that the stalls
        # wait for the client's limit side by side.
        running = []
        for fault, port, extra, status, stalls, message in cases:
            log = harness.RandomLog(os.path.join(self.dir, "getrandom-%d.log" % len(running)))
            server = self.start(port, log=log, **extra)
            conn = http.client.HTTPConnection(server.host, server.port, timeout=REPLY_LIMIT)
            self.addCleanup(conn.close)
            challenge_id, digits = self.issue(conn, log)
            result = {}

            def send(conn=conn, result=result, form=self.form(challenge_id, digits)):
                result["status"], _ = self.post(conn, "/api/contact/send", form)

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            running.append((fault, server, sender, result, status, stalls, message))
        # Challenges keep being issued at full rate while the mails wait.
        for fault, server, sender, result, status, stalls, message in running:
            other = self.connect(server)
            for _ in range(40):
                self.assertEqual(self.post(other, "/api/captcha/new")[0], 200, fault)
            if stalls:
                self.assertTrue(sender.is_alive(), "%s: the send did not wait" % fault)
        for fault, server, sender, result, status, stalls, message in running:
            with self.subTest(fault):
                sender.join(REPLY_LIMIT)
                self.assertFalse(sender.is_alive(), "no answer within the time limits")
                self.assertEqual(result.get("status"), status, server.stderr())
                if message:
                    self.assertIn(message, server.stderr())
                else:
                    self.assertEqual(server.stderr(), "")
                self.assert_alive(server)
        self.assertEqual(len(dropping.mails), 1)
        self.assertEqual(dropping.connections, 2)


if __name__ == "__main__":
    unittest.main()
