"""The Debian package as CPack makes it from the build under test (`make deb`
does the same from the Release build): its files, modes, conffiles and
control fields, what lintian says of it, and the configuration it installs,
read by the built server.
"""

import os
import re
import shutil
import subprocess
import tempfile
import tomllib
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.dirname(os.path.abspath(harness.SERVER)) if harness.SERVER else ""
CPACK = shutil.which("cpack") or "/usr/bin/cpack"
LINTIAN = shutil.which("lintian") or "/usr/bin/lintian"
# The documentation holding the key table (CONTACTD_KEY_TABLE_DOC in the
# top CMakeLists.txt).
KEY_TABLE = os.path.join(ROOT, re.search(
    r"set\(CONTACTD_KEY_TABLE_DOC \$\{PROJECT_SOURCE_DIR\}/(\S+)\)",
    open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1))

# Every file of the package with its mode; directories are left out. All
# belong to root: the service's user exists only once the postinst ran.
FILES = {
    "etc/contactd/server.conf": "-rw-------",
    "lib/systemd/system/contactd.service": "-rw-r--r--",
    "usr/lib/sysusers.d/contactd.conf": "-rw-r--r--",
    "usr/lib/tmpfiles.d/contactd.conf": "-rw-r--r--",
    "usr/sbin/contactd": "-rwxr-xr-x",
    "usr/share/contactd/page/contact.js": "-rw-r--r--",
    "usr/share/contactd/page/index.html": "-rw-r--r--",
    "usr/share/contactd/page/style.css": "-rw-r--r--",
    "usr/share/contactd/page/work.js": "-rw-r--r--",
    "usr/share/doc/contactd/README.md": "-rw-r--r--",
    "usr/share/doc/contactd/changelog.gz": "-rw-r--r--",
    "usr/share/doc/contactd/copyright": "-rw-r--r--",
    "usr/share/doc/contactd/docs/operator.md": "-rw-r--r--",
    "usr/share/doc/contactd/docs/reference.md": "-rw-r--r--",
    "usr/share/doc/contactd/docs/site-builder.md": "-rw-r--r--",
    "usr/share/doc/contactd/nginx-site.conf": "-rw-r--r--",
    "usr/share/doc/contactd/server.conf.example": "-rw-r--r--",
    "usr/share/lintian/overrides/contactd": "-rw-r--r--",
    "usr/share/man/man5/contactd.conf.5.gz": "-rw-r--r--",
    "usr/share/man/man8/contactd.8.gz": "-rw-r--r--",
}


def documented_keys():
    """The keys of the documentation's one key table, in its order."""
    with open(KEY_TABLE) as f:
        return re.findall(r"^\| `([a-z_]+)` \| (?:string|integer|boolean|table)", f.read(),
                          re.M)


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, check=True, timeout=240,
                          **kwargs)


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not harness.SERVER:
            raise unittest.SkipTest("SERVER is not set; run the tests through ctest")
        cls.tmp = tempfile.TemporaryDirectory(prefix="package-test-")
        out = cls.tmp.name
        run(CPACK, "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake"))
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.unpacked = os.path.join(out, "root")
        run("dpkg-deb", "-R", cls.deb, cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_name_follows_debian(self):
        self.assertRegex(os.path.basename(self.deb), r"^contactd_\d+\.\d+\.\d+_amd64\.deb$")

    def test_files_modes_and_owners(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _size, _day, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                files[path.removeprefix("./")] = mode
        self.assertEqual(files, FILES)

    def test_conffiles_and_control(self):
        with open(os.path.join(self.unpacked, "DEBIAN", "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/etc/contactd/server.conf"])
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$",
                                 run("dpkg-deb", "-f", self.deb).stdout, re.M))
        self.assertEqual((fields["Package"], fields["Architecture"]), ("contactd", "amd64"))
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for needed in ("systemd", "libsystemd0", "libssl3", "libc6"):
            self.assertIn(needed, depends)

    def test_maintainer_scripts(self):
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.unpacked, "DEBIAN", script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run("sh", "-n", path)
        with open(os.path.join(self.unpacked, "DEBIAN", "postinst")) as f:
            postinst = f.read()
        # The user the unit runs as, and the directory it writes.
        for step in ("systemd-sysusers /usr/lib/sysusers.d/contactd.conf",
                     "systemd-tmpfiles --create /usr/lib/tmpfiles.d/contactd.conf",
                     "chown root:contactd /etc/contactd/server.conf",
                     "chmod 0640 /etc/contactd/server.conf"):
            self.assertIn(step, postinst)

    def test_purge_keeps_a_spool_that_holds_mail(self):
        postrm = os.path.join(self.unpacked, "DEBIAN", "postrm")
        with open(postrm) as f:
            script = f.read()
        # Run as root, a script that ignored DPKG_ROOT would purge this
        # machine's own /var/lib/contactd: it is not run then.
        self.assertEqual(script.count("/var/lib/contactd"),
                         script.count('"${DPKG_ROOT:-}/var/lib/contactd"'), script)
        cases = [
            # (what, action, files made under /var/lib/contactd, what stays, told)
            ("no mail kept", "purge", ["captcha/a.png", "spool/failed/"], [], False),
            ("a form waiting", "purge", ["captcha/a.png", "spool/1-2-3.mail", "spool/failed/"],
             ["spool", "spool/1-2-3.mail", "spool/failed"], True),
            ("a form given up", "purge", ["spool/failed/1-2-3.mail"],
             ["spool", "spool/failed", "spool/failed/1-2-3.mail"], True),
            ("no spool folder", "purge", ["captcha/"], [], False),
            ("a removal keeps everything", "remove", ["captcha/a.png", "spool/failed/"],
             ["captcha", "captcha/a.png", "spool", "spool/failed"], False),
        ]
        for what, action, made, stays, told in cases:
            with self.subTest(what):
                root = tempfile.mkdtemp(dir=self.tmp.name)
                state = os.path.join(root, "var", "lib", "contactd")
                for path in made:
                    full = os.path.join(state, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    if not path.endswith("/"):
                        open(full, "w").close()
                stubs = os.path.join(root, "stubs")
                os.mkdir(stubs)
                for tool in ("systemctl", "deb-systemd-helper"):
                    with open(os.path.join(stubs, tool), "w") as f:
                        f.write("#!/bin/sh\nexit 0\n")
                    os.chmod(os.path.join(stubs, tool), 0o755)
                done = subprocess.run(["sh", postrm, action], capture_output=True, text=True,
                                      timeout=60, env={"DPKG_ROOT": root,
                                                       "PATH": stubs + ":/usr/bin:/bin"})
                self.assertEqual(done.returncode, 0, done.stderr)
                left = sorted(os.path.relpath(os.path.join(d, n), state)
                              for d, dirs, files in os.walk(state) for n in dirs + files)
                self.assertEqual(left, stays)
                self.assertEqual(os.path.isdir(state), bool(stays) or action != "purge")
                self.assertEqual(done.stderr, (
                    "contactd: kept %s/spool: it holds mail not delivered (or given up in "
                    "failed/); read it, then remove it by hand\n" % state) if told else "")

    def manual(self, section, name):
        """The page as man formats it, after groff found nothing to warn of."""
        path = os.path.join(self.unpacked, "usr", "share", "man", "man" + section,
                            name + "." + section + ".gz")
        source = subprocess.run(["zcat", path], capture_output=True, text=True,
                                check=True).stdout
        checked = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=source,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual((checked.returncode, checked.stderr), (0, ""), name)
        shown = subprocess.run(["man", "-l", path], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="0"),
                               timeout=60, check=True).stdout
        return re.sub(r".\x08", "", shown)

    def test_manual_pages(self):
        conf = self.manual("5", "contactd.conf")
        # Every key of the table, in its order, each with its own entry.
        entries = re.findall(r"^ {7}([a-z_]+) \((?:string|integer|boolean|table)", conf,
                             re.M)
        self.assertEqual(entries, documented_keys())
        daemon = self.manual("8", "contactd")
        for section in ("SYNOPSIS", "OPTIONS", "SIGNALS", "FILES", "EXIT STATUS", "SEE ALSO"):
            self.assertRegex(daemon, r"(?m)^%s$" % section)
        # Every option of the usage text is described.
        usage = subprocess.run([harness.SERVER, "-h"], capture_output=True, text=True,
                               timeout=harness.PATIENCE).stderr
        options = daemon.split("\nOPTIONS\n")[1].split("\nSIGNALS\n")[0]
        for flag in re.findall(r"^  (-[a-z]+)", usage, re.M) + ["-h"]:
            self.assertRegex(options, r"(?m)^ {7}%s\b" % flag)
        # Every signal the program sets an action for is told of.
        with open(os.path.join(ROOT, "back", "cmd", "server", "main.cc")) as f:
            handled = set(re.findall(r"\bsig(?:action|nal)\((SIG[A-Z]+)", f.read()))
        self.assertIn("SIGTERM", handled)
        signals = daemon.split("\nSIGNALS\n")[1].split("\nFILES\n")[0]
        for name in handled:
            self.assertIn(name, signals)
        for version in (conf, daemon):
            self.assertIn("contactd " + self.version(), version)

    def version(self):
        return re.search(r"^contactd_(\d+\.\d+\.\d+)_", os.path.basename(self.deb)).group(1)

    def test_lintian_finds_no_error(self):
        # lintian's temporary files (an ELF cache) go with the test's folder.
        tmp = tempfile.TemporaryDirectory(prefix="lintian-")
        self.addCleanup(tmp.cleanup)
        done = subprocess.run([LINTIAN, "--fail-on", "error", self.deb], capture_output=True,
                              text=True, timeout=240, env=dict(os.environ, TMPDIR=tmp.name))
        print(done.stdout, end="")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^E: ")

    def test_installed_configuration_waits_for_the_password(self):
        conf = os.path.join(self.unpacked, "etc", "contactd", "server.conf")
        done = subprocess.run([harness.SERVER, "-c", conf], capture_output=True, text=True,
                              timeout=harness.PATIENCE)
        # Every other key is valid: the operator has one line to edit.
        self.assertEqual((done.returncode, done.stderr), (
            1, "ERROR: missing value for 'smtp_password' in config file \"%s\"\n" % conf))

    def test_shipped_mail_settings(self):
        # The mail a receiver can answer and a spam filter trusts, as shipped;
        # the program's own defaults (without the keys) stay without both.
        with open(os.path.join(self.unpacked, "etc", "contactd", "server.conf"), "rb") as f:
            shipped = tomllib.load(f)
        self.assertEqual((shipped["mail_reply_to_visitor"], shipped["mail_message_id"]),
                         (True, True))
        self.assertEqual(shipped["captcha_test_digits"], "")

    def test_every_key_is_explained(self):
        keys = documented_keys()
        self.assertIn("captcha_expiration", keys)
        with open(os.path.join(self.unpacked, "etc", "contactd", "server.conf")) as f:
            lines = f.read().splitlines()
        for key in keys:
            at = [i for i, l in enumerate(lines) if l.startswith(key + " = ")]
            self.assertEqual(len(at), 1, key)
            # A comment above the key, or above the group of keys it is in.
            above = at[0] - 1
            while above >= 0 and re.match(r"^[a-z_]+ = ", lines[above]):
                above -= 1
            self.assertTrue(above >= 0 and lines[above].startswith("#"), key)


if __name__ == "__main__":
    unittest.main()
