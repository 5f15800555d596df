"""Challenges issued while contact requests wait for a slow mail server.

    slowmail.py <server> <work folder> <in flight> <wrk duration>

Starts an aiosmtpd mail server (in this process) whose DATA step sleeps 20 s,
and the built server pointed at it with tests/fake_getrandom.c (built here with cc,
its splitmix64 stream) preloaded, so that the digits of each challenge are known
(tests/harness.py replays them, over this stream).
Measures POST /api/captcha/new with wrk (two threads, 32 connections, on
all cores, as the server) alone, then again once <in flight> contact
requests with right answers are all held in DATA (waiting up to 15 s). Prints one RESULT line:
the two rates, their ratio, and the mails waiting.
"""

import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "tests"))

from aiosmtpd.controller import Controller  # noqa: E402

server_bin, work, in_flight, duration = sys.argv[1:5]
in_flight = int(in_flight)
preload = os.path.join(work, "fake_getrandom.so")
subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", preload,
                os.path.join(here, "..", "..", "..", "tests", "fake_getrandom.c")], check=True)
os.environ["SERVER"] = server_bin
os.environ["FAKE_GETRANDOM"] = preload
os.environ["FAKE_GETRANDOM_STREAM"] = "splitmix64"

import harness  # noqa: E402

sys.path.insert(0, os.path.join(here, "..", "soak"))
from soak import stream  # noqa: E402  the preloaded stream's bytes


harness.stream = stream


class SlowData:
    def __init__(self):
        self.waiting = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.waiting += 1
        await asyncio.sleep(20)
        return "250 2.0.0 queued"


handler = SlowData()
mail = Controller(handler, hostname="127.0.0.1", port=harness.free_port())
mail.start()

images = os.path.join(work, "slowmail-images")
os.makedirs(images, exist_ok=True)
port = harness.free_port()
conf = os.path.join(work, "slowmail.conf")
with open(conf, "w") as f:
    f.write('bind_host = "127.0.0.1"\nbind_port = %d\nsmtp_host = "127.0.0.1"\n'
            'smtp_port = %d\nsmtp_username = "%s"\nsmtp_password = "x"\n'
            'smtp_receiver = "%s"\ncaptcha_directory = "%s"\ncaptcha_expiration = "1m"\n'
            % (port, mail.port, harness.USER, harness.RECEIVER, images))
log = os.path.join(work, "slowmail-getrandom.log")
if os.path.exists(log):
    os.remove(log)
env = dict(os.environ, LD_PRELOAD=harness.preload_value(), FAKE_GETRANDOM_LOG=log)
errors = open(os.path.join(work, "slowmail-server.err"), "wb")
process = subprocess.Popen([server_bin, "-c", conf], env=env,
                           stdout=subprocess.DEVNULL, stderr=errors)
try:
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)
    def wrk():
        out = subprocess.run(["wrk", "-t2", "-c32", "-d", duration,
                              "-s", os.path.join(here, "post.lua"),
                              "http://127.0.0.1:%d/api/captcha/new" % port],
                             capture_output=True, text=True).stdout
        line = [l for l in out.splitlines() if l.startswith("RESULT")][0]
        return float(line.split(" rps=")[1].split()[0])

    random = harness.RandomLog(log)
    random.new_calls()

    forms = []
    conn = socket.create_connection(("127.0.0.1", port))
    reader = conn.makefile("rb")
    for _ in range(in_flight):
        conn.sendall(b"POST /api/captcha/new HTTP/1.1\r\nHost: b\r\n\r\n")
        status = reader.readline()
        length = 0
        while True:
            line = reader.readline()
            if line == b"\r\n":
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        challenge_id = json.loads(reader.read(length))["id"]
        digits = random.digits_of(challenge_id, 6)
        forms.append(json.dumps(harness.ContactTest.form(challenge_id, digits)).encode())
    conn.close()
    # The stream never repeats, so these challenges' ids stay their own.
    alone = wrk()

    senders = []
    for body in forms:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/contact/send HTTP/1.1\r\nHost: b\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        senders.append(s)
    deadline = time.monotonic() + 15
    while handler.waiting < in_flight and time.monotonic() < deadline:
        time.sleep(0.05)
    waiting = handler.waiting
    with open("/proc/%d/status" % process.pid) as f:
        threads = [l.split()[1] for l in f if l.startswith("Threads:")][0]
    during = wrk()
    print("RESULT alone_rps=%.0f during_rps=%.0f ratio=%.2f mails_in_data=%d server_threads=%s"
          % (alone, during, during / alone if alone else 0, waiting, threads))
    if os.environ.get("SLOWMAIL_DEBUG"):
        for s in senders:
            s.settimeout(30)
            try:
                print(s.recv(200).split(b"\r\n")[0])
            except OSError as e:
                print(e)
    for s in senders:
        s.close()
finally:
    process.kill()
    process.wait()
    mail.stop()
