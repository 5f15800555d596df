"""Server CPU per right answer, with the system's certificate authorities and
with a one-certificate file, on loopback.

    trustcost.py <server> <work folder> <answers> <runs>

Runs the built server twice against an aiosmtpd server without TLS (so no
handshake costs anything): once as it finds the system's authorities, once
with SSL_CERT_FILE naming one certificate. Each run issues <answers>
challenges and then answers them on one connection, and measures the
server's CPU time (user and system, from /proc) over the answers alone;
<runs> times each, in turns. Prints one RESULT line: the median milliseconds
of CPU per answer of each and their ratio. Authorities read at each mail make the system run cost tens of
milliseconds more per answer; read once at start-up, the two match.
"""

import glob
import json
import os
import socket
import statistics
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "soak"))

from aiosmtpd.controller import Controller  # noqa: E402

from common import harness, request, start_server  # noqa: E402
from soak import RandomLog  # noqa: E402

server_bin, work = sys.argv[1], sys.argv[2]
answers, runs = int(sys.argv[3]), int(sys.argv[4])


class Count:
    def __init__(self):
        self.mails = 0

    async def handle_DATA(self, server, session, envelope):
        self.mails += 1
        return "250 queued"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(name, cert_file):
    sink = Count()
    mail = Controller(sink, hostname="127.0.0.1", port=harness.free_port())
    mail.start()
    saved = os.environ.pop("SSL_CERT_FILE", None)
    if cert_file:
        os.environ["SSL_CERT_FILE"] = cert_file
    port = harness.free_port()
    try:
        process, log, _ = start_server(server_bin, work, name, port, mail.port)
    finally:
        os.environ.pop("SSL_CERT_FILE", None)
        if saved is not None:
            os.environ["SSL_CERT_FILE"] = saved
    try:
        random_log = RandomLog(log)
        random_log.calls()
        conn = socket.create_connection(("127.0.0.1", port))
        forms = []
        for _ in range(answers):
            _, body = request(conn, b"POST", b"/api/captcha/new")
            challenge_id = json.loads(body)["id"]
            forms.append(json.dumps({"name": "Ann", "email": "ann@example.org",
                                     "message": "Hello", "captchaId": challenge_id,
                                     "captchaDigits": random_log.digits_of(challenge_id)}
                                    ).encode())
        before = cpu_seconds(process.pid)
        statuses = [request(conn, b"POST", b"/api/contact/send", f)[0] for f in forms]
        spent = cpu_seconds(process.pid) - before
        conn.close()
    finally:
        process.terminate()
        process.wait()
        mail.stop()
    if statuses.count(200) != answers or sink.mails != answers:
        raise SystemExit("trustcost: %s: %d answered 200, %d mails" %
                         (name, statuses.count(200), sink.mails))
    return spent / answers * 1000


one_cert = sorted(glob.glob("/etc/ssl/certs/*.pem"))[0]
system, one = [], []
for _ in range(runs):
    system.append(run("trust-system", None))
    one.append(run("trust-one", one_cert))
system_ms, one_ms = statistics.median(system), statistics.median(one)
print("RESULT answers=%d runs=%d cpu_ms_per_answer_system_store=%.2f "
      "cpu_ms_per_answer_one_cert=%.2f ratio=%.2f"
      % (answers, runs, system_ms, one_ms, system_ms / one_ms if one_ms else 0))
