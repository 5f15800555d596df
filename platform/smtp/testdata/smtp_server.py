"""The SMTP server of the client's live tests: aiosmtpd on 127.0.0.1 at a port
of the system's choosing (or --port), with one login, plain text, STARTTLS or
implicit TLS.

Prints "ready <port>" once it listens. Each mail it accepts is parsed with
Python's email package and written to <out>/<n>.json; the client's AUTH
attempts are counted in <out>/auth.log. Runs until it is killed.
"""
import argparse
import asyncio
import email
import email.policy
import hmac
import json
import os
import socket
import ssl
import sys

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism


class loginServer(SMTP):
    # The challenges that the client's LOGIN answers; aiosmtpd's own differ.
    AuthLoginUsernameChallenge = "Username:"
    AuthLoginPasswordChallenge = "Password:"


class Recorder:
    def __init__(self, out, user, password):
        self.out = out
        self.user = user.encode()
        self.password = password.encode()
        self.count = 0

    def note_auth(self, mechanism, ok):
        with open(os.path.join(self.out, "auth.log"), "a") as f:
            f.write(f"{mechanism} {'ok' if ok else 'refused'}\n")

    def authenticate(self, server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == self.user
              and data.password == self.password)
        self.note_auth(mechanism, ok)
        return AuthResult(success=ok, handled=False,
                          auth_data=data.login.decode() if ok else None)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        challenge = f"<{os.getpid()}.{self.count}@test.example>".encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=False)
        user, _, digest = answer.partition(b" ")
        expected = hmac.new(self.password, challenge, "md5").hexdigest().encode()
        ok = user == self.user and hmac.compare_digest(digest, expected)
        self.note_auth("CRAM-MD5", ok)
        return AuthResult(success=ok, handled=False, auth_data=user.decode() if ok else None)

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.content, policy=email.policy.default)
        record = {
            "helo": session.host_name,
            "raw": envelope.content.decode("latin-1"),
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "login": session.auth_data,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "header_names": list(msg.keys()),
            "headers": {k: str(v) for k, v in msg.items()},
            "charset": msg.get_content_charset(),
            # A multipart mail (an encrypted one) has no single body.
            "body": None if msg.is_multipart()
                    else msg.get_payload(decode=True).decode("utf-8"),
            "defects": [str(d) for d in msg.defects],
        }
        self.count += 1
        path = os.path.join(self.out, f"{self.count}.json")
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 2.0.0 queued"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--tls", choices=["none", "starttls", "implicit"], default="none")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="user@example.com")
    p.add_argument("--password", default="")
    p.add_argument("--mechanisms", default="LOGIN,PLAIN")
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()

    context = None
    if a.tls != "none":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(a.cert, a.key)

    recorder = Recorder(a.out, a.user, a.password)
    offered = set(a.mechanisms.split(","))
    excluded = [m for m in ("LOGIN", "PLAIN", "CRAM-MD5") if m not in offered]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def protocol():
        return loginServer(recorder, hostname="test.example", loop=loop,
                    tls_context=context if a.tls == "starttls" else None,
                    # aiosmtpd counts only STARTTLS as TLS when it offers AUTH.
                    auth_require_tls=a.tls == "starttls", authenticator=recorder.authenticate,
                    auth_exclude_mechanism=excluded, enable_SMTPUTF8=True)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", a.port))
    sock.listen(16)
    loop.run_until_complete(loop.create_server(
        protocol, sock=sock, ssl=context if a.tls == "implicit" else None))
    print(f"ready {sock.getsockname()[1]}", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
