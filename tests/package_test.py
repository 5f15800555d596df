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
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.dirname(os.path.abspath(harness.SERVER)) if harness.SERVER else ""
CPACK = shutil.which("cpack") or "/usr/bin/cpack"
LINTIAN = shutil.which("lintian") or "/usr/bin/lintian"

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
    "usr/share/doc/contactd/nginx-site.conf": "-rw-r--r--",
    "usr/share/doc/contactd/server.conf.example": "-rw-r--r--",
    "usr/share/lintian/overrides/contactd": "-rw-r--r--",
    "usr/share/man/man8/contactd.8.gz": "-rw-r--r--",
}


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

    def test_every_key_is_explained(self):
        with open(os.path.join(ROOT, "README.md")) as f:
            keys = re.findall(r"^\| `([a-z_]+)` \| (?:string|integer|boolean)", f.read(), re.M)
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
