#!/usr/bin/env python3
"""scripts/leftovers.py on processes of known origin: it names those that the tests started after
its record and that still run, by the test command's mark or by their build folder, and no other;
and it ends none of them.

Usage: leftovers_test.py
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "leftovers.py")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from e2e_support import end, spawn  # noqa: E402


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trivex-leftovers-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.build = os.path.join(self.tmp, "build")
        os.mkdir(self.build)
        self.elsewhere = os.path.join(self.tmp, "elsewhere")
        os.mkdir(self.elsewhere)
        # A copy of sleep whose program lies in the build folder.
        self.built_sleep = os.path.join(self.build, "sleep")
        shutil.copy2(shutil.which("sleep"), self.built_sleep)
        self.mark = f"leftovers-test-{os.getpid()}-{time.monotonic_ns()}"
        self.baseline = os.path.join(self.tmp, "baseline")

    def sleeper(self, marked, cwd, program="sleep"):
        env = {k: v for k, v in os.environ.items() if k != "TRIVEX_TEST_RUN"}
        if marked:
            env["TRIVEX_TEST_RUN"] = self.mark
        p = spawn([program, "120"], env=env, cwd=cwd)
        self.addCleanup(end, p)
        return p

    def leftovers(self, command):
        return subprocess.run([sys.executable, SCRIPT, command, self.baseline, self.build], capture_output=True,
                              text=True, timeout=30, env={**os.environ, "TRIVEX_TEST_RUN": self.mark})

    def test_names_what_the_tests_left_running_and_nothing_else(self):
        # (what, started before the record, marked, working folder, program) -> named
        cases = [("marked, running before the record", True, True, self.elsewhere, "sleep", False),
                 ("in the build folder, running before the record", True, False, self.build, "sleep", False),
                 ("marked", False, True, self.elsewhere, "sleep", True),
                 ("working in the build folder", False, False, self.build, "sleep", True),
                 ("its program in the build folder", False, False, self.elsewhere, self.built_sleep, True),
                 ("another's, elsewhere", False, False, self.elsewhere, "sleep", False)]
        started = {}
        for before in (True, False):
            for what, early, marked, cwd, program, _ in cases:
                if early == before:
                    started[what] = self.sleeper(marked, cwd, program)
            if before:
                r = self.leftovers("start")
                self.assertEqual(r.returncode, 0, r.stderr)
        r = self.leftovers("check")
        self.assertEqual(r.returncode, 1, r.stderr)
        named = {int(pid) for pid in re.findall(r"pid (\d+) ", r.stderr)}
        for what, *_, expected in cases:
            self.assertEqual(started[what].pid in named, expected, f"{what}: {r.stderr}")
        self.assertIn("sleep 120", r.stderr, "the command line is shown")
        for what, p in started.items():
            self.assertIsNone(p.poll(), f"{what}: ended by the check")
        # Once they are ended, nothing is left.
        for what, *_, expected in cases:
            if expected:
                end(started[what])
        r = self.leftovers("check")
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_the_checker_and_its_ancestors_are_not_named(self):
        # The test command itself carries the mark: a check from inside a marked shell names nothing.
        r = self.leftovers("start")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = subprocess.run(["sh", "-c", 'cd "$1" && "$2" "$3" check "$4" "$1"', "sh", self.build, sys.executable,
                            SCRIPT, self.baseline], capture_output=True, text=True, timeout=30,
                           env={**os.environ, "TRIVEX_TEST_RUN": self.mark})
        self.assertEqual((r.returncode, r.stderr), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
