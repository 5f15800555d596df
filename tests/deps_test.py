"""Every program that the tests, the benchmarks and the demo run comes from a
package that scripts/install-deps installs, so that a fresh machine runs
them after `make test` or `make run` has installed what they need.

RUN names those programs. Each must be on the search path and belong to a
listed package or to a package a listed one depends on (install-deps adds no
recommended packages), or to Debian's base system (the essential and
required packages every installation has). So that RUN cannot fall behind,
the scripts, Python files and Makefile of the tree are scanned for words
that name a program outside the base system: each must stand in RUN, or in
NOT_RUN when the word is there for another reason. The modules the Python
files import follow the same rule.
"""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALL_DEPS = os.path.join(TOP, "scripts", "install-deps")
# Debian's default search path with the administrator's folders, where nginx
# and a few others live.
SEARCH_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

RUN = {
    "bc", "cc", "chromium", "clang", "clang++", "cmake", "cpack", "ctest", "curl", "gcc",
    "gpg", "gpgconf", "groff", "lintian", "man", "perf",
    "make", "nginx", "npm", "openssl", "pkg-config", "pocketsphinx_continuous", "promtool",
    "ps", "python3", "redis-benchmark", "redis-server", "sox", "systemd-analyze", "wrk",
}

# Words of the scanned files that name a program which they do not run.
NOT_RUN = {
    "as": "English",
    "open": "English, and Python's open()",
    "size": "English",
    "top": "a shell variable, the checkout's folder",
    "pic": "an awk variable",
    "file": "English",
    "free": "English",
    "aiosmtpd": "a Python module, looked for by import",
    "red": "a colour of a plot",
    "w": "a Python file mode",
    "time": "English and bash's keyword",
    "systemd": "a package the Debian package depends on",
    "systemctl": "a stub the package test puts in place for the maintainer scripts",
}

# The folders and files whose programs count: test and benchmark code, the
# scripts and the demo. The fuzz corpus and the demo page hold data;
# install-deps names packages, and runs only apt and sudo, which an ordinary
# user needs for the first install anyway.
SCANNED = ["tests", "bench", "scripts", "demo", "fuzz", "Makefile"]
SKIPPED = {"corpus", "page", "results", "__pycache__", "install-deps"}
WORD = re.compile(r"[a-z0-9][\w.+-]*|/[\w./+-]+")
BASH_WORDS = set(subprocess.run(["bash", "-c", "compgen -b; compgen -k"], capture_output=True,
                                text=True, check=True).stdout.split())


def listed(option):
    """The words install-deps prints for `option` (--packages or --commands)."""
    out = subprocess.run([INSTALL_DEPS, option], capture_output=True, text=True, check=True)
    return set(out.stdout.split())


def installed_packages():
    """{package: (essential or required, [names it depends on])} of every
    installed package, with each name a package provides mapped to it too."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Status}\t${Package}\t${Essential}\t${Priority}\t"
         "${Provides}\t${Depends}, ${Pre-Depends}\n"],
        capture_output=True, text=True, check=True).stdout
    packages = {}
    for line in out.splitlines():
        status, name, essential, priority, provides, depends = line.split("\t")
        if status != "installed":
            continue
        names = [re.split(r"[\s:(]", d.strip())[0] for d in re.split(r"[,|]", depends)]
        entry = (essential == "yes" or priority == "required", [n for n in names if n])
        packages[name] = entry
        for virtual in re.split(r",", provides):
            virtual = re.split(r"[\s(]", virtual.strip())[0]
            if virtual:
                packages.setdefault(virtual, (False, [])) [1].append(name)
    return packages


def closure(roots, packages):
    """`roots` and every installed package they depend on, directly or not."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in packages:
            continue
        seen.add(name)
        todo.extend(packages[name][1])
    return seen


def file_owners():
    """{path: package} of every file that an installed package put there,
    from dpkg's own lists. With /usr merged, a package may list a program
    under /bin or /sbin: both spellings are kept."""
    owners = {}
    info = "/var/lib/dpkg/info"
    for name in os.listdir(info):
        if not name.endswith(".list"):
            continue
        package = name[:-len(".list")].split(":")[0]
        with open(os.path.join(info, name), encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.rstrip("\n")
                owners[path] = package
                if re.match(r"^/s?bin/", path):
                    owners["/usr" + path] = package
    return owners


def scanned_files():
    """(path, "python" or "shell") of every scanned file."""
    for entry in SCANNED:
        path = os.path.join(TOP, entry)
        if os.path.isfile(path):
            yield path, "shell"
            continue
        for root, dirs, names in os.walk(path):
            dirs[:] = [d for d in dirs if d not in SKIPPED]
            for name in set(names) - SKIPPED:
                full = os.path.join(root, name)
                with open(full, "rb") as f:
                    first = f.readline()
                if name.endswith(".py") or (first.startswith(b"#!") and b"python" in first):
                    yield full, "python"
                elif "." not in name and first.startswith(b"#!"):
                    yield full, "shell"


def words(path, kind):
    """The words of `path` that may name a program: in Python, text constants
    of one word or one absolute path; in a shell script or Makefile, every
    word outside comments but the shell's own."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if kind == "python":
        for node in ast.walk(ast.parse(text)):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) \
                    and WORD.fullmatch(node.value):
                yield node.value
        return
    for line in text.splitlines():
        line = re.sub(r"(^|\s)#.*", "", line)
        yield from (w for w in WORD.findall(line) if w not in BASH_WORDS)


def imported_modules(path):
    """The top-level names of the modules `path` imports."""
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            yield from (alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            yield node.module.split(".")[0]


class DepsTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.packages = installed_packages()
        cls.provided = closure(listed("--packages"), cls.packages)
        cls.commands = listed("--commands")
        cls.owners = file_owners()

    def owner(self, path):
        """The package of `path`, or None; an alternative (/usr/bin/cc) is
        known by its target."""
        return self.owners.get(path) or self.owners.get(os.path.realpath(path))

    def base(self, package):
        return self.packages.get(package, (False, []))[0]

    def test_every_program_run_comes_from_an_installed_package(self):
        for program in sorted(RUN):
            with self.subTest(program):
                path = shutil.which(program, path=SEARCH_PATH)
                self.assertIsNotNone(path, "%s is not installed: add the package that provides "
                                     "it to scripts/install-deps" % program)
                if program in self.commands:
                    continue  # install-deps installs it only when it is missing
                package = self.owner(path)
                self.assertTrue(package in self.provided or self.base(package),
                                "%s (%s) comes from %s, which scripts/install-deps does not "
                                "install: add it to the list" % (program, path, package))

    def test_every_program_the_tree_names_is_in_run(self):
        unknown = {}
        for path, kind in scanned_files():
            for word in set(words(path, kind)):
                if word.startswith("/") and not word.startswith(("/usr/", "/bin/", "/sbin/")):
                    continue
                program = shutil.which(word, path=SEARCH_PATH) if "/" not in word.lstrip("/") \
                    or word.startswith("/") else None
                name = os.path.basename(word)
                if program is None or name in RUN or name in NOT_RUN:
                    continue
                package = self.owner(program)
                if package is not None and self.base(package):
                    continue
                unknown.setdefault(name, set()).add(os.path.relpath(path, TOP))
        self.assertEqual(unknown, {}, "programs named by these files (from packages outside "
                         "the base system) that RUN does not list: add each to RUN if it runs, "
                         "to NOT_RUN with the reason if it does not")


    def test_every_module_imported_comes_from_an_installed_package(self):
        python = [path for path, kind in scanned_files() if kind == "python"]
        own = {os.path.splitext(os.path.basename(path))[0] for path in python}
        unresolved = {}
        for path in python:
            for module in set(imported_modules(path)) - own:
                spec = importlib.util.find_spec(module)
                origin = spec.origin if spec else None
                if origin in ("built-in", "frozen"):
                    continue  # inside the interpreter, which RUN holds
                package = self.owner(origin) if origin else None
                if package and (package in self.provided or self.base(package)):
                    continue
                unresolved.setdefault(module, set()).add(os.path.relpath(path, TOP))
        self.assertEqual(unresolved, {}, "modules imported by these files that no package "
                         "scripts/install-deps installs provides: add the Debian package "
                         "(python3-<name>) to its list")


if __name__ == "__main__":
    unittest.main()
