"""The HTTP side of the built server: the router's own answers byte for
byte, persistent connections, pipelining, HEAD, chunked bodies, the header
limit, that both endpoint paths reach their handlers, and that a fresh
client is served when idle ones hold every connection a small open-file
limit allows."""

import os
import re
import resource
import subprocess
import unittest

import harness

DATE = rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n"


def request(method, target, headers=b"", body=b""):
    return b"%s %s HTTP/1.1\r\nHost: t\r\n%s\r\n%s" % (
        method.encode(), target.encode(), headers, body)


class HttpTest(harness.ServerTestCase):

    def setUp(self):
        super().setUp()
        self.server = self.start_server()

    def exchange(self, data, count=1, head=False):
        """Sends `data` on a new connection and reads `count` answers."""
        conn = self.server.raw()
        self.addCleanup(conn.close)
        conn.send(data)
        return [conn.read_response(head) for _ in range(count)], conn

    def assertRaw(self, raw, pattern):
        self.assertRegex(raw, re.compile(b"^" + pattern + b"$", re.S))

    def test_router_answers_byte_for_byte(self):
        not_found = (rb"HTTP/1\.1 404 Not Found\r\n"
                     rb"Content-Type: text/plain; charset=utf-8\r\n"
                     rb"X-Content-Type-Options: nosniff\r\n" + DATE +
                     rb"Content-Length: 19\r\n\r\n404 page not found\n")
        cases = [
            ("GET", "/nothing", not_found),
            ("POST", "/api/captcha/new/", not_found),
            ("POST", "/api/contact/send/", not_found),
            ("GET", "//api/captcha/new?x=1",
             rb"HTTP/1\.1 301 Moved Permanently\r\n"
             rb"Location: /api/captcha/new\?x=1\r\n"
             rb"Content-Type: text/html; charset=utf-8\r\n" + DATE +
             rb"Content-Length: 55\r\n\r\n"
             rb'<a href="/api/captcha/new\?x=1">Moved Permanently</a>\.\n\n'),
            ("POST", "/api/x/../captcha/./new",
             rb"HTTP/1\.1 301 Moved Permanently\r\n"
             rb"Location: /api/captcha/new\r\n" + DATE +
             rb"Content-Length: 0\r\n\r\n"),
        ]
        for method, target, pattern in cases:
            with self.subTest(method=method, target=target):
                (answer,), _ = self.exchange(request(method, target))
                self.assertRaw(answer[3], pattern)

    def test_endpoint_paths_reach_their_handlers(self):
        for path in ("/api/captcha/new", "/api/contact/send"):
            with self.subTest(path=path):
                (answer,), _ = self.exchange(request("GET", path))
                self.assertRaw(answer[3],
                               rb"HTTP/1\.1 405 Method Not Allowed\r\n"
                               rb"Content-Type: application/json\r\n" + DATE +
                               rb'Content-Length: 17\r\n\r\n\{"success":false\}')

    def test_persistent_connection(self):
        conn = self.server.http()
        self.addCleanup(conn.close)
        sockets = []
        for path in ("/a", "/api/captcha/new", "/b"):
            conn.request("GET", path)
            response = conn.getresponse()
            response.read()
            sockets.append(conn.sock)
        self.assertIsNotNone(sockets[0])
        self.assertTrue(all(s is sockets[0] for s in sockets), "a new connection was opened")

    def test_http_1_0_closes_after_the_answer(self):
        (answer,), conn = self.exchange(b"GET /x HTTP/1.0\r\n\r\n")
        self.assertTrue(answer[3].startswith(b"HTTP/1.0 404 Not Found\r\n"))
        self.assertTrue(conn.closed_by_server())

    def test_pipelined_requests_are_answered_in_order(self):
        answers, _ = self.exchange(
            request("GET", "/first") + request("GET", "/api/captcha/new") +
            request("POST", "//moved", b"Content-Length: 2\r\n", b"{}") +
            request("GET", "/api/contact/send"), count=4)
        self.assertEqual([a[0] for a in answers], [404, 405, 301, 405])

    def test_head_sends_the_length_but_no_body(self):
        conn = self.server.raw()
        self.addCleanup(conn.close)
        conn.send(request("HEAD", "/nothing") + request("GET", "/api/captcha/new"))
        status, headers, body, _ = conn.read_response(head=True)
        self.assertEqual((status, dict(headers)["Content-Length"], body), (404, "19", b""))
        # the next answer starts right after the head's header
        self.assertEqual(conn.read_response()[0], 405)

    def test_chunked_body_is_consumed(self):
        chunked = request("POST", "/nothing", b"Transfer-Encoding: chunked\r\n",
                          b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")
        answers, _ = self.exchange(chunked + request("GET", "/api/captcha/new"), count=2)
        self.assertEqual([a[0] for a in answers], [404, 405])

    def test_oversized_header(self):
        big = b"X-Big: " + b"b" * (20 * 1024) + b"\r\n"
        (answer,), conn = self.exchange(request("GET", "/", big))
        status, headers, body, _ = answer
        self.assertEqual((status, body), (431, b"431 Request Header Fields Too Large"))
        self.assertEqual(dict(headers)["Connection"], "close")
        self.assertTrue(conn.closed_by_server())


class DescriptorLimitTest(harness.ServerTestCase):
    """A server whose open-file limit is small beside the descriptors it
    holds before its first connection (three per event loop, the standard
    streams, the listener): idle clients fill its connections, and a fresh
    client must still be answered, with the longest idle connection closed
    to make room, not left waiting because accept runs out of descriptors.
    The server runs on one processor, so one loop holds every connection."""

    def start_limited(self, nofile):
        keys = self.config()
        path = self.write_config(keys)
        err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.addCleanup(err.close)

        def limit():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        process = subprocess.Popen([harness.SERVER, "-c", path], cwd=self.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err, preexec_fn=limit)
        server = harness.RunningServer(process, err.name, "127.0.0.1", keys["bind_port"])
        self.addCleanup(server.stop)
        server.wait_until_accepting()
        return server

    def test_fresh_client_is_served_when_idle_clients_hold_every_connection(self):
        # Below what the loop, the process's other descriptors and half the
        # limit (the connections once counted from the limit alone) need.
        nofile = 18
        server = self.start_limited(nofile)
        # One request each, so that every one waits idle for its next when
        # the next client comes; each of them in turn needs room.
        for _ in range(2 * nofile):
            idle = server.raw()
            self.addCleanup(idle.close)
            idle.send(request("GET", "/nothing"))
            answer = idle.read_response()
            self.assertIsNotNone(answer)
            self.assertEqual(answer[0], 404)
        conn = server.raw()
        self.addCleanup(conn.close)
        conn.send(request("GET", "/nothing", b"Connection: close\r\n"))
        answer = conn.read_response()
        self.assertIsNotNone(answer)
        self.assertEqual(answer[0], 404)


if __name__ == "__main__":
    unittest.main()
