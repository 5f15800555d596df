"""Where forms go beyond the plain mail, through the built server and real
peers: OpenPGP/MIME mail to a throwaway receiver key made by the real gpg,
decrypted again with the receiver's secret key; keys that cannot be used stop
the start.
"""

import email
import email.policy
import os
import subprocess
import unittest

import harness


def gpg(home, *args, data=None):
    """gpg with the receiver's key ring; its standard output."""
    done = subprocess.run(["gpg", "--batch", "--homedir", home, *args], input=data,
                          capture_output=True, timeout=harness.PATIENCE)
    if done.returncode != 0:
        raise AssertionError("gpg %s: %s" % (" ".join(args), done.stderr.decode()))
    return done.stdout


class Receiver:
    """A throwaway key ring holding the receiver's key pair; `public` is the
    exported public key's file."""

    def __init__(self, directory, name="receiver", expire="never", when=None):
        self.home = os.path.join(directory, name + "-gnupg")
        os.mkdir(self.home, 0o700)
        faked = ["--faked-system-time", when] if when else []
        gpg(self.home, *faked, "--pinentry-mode", "loopback", "--passphrase", "",
            "--quick-gen-key", "%s <%s@example.com>" % (name, name),
            "future-default", "default", expire)
        self.public = os.path.join(directory, name + ".asc")
        with open(self.public, "wb") as f:
            f.write(gpg(self.home, "--armor", "--export"))

    def decrypt(self, text):
        return gpg(self.home, "--decrypt", data=text.encode()).decode()

    def stop(self):
        subprocess.run(["gpgconf", "--homedir", self.home, "--kill", "all"],
                       capture_output=True, timeout=harness.PATIENCE)


TOKEN = "planted-7Qx2"


class EncryptedMailTest(harness.MailTestCase):

    def start(self, smtp_port, **overrides):
        """The server with the fake getrandom, sending to `smtp_port`. Only
        the fake getrandom is preloaded (the sanitizer runtime is told not to
        insist on coming first): the gpg the server runs inherits the preload,
        and a sanitizer runtime makes gpg's helpers hang."""
        settings = {"smtp_host": "127.0.0.1", "smtp_port": smtp_port,
                    "smtp_username": harness.USER, "smtp_password": harness.PASSWORD,
                    "smtp_receiver": harness.RECEIVER}
        settings.update(overrides)
        options = os.environ.get("ASAN_OPTIONS", "")
        env = {"LD_PRELOAD": harness.PRELOAD,
               "FAKE_GETRANDOM_LOG": self.random.path,
               "ASAN_OPTIONS": (options + ":" if options else "") + "verify_asan_link_order=0"}
        with harness.environment(**env):
            server = self.start_server(self.config(**settings))
        self.random.new_calls()  # the process key, drawn at start
        return server

    def receiver(self, **kwargs):
        r = Receiver(self.dir, **kwargs)
        self.addCleanup(r.stop)
        return r

    def test_the_receiver_decrypts_exactly_the_plain_text_part(self):
        receiver = self.receiver()
        mail = self.mail_server()
        server = self.start(mail.port, mail_encrypt_to=receiver.public,
                            mail_encrypted_subject="Contact form",
                            mail_reply_to_visitor=True, mail_message_id=True)
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        form = self.form(challenge_id, digits, message="Hello " + TOKEN)

        self.assertEqual(self.send(conn, form), (200, {"success": True}), server.stderr())

        (got,) = mail.mails()
        raw = got["raw"]
        for secret in (TOKEN, "Ann Example", "ann@example.org", "Acme", "555"):
            self.assertNotIn(secret, raw)
        self.assertEqual(got["headers"]["Subject"], "Contact form")
        self.assertNotIn("Reply-To", got["header_names"])
        self.assertIn("Message-ID", got["header_names"])
        msg = email.message_from_string(raw, policy=email.policy.compat32)
        self.assertEqual(msg.get_content_type(), "multipart/encrypted")
        self.assertEqual(msg.get_param("protocol"), "application/pgp-encrypted")
        version, sealed = msg.get_payload()
        self.assertEqual(version.get_content_type(), "application/pgp-encrypted")
        self.assertEqual(version.get_payload().strip(), "Version: 1")
        self.assertEqual(sealed.get_content_type(), "application/octet-stream")
        self.assertEqual(receiver.decrypt(sealed.get_payload()), harness.text_part("Hello " + TOKEN))
        self.assertEqual(server.stderr(), "")

    def test_a_kept_form_is_encrypted_on_disk_and_delivered_after_a_restart(self):
        receiver = self.receiver()
        spool = os.path.join(self.dir, "spool")
        os.mkdir(spool)
        down = harness.free_port()
        first = self.start(down, mail_encrypt_to=receiver.public, mail_spool_directory=spool)
        conn = self.connect(first)
        challenge_id, digits = self.issue(conn)
        form = self.form(challenge_id, digits, message="Hello " + TOKEN)
        self.assertEqual(self.send(conn, form), (200, {"success": True}))
        (name,) = [n for n in os.listdir(spool) if n.endswith(".mail")]
        with open(os.path.join(spool, name), "rb") as f:
            kept = f.read()
        self.assertIn(b"\nsealed ", kept)
        for secret in (TOKEN, "Ann Example", "ann@example.org", "Acme", "555"):
            self.assertNotIn(secret.encode(), kept)
        first.stop()

        mail = self.mail_server()
        second = self.start(mail.port, mail_encrypt_to=receiver.public,
                            mail_spool_directory=spool)
        harness.wait_for("the resumed delivery", lambda: len(mail.mails()) == 1)
        msg = email.message_from_string(mail.mails()[0]["raw"], policy=email.policy.compat32)
        _, sealed = msg.get_payload()
        self.assertEqual(receiver.decrypt(sealed.get_payload()), harness.text_part("Hello " + TOKEN))
        for secret in (TOKEN, "Ann Example"):
            self.assertNotIn(secret, first.stderr() + second.stderr())

    def test_keys_that_cannot_encrypt_stop_the_start(self):
        expired = self.receiver(name="old", expire="1d", when="20200101T000000")
        cases = [
            ("expired", expired.public, "the key has expired"),
            ("missing", os.path.join(self.dir, "none.asc"), "No such file or directory"),
        ]
        for name, path, reason in cases:
            with self.subTest(name):
                self.write_config(self.config(smtp_host="127.0.0.1", smtp_port=2525,
                                              mail_encrypt_to=path))
                done = self.run_server()
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, "ERROR: cannot use the encryption key %s: %s\n"
                                 % (path, reason))


class RoutingTest(harness.MailTestCase):

    def test_each_topic_reaches_its_receiver_and_any_other_the_fallback(self):
        mail = self.mail_server()
        spool = os.path.join(self.dir, "spool")
        os.mkdir(spool)
        topics = {"sales": "Sales <team-sales@example.com>", "press": "press@example.com"}
        server = self.start(mail.port, mail_topics=topics, mail_spool_directory=spool)
        conn = self.connect(server)
        # (topic sent, envelope receiver, To header)
        cases = [
            ("press", "press@example.com", "press@example.com"),
            ("sales", "team-sales@example.com", "Sales <team-sales@example.com>"),
            ("attacker@example.net", harness.RECEIVER, harness.RECEIVER),
            ("PRESS", harness.RECEIVER, harness.RECEIVER),
            (None, harness.RECEIVER, harness.RECEIVER),
        ]
        for topic, rcpt, to in cases:
            with self.subTest(topic):
                challenge_id, digits = self.issue(conn)
                status = self.send(conn, self.form(challenge_id, digits, topic=topic))
                self.assertEqual(status, (200, {"success": True}), server.stderr())
                got = mail.mails()[-1]
                self.assertEqual(got["rcpt_tos"], [rcpt])
                self.assertEqual(got["headers"]["To"], to)
        self.assertEqual([n for n in os.listdir(spool) if n.endswith(".mail")], [])

    def test_without_topics_a_topic_is_an_unknown_field(self):
        mail = self.mail_server()
        server = self.start(mail.port)
        conn = self.connect(server)
        challenge_id, digits = self.issue(conn)
        # Not a text: refused for a known field, skipped for an unknown one.
        form = self.form(challenge_id, digits, topic={"to": "attacker@example.net"})
        self.assertEqual(self.send(conn, form), (200, {"success": True}))
        self.assertEqual(mail.mails()[0]["rcpt_tos"], [harness.RECEIVER])


if __name__ == "__main__":
    unittest.main()
