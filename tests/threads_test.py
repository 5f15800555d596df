"""The built server when no thread can be started (a task limit reached):
the request that needed one fails on its own, and the process serves on.

tests/fail_threads.c, preloaded, makes pthread_create fail while a flag file
exists; challenges' digits come from the fake getrandom, as in
harness.py.
"""

import json
import os
import time
import unittest

from aiosmtpd.controller import Controller

import harness

FAIL_THREADS = os.environ.get("FAIL_THREADS", "")


class Keeper:
    """aiosmtpd handler that keeps every mail."""

    def __init__(self):
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append(envelope.content)
        return "250 2.0.0 queued"


class ThreadsTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        if not harness.PRELOAD or not FAIL_THREADS:
            self.fail("FAKE_GETRANDOM or FAIL_THREADS is not set; run the tests through ctest")
        self.random = harness.RandomLog(os.path.join(self.dir, "getrandom.log"))
        self.flag = os.path.join(self.dir, "no-threads")

    def threads(self, allowed):
        if allowed:
            os.remove(self.flag)
        else:
            open(self.flag, "w").close()

    def start(self, smtp_port):
        keys = self.config(smtp_host="localhost", smtp_port=smtp_port,
                           smtp_username=harness.USER,
                           smtp_receiver=harness.RECEIVER, captcha_expiration="1s")
        env = {"LD_PRELOAD": harness.preload_value() + ":" + FAIL_THREADS,
               "FAKE_GETRANDOM_LOG": self.random.path, "FAIL_THREADS_FILE": self.flag}
        with harness.environment(**env):
            server = self.start_server(keys)
        self.random.new_calls()  # the process key, drawn at start
        return server

    def issue(self, server):
        conn = server.http()
        self.addCleanup(conn.close)
        conn.request("POST", "/api/captcha/new")
        response = conn.getresponse()
        body = json.loads(response.read())
        self.assertEqual(response.status, 200, body)
        return body["id"], self.random.digits_of(body["id"], 6)

    def send(self, server, form):
        conn = server.http()
        self.addCleanup(conn.close)
        conn.request("POST", "/api/contact/send", body=json.dumps(form).encode())
        response = conn.getresponse()
        return response.status, response.read()

    def test_a_thread_that_cannot_start_fails_only_its_request(self):
        handler = Keeper()
        controller = Controller(handler, hostname="127.0.0.1", port=harness.free_port())
        controller.start()
        self.addCleanup(controller.stop)
        server = self.start(controller.port)
        form = harness.MailTestCase.form

        self.threads(allowed=False)
        kept_id, _ = self.issue(server)
        answered_id, digits = self.issue(server)
        # No thread yet to run a blocking handler on.
        status, answer = self.send(server, form(answered_id, digits))
        self.assertEqual((status, json.loads(answer)), (503, {"success": False}))
        self.assertIn("http: cannot start a thread for a request\n", server.stderr())

        self.threads(allowed=True)
        self.assertEqual(self.send(server, {})[0], 400)  # leaves an idle pool thread
        self.threads(allowed=False)
        # The mail's name lookup needs a thread of its own.
        status, answer = self.send(server, form(answered_id, digits))
        self.assertEqual((status, json.loads(answer)), (400, {"success": False}))
        self.assertRegex(server.stderr(),
                         r"cannot send email: connect to localhost:\d+: "
                         r"cannot start name resolution: ")
        self.assertEqual(handler.mails, [])

        self.threads(allowed=True)
        # The removals queued meanwhile happen in time.
        deadline = time.monotonic() + harness.PATIENCE
        picture = os.path.join(self.images, kept_id + ".png")
        while os.path.exists(picture) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(picture), "the early picture was never removed")
        self.assertIsNone(server.process.poll(), server.stderr())


if __name__ == "__main__":
    unittest.main()
