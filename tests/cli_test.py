"""The command line, configuration failures and listening failures, as an
operator sees them: exit statuses and standard error, byte for byte."""

import socket
import unittest

import harness


def usage():
    return ('Usage of %s:\n  -c string\n    \tConfig file (default "server.conf")\n'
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
