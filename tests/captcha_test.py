"""The challenge endpoint of the built server: the answers of POST
/api/captcha/new, the picture files it leaves in the image directory, their
removal after the lifetime, and the failures to write them."""

import os
import re
import struct
import time
import unittest
import zlib

import harness

ID = re.compile(r"^[A-Za-z0-9]{20}$")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def decode_png(data):
    """(width, height) of a complete 8-bit paletted PNG: the signature, every
    chunk's CRC, IHDR first and IEND last, and image data that inflates to
    exactly the rows of the picture. Raises AssertionError otherwise."""
    if not data.startswith(PNG_SIGNATURE):
        raise AssertionError("no PNG signature")
    at, chunks = len(PNG_SIGNATURE), []
    while at < len(data):
        if at + 12 > len(data):
            raise AssertionError("truncated chunk at %d" % at)
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise AssertionError("bad %r chunk at %d" % (kind, at))
        chunks.append((kind, body))
        at += 12 + length
    kinds = [k for k, _ in chunks]
    if not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        raise AssertionError("chunk order %r" % kinds)
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    if (depth, colour) != (8, 3):
        raise AssertionError("not 8-bit indexed colour: %d %d" % (depth, colour))
    rows = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    if len(rows) != height * (width + 1):
        raise AssertionError("%d bytes of rows for %dx%d" % (len(rows), width, height))
    return width, height


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class CaptchaTest(harness.ServerTestCase):

    def post(self, conn, body=None, headers=None):
        conn.request("POST", "/api/captcha/new", body=body, headers=headers or {})
        response = conn.getresponse()
        return response.status, response.getheader("Content-Type"), response.read()

    def issue(self, conn):
        """POSTs once and returns the new id, checking the answer."""
        status, content_type, body = self.post(conn)
        self.assertEqual((status, content_type), (200, "application/json"), body)
        match = re.fullmatch(rb'\{"success":true,"id":"([A-Za-z0-9]{20})"\}', body)
        self.assertIsNotNone(match, body)
        return match.group(1).decode()

    def picture(self, challenge_id):
        return os.path.join(self.images, challenge_id + ".png")

    def wait_until_gone(self, path):
        deadline = time.monotonic() + harness.PATIENCE
        while os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.05)
        return not os.path.exists(path)

    def test_post_issues_an_id_whose_complete_picture_is_in_the_directory(self):
        server = self.start_server(self.config(captcha_width=180, captcha_height=60))
        conn = server.http()
        self.addCleanup(conn.close)
        ids, sockets = [], []
        # Body, query and headers change nothing, and the connection stays
        # usable after a body the handler never read.
        for body, headers in ((None, {}), ("x" * 5000, {"Content-Type": "text/plain"}),
                              ('{"captchaId":"x"}', {"Content-Type": "application/json"})):
            with self.subTest(body=(body or "")[:20]):
                status, content_type, answer = self.post(conn, body, headers)
                self.assertEqual((status, content_type), (200, "application/json"))
                match = re.fullmatch(rb'\{"success":true,"id":"(.*)"\}', answer)
                self.assertIsNotNone(match, answer)
                challenge_id = match.group(1).decode()
                self.assertRegex(challenge_id, ID)
                with open(self.picture(challenge_id), "rb") as f:
                    self.assertEqual(decode_png(f.read()), (180, 60))
                ids.append(challenge_id)
                sockets.append(conn.sock)
        self.assertTrue(all(s is sockets[0] for s in sockets), "the connection was not kept")
        self.assertEqual(len(set(ids)), 3)
        self.assertEqual(sorted(os.listdir(self.images)), sorted(i + ".png" for i in ids))
        self.assertEqual(server.stderr(), "")

    def test_unread_body_is_skipped_before_the_next_request(self):
        server = self.start_server()
        conn = server.raw()
        self.addCleanup(conn.close)
        body = b"{" + b"a" * 3000 + b"}"
        conn.send(b"POST /api/captcha/new HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s"
                  b"GET /api/captcha/new HTTP/1.1\r\nHost: t\r\n\r\n" % (len(body), body))
        first, second = conn.read_response(), conn.read_response()
        self.assertEqual(first[0], 200)
        self.assertEqual((second[0], second[2]), (405, b'{"success":false}'))

    def test_other_methods_answer_405_and_create_nothing(self):
        server = self.start_server()
        conn = server.raw()
        self.addCleanup(conn.close)
        for method in ("GET", "PUT", "OPTIONS", "HEAD", "post", "DELETE"):
            with self.subTest(method=method):
                conn.send(b"%s /api/captcha/new HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}"
                          % method.encode())
                status, headers, body, _ = conn.read_response(head=method == "HEAD")
                self.assertEqual(status, 405)
                self.assertIn(("Content-Type", "application/json"), headers)
                if method != "HEAD":
                    self.assertEqual(body, b'{"success":false}')
        self.assertEqual(os.listdir(self.images), [])
        self.assertEqual(server.stderr(), "")

    def test_unwritable_directory_answers_500_and_the_server_serves_on(self):
        plain = os.path.join(self.dir, "plain")
        with open(plain, "w") as f:
            f.write("not a directory")
        # The folder that cannot be listed at start-up is told once, before
        # serving, and serving goes on.
        cases = [
            ("missing", os.path.join(self.dir, "missing"), "no such file or directory", True),
            ("file as a folder", plain, "not a directory", True),
            # Refused even for root; some systems mount it read-only.
            ("kernel folder", "/sys", "(permission denied|read-only file system)", False),
        ]
        for name, directory, reason, unlisted in cases:
            with self.subTest(name):
                server = self.start_server(self.config(captcha_directory=directory))
                conn = server.http()
                self.addCleanup(conn.close)
                for _ in range(2):
                    self.assertEqual(self.post(conn)[::2], (500, b'{"success":false}'))
                conn.request("GET", "/api/captcha/new")
                self.assertEqual(conn.getresponse().status, 405)
                path = re.escape(directory) + r"/[A-Za-z0-9]{20}\.png"
                line = r'ERROR: cannot write file "(%s)": open \1: %s\n' % (path, reason)
                lines = server.stderr().splitlines(keepends=True)
                if unlisted:
                    self.assertRegex(lines.pop(0), r'^ERROR: cannot list captcha directory '
                                     r'"%s": open %s: %s\n$' % ((re.escape(directory),) * 2 + (reason,)))
                self.assertEqual(len(lines), 2, lines)
                for text in lines:
                    self.assertRegex(text, "^%s$" % line)
                self.assertIsNone(server.process.poll())
                server.stop()
        self.assertEqual(os.listdir(self.images), [])

    def test_picture_is_removed_after_its_lifetime_silently(self):
        server = self.start_server(self.config(captcha_expiration="2s"))
        conn = server.http()
        self.addCleanup(conn.close)
        first = self.picture(self.issue(conn))
        self.assertTrue(os.path.exists(first))
        # Deleted from outside first: its removal later finds nothing.
        early = self.picture(self.issue(conn))
        os.remove(early)
        last = self.picture(self.issue(conn))
        for path in (first, last):  # removals run in the order issued
            self.assertTrue(self.wait_until_gone(path), path)
        self.assertEqual(server.stderr(), "")

    def test_lifetime_of_zero_removes_at_once(self):
        server = self.start_server(self.config(captcha_expiration="0s"))
        conn = server.http()
        self.addCleanup(conn.close)
        self.assertTrue(self.wait_until_gone(self.picture(self.issue(conn))))
        self.assertEqual(server.stderr(), "")

    def test_many_challenges_do_not_pile_up_open_files(self):
        server = self.start_server()
        conn = server.http()
        self.addCleanup(conn.close)
        self.issue(conn)  # the connection and its thread exist from here on
        before = open_descriptors(server.process.pid)
        for _ in range(300):
            self.issue(conn)
        # The start-up's removal of leftover pictures runs beside the first
        # requests and holds the folder open for a moment: one either way.
        self.assertLessEqual(abs(open_descriptors(server.process.pid) - before), 1)
        self.assertEqual(len(os.listdir(self.images)), 301)

    def set_age(self, path, seconds):
        when = time.time() - seconds
        os.utime(path, (when, when))

    def test_pictures_left_by_an_earlier_process_go_at_start_up(self):
        # With the memory store the challenges of an earlier process died
        # with it: every id-named picture goes at once, however young, and
        # without holding up the start; nothing else ever. (Before, a young
        # one waited out its lifetime and held a place of the bound.)
        old = [self.picture("Old%017d" % i) for i in range(3)]
        young = self.picture("Young%015d" % 1)
        foreign = [os.path.join(self.images, name) for name in (
            "notes.txt", "Old00000000000000000.PNG", "Old0000000000000000.png",
            "Old000000000000000000.png", "Old00000000000000000.png.bak",
            "Old0000000000000000-.png", "index.html")]
        for path in old + [young] + foreign:
            with open(path, "wb") as f:
                f.write(b"leftover")
        folder = self.picture("Dir%017d" % 0)  # named like a picture, a folder
        os.mkdir(folder)
        for path in old + foreign + [folder]:
            self.set_age(path, 100)
        self.set_age(young, 1)

        server = self.start_server(self.config(captcha_expiration="1h",
                                               captcha_max_pending=1))
        for path in old + [young]:
            self.assertTrue(self.wait_until_gone(path), path)
        self.assertEqual(sorted(os.listdir(self.images)),
                         sorted(os.path.basename(p) for p in foreign + [folder]))
        # The leftovers hold no place of the bound.
        conn = server.http()
        self.addCleanup(conn.close)
        self.issue(conn)
        self.assertEqual(server.stderr(), "")

    def test_bound_on_pending_challenges_answers_503_until_removals_free_places(self):
        server = self.start_server(self.config(captcha_max_pending=2, captcha_expiration="2s"))
        conn = server.http()
        self.addCleanup(conn.close)
        first = {self.issue(conn), self.issue(conn)}
        for _ in range(3):
            status, content_type, body = self.post(conn)
            self.assertEqual((status, content_type, body),
                             (503, "application/json", b'{"success":false}'))
        self.assertEqual(sorted(os.listdir(self.images)), sorted(i + ".png" for i in first))
        # One line for the first refusal; the others wait for the next minute.
        self.assertEqual(server.stderr(),
                         "ERROR: captcha_max_pending reached (2 challenges waiting for removal): "
                         "1 new challenges refused since the last report\n")
        for challenge_id in first:
            self.assertTrue(self.wait_until_gone(self.picture(challenge_id)))
        deadline = time.monotonic() + harness.PATIENCE
        while time.monotonic() < deadline:
            status, _, body = self.post(conn)
            if status == 200:
                break
            self.assertEqual(status, 503)
            time.sleep(0.05)
        self.assertEqual(status, 200, body)
        self.assertEqual(len(os.listdir(self.images)), 1)

if __name__ == "__main__":
    unittest.main()
