"""scripts/test-summary, the closing lines of `make test`, read from what
real ctest runs of a few tests printed: the counts of every stage add up,
and each failed test is named under the total with its stage."""

import os
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUMMARY = os.path.join(TOP, "scripts", "test-summary")


class SummaryTest(unittest.TestCase):

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="summary-test-")
        self.addCleanup(tmp.cleanup)
        self.root = self.dir = tmp.name

    def stage(self, name, tests):
        """Runs ctest over `tests` ({test: shell command}) as stage `name`,
        leaving <dir>/<name>.log and .status as the Makefile does."""
        folder = os.path.join(self.dir, name + "-build")
        os.makedirs(folder)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for test, command in tests.items():
                f.write('add_test(%s "/bin/sh" "-c" "%s")\n' % (test, command))
        run = subprocess.run(["ctest", "--test-dir", folder, "--output-on-failure"],
                             capture_output=True, text=True, timeout=60)
        prefix = os.path.join(self.dir, name)
        with open(prefix + ".log", "w") as f:
            f.write(run.stdout + run.stderr)
        with open(prefix + ".status", "w") as f:
            f.write("%d\n" % run.returncode)
        return "%s=%s" % (name, prefix)

    def summary(self, *stages):
        return subprocess.run([SUMMARY, *stages], capture_output=True, text=True, timeout=60)

    def tail(self, out):
        """The total line and what follows it."""
        lines = out.splitlines()
        return lines[next(i for i, l in enumerate(lines) if l.startswith("summary:")):]

    def test_failed_tests_are_named_under_the_total(self):
        # (case, {stage: {test: command}}, status, lines from the total on)
        cases = [
            ("all pass", {"asan": {"one": "true", "two": "true"}, "tsan": {"three": "true"}},
             0, ["summary: 3 passed, 0 failed"]),
            ("failures in both stages",
             {"asan": {"good": "true", "bad": "exit 1", "crash": "kill -SEGV $$"},
              "tsan": {"race": "exit 66", "calm": "true"}},
             1, ["summary: 2 passed, 3 failed",
                 "  failed: bad (Failed) in asan",
                 "  failed: crash (SEGFAULT) in asan",
                 "  failed: race (Failed) in tsan"]),
        ]
        for index, (case, stages, status, expected) in enumerate(cases):
            with self.subTest(case):
                self.dir = os.path.join(self.root, str(index))
                run = self.summary(*(self.stage(name, tests) for name, tests in stages.items()))
                self.assertEqual(run.returncode, status, run.stdout)
                self.assertEqual(self.tail(run.stdout), expected)

    def test_a_stage_that_ran_no_test_fails_the_summary(self):
        prefix = os.path.join(self.dir, "broken")
        with open(prefix + ".log", "w") as f:
            f.write("ninja: build stopped: subcommand failed.\n")
        with open(prefix + ".status", "w") as f:
            f.write("2\n")
        run = self.summary(self.stage("fine", {"one": "true"}), "broken=" + prefix)
        self.assertEqual(run.returncode, 1)
        self.assertIn("no test ran (the stage failed before its tests, exit status 2)", run.stdout)
        self.assertEqual(self.tail(run.stdout), ["summary: 1 passed, 0 failed"])


if __name__ == "__main__":
    unittest.main()
