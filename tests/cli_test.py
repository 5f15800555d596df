"""The command line, configuration failures and listening failures, as an
operator sees them: exit statuses and standard error, byte for byte."""

import os
import socket
import unittest

import harness


def usage():
    return ('Usage of %s:\n  -c string\n    \tConfig file (default "server.conf")\n'
            '  -t\tCheck the configuration and exit (0 when it would start)\n'
            % harness.SERVER)


class CommandLineTest(harness.ServerTestCase):

    def test_help_and_bad_flags(self):
        cases = [
            (["-h"], 0, ""),
            (["-help"], 0, ""),
            (["--h"], 0, ""),
            (["--help"], 0, ""),
            (["-x"], 2, "flag provided but not defined: -x\n"),
            (["-c", "a.conf", "--nope"], 2, "flag provided but not defined: -nope\n"),
            (["-c"], 2, "flag needs an argument: -c\n"),
            (["---c"], 2, "bad flag syntax: ---c\n"),
            (["-=x"], 2, "bad flag syntax: -=x\n"),
            (["-t=maybe"], 2, 'invalid boolean value "maybe" for -t: parse error\n'),
        ]
        for args, status, first in cases:
            with self.subTest(args=args):
                run = self.run_server(*args)
                self.assertEqual(run.returncode, status)
                self.assertEqual(run.stderr, first + usage())
                self.assertEqual(run.stdout, "")


class ConfigFailureTest(harness.ServerTestCase):

    def test_failures_end_with_status_1_and_their_message(self):
        empty = self.write_config(text="", name="empty.conf")
        bad_port = self.write_config(self.config(bind_port=0), name="port.conf")
        cases = [
            # (arguments, expected standard error)
            (["-c", "missing.conf"],
             'ERROR: cannot open config file "missing.conf": '
             "open missing.conf: no such file or directory\n"),
            ([],  # the default path, in the working directory
             'ERROR: cannot open config file "server.conf": '
             "open server.conf: no such file or directory\n"),
            (["-c", empty], 'ERROR: cannot read config file "%s": EOF\n' % empty),
            (["-c", bad_port],
             "ERROR: bad value for 'bind_port' in config file \"%s\": "
             "should be an integer in 1-65535\n" % bad_port),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                run = self.run_server(*args)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr, stderr)

    def test_toml_error_is_reported_without_validation_lines(self):
        path = self.write_config(text='bind_port = "8000"\n')
        run = self.run_server("-c", path)
        self.assertEqual(run.returncode, 1)
        prefix = 'ERROR: cannot load toml config from file "%s": (1, 1): ' % path
        self.assertTrue(run.stderr.startswith(prefix), run.stderr)
        self.assertEqual(run.stderr.count("\n"), 1, run.stderr)


class HeldPort:
    """A listening socket on a free loopback port that counts the connections
    made to it, so that a test can show that nobody connected."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]

    def connections(self):
        count = 0
        while True:
            try:
                conn, _ = self.sock.accept()
            except BlockingIOError:
                return count
            conn.close()
            count += 1

    def close(self):
        self.sock.close()


class CheckTest(harness.ServerTestCase):
    """-t: the configuration checked as a start would check it, without
    listening, connecting or changing anything."""

    def held(self):
        port = HeldPort()
        self.addCleanup(port.close)
        return port

    def check(self, keys):
        return self.run_server("-t", "-c", self.write_config(keys))

    def test_a_good_configuration_passes_silently_without_listening_or_connecting(self):
        # Every address the start would listen at or connect to is held by
        # the test: a start fails there, a check must not notice them.
        public, metrics, redis, smtp = (self.held() for _ in range(4))
        spool = os.path.join(self.dir, "spool")
        os.mkdir(spool)
        keys = self.config(bind_port=public.port, metrics_listen="127.0.0.1:%d" % metrics.port,
                           captcha_store="redis://:secret@127.0.0.1:%d/0" % redis.port,
                           smtp_port=smtp.port, mail_spool_directory=spool,
                           captcha_audio=True)
        run = self.check(keys)
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))
        for held in (public, metrics, redis, smtp):
            self.assertEqual(held.connections(), 0)
        # Nothing made or removed: no failed/ in the spool, no file anywhere.
        self.assertEqual(os.listdir(spool), [])
        self.assertEqual(os.listdir(self.images), [])
        # The same file starts and then fails at the port the test holds.
        started = self.run_server("-c", self.write_config(keys))
        self.assertEqual(started.returncode, 1)
        self.assertIn("address already in use", started.stderr)

    def test_leftover_pictures_stay(self):
        leftover = os.path.join(self.images, "a" * 20 + ".png")
        open(leftover, "wb").close()
        os.utime(leftover, (0, 0))  # long expired: a start would remove it
        run = self.check(self.config())
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertTrue(os.path.exists(leftover))

    def test_what_a_start_refuses_the_check_refuses_with_the_same_lines(self):
        missing = os.path.join(self.dir, "no-spool")
        with_file = os.path.join(self.dir, "spool-with-file")
        os.mkdir(with_file)
        open(os.path.join(with_file, "failed"), "w").close()
        not_a_folder = os.path.join(self.dir, "plain-file")
        open(not_a_folder, "w").close()
        cases = [
            # (name, keys, expected standard error)
            ("a refused value", self.config(bind_port=0),
             "ERROR: bad value for 'bind_port' in config file \"%(conf)s\": "
             "should be an integer in 1-65535\n"),
            ("an unknown voice", self.config(captcha_audio=True, captcha_audio_voice="xx-none"),
             "ERROR: bad value for 'captcha_audio_voice' in config file \"%(conf)s\": "
             "should be the name of an installed espeak-ng voice\n"),
            ("a store URL that is none", self.config(captcha_store="redis://h:0"),
             "ERROR: bad value for 'captcha_store' in config file \"%(conf)s\": "
             "should be \"memory\" or redis://[:password@]host[:port][/db]\n"),
            ("a missing spool", self.config(mail_spool_directory=missing),
             'ERROR: cannot use the mail spool "%s": open %s: no such file or directory\n'
             % (missing, missing)),
            ("a spool that is a file", self.config(mail_spool_directory=not_a_folder),
             'ERROR: cannot use the mail spool "%s": open %s: not a directory\n'
             % (not_a_folder, not_a_folder)),
            ("a spool whose failed is a file", self.config(mail_spool_directory=with_file),
             'ERROR: cannot use the mail spool "%s": mkdir %s/failed: file exists\n'
             % (with_file, with_file)),
        ]
        for name, keys, stderr in cases:
            with self.subTest(name):
                conf = self.write_config(keys)
                expected = stderr % {"conf": conf} if "%(conf)s" in stderr else stderr
                checked = self.run_server("-t", "-c", conf)
                self.assertEqual((checked.returncode, checked.stdout, checked.stderr),
                                 (1, "", expected))
                started = self.run_server("-c", conf)
                self.assertEqual((started.returncode, started.stderr), (1, expected))

    def test_a_file_that_cannot_be_read_fails_the_check(self):
        run = self.run_server("-t", "-c", "missing.conf")
        self.assertEqual((run.returncode, run.stderr), (
            1, 'ERROR: cannot open config file "missing.conf": '
               "open missing.conf: no such file or directory\n"))


class ListenTest(harness.ServerTestCase):

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            run = self.run_server("-c", self.write_config(self.config(bind_port=port)))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr,
                         "cannot listen at 127.0.0.1:%d: listen tcp 127.0.0.1:%d: "
                         "bind: address already in use\n" % (port, port))

    def test_serving_writes_nothing(self):
        server = self.start_server()
        conn = server.http()
        conn.request("GET", "/")
        self.assertEqual(conn.getresponse().status, 404)
        server.stop()
        self.assertEqual(server.stderr(), "")

    def test_without_arguments_reads_server_conf(self):
        keys = self.config()
        self.write_config(keys, name="server.conf")
        self.start_server(keys, args=[])

    def test_ipv6_host(self):
        try:
            port = harness.free_port("::1")
        except OSError:
            self.skipTest("no IPv6 loopback here")
        server = self.start_server(self.config(bind_host="::1", bind_port=port))
        conn = server.http()
        conn.request("GET", "/nothing")
        self.assertEqual(conn.getresponse().status, 404)


if __name__ == "__main__":
    unittest.main()
