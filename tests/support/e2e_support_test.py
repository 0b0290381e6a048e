#!/usr/bin/env python3
"""How the end-to-end tests end the programs they start (e2e_support.end): by the signal when the
program obeys it, by SIGKILL after the grace when it does not (as a client hung in its own signal
handler), reaped and with its pipes closed; and a program a test forgot is ended when the test
program exits.

Usage: e2e_support_test.py
"""
import os
import queue
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import end, read_lines, spawn  # noqa: E402


class End(unittest.TestCase):
    def test_ends_reaps_and_closes(self):
        # (what, script, the code it ends with)
        cases = [("obeys SIGTERM", "echo ready; exec sleep 30", -signal.SIGTERM),
                 # An ignored signal stays ignored across exec.
                 ("ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 30", -signal.SIGKILL)]
        for what, script, code in cases:
            with self.subTest(what):
                proc = spawn(["sh", "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                lines = queue.Queue()
                reader = read_lines(proc.stdout, lines)
                self.assertEqual(lines.get(timeout=10), "ready")
                started = time.monotonic()
                self.assertEqual(end(proc, grace=0.5, readers=[reader]), code)
                self.assertLess(time.monotonic() - started, 5, "bounded")
                with self.assertRaises(ChildProcessError):
                    os.waitpid(proc.pid, os.WNOHANG)  # reaped: no longer a child
                self.assertTrue(proc.stdin.closed and proc.stdout.closed)
                self.assertEqual(end(proc), code, "again")

    def test_a_forgotten_child_is_ended_when_the_test_program_exits(self):
        script = ("import subprocess, sys\n"
                  f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
                  "from e2e_support import spawn\n"
                  "print(spawn(['sleep', '30']).pid, flush=True)\n")
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
        pid = int(r.stdout)
        self.assertIn(f"pid {pid}", r.stderr, "named")
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
