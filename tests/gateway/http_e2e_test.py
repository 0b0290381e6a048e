#!/usr/bin/env python3
"""trivexd's HTTP side end to end: the daemon as a process against qxsim on loopback UDP, read with
urllib and raw sockets. A live module and an absent one on one line; /metrics in the Prometheus text
format (version 0.0.4), the JSON API, and requests the server refuses.

Usage: http_e2e_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import gateway_e2e_test as e2e
from gateway_e2e_test import Gateway, Sim, gateway_ini, lan, module


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.addClassCleanup(cls.sim.stop)
        ini = gateway_ini({"lan": lan(cls.sim.udp_port, timeout=300)},
                          {"a": module("lan", 1, 1, counters_period=200),
                           "absent": module("lan", 9, 2)})
        cls.gw = Gateway(ini + "[http]\nport = 0\n")
        cls.addClassCleanup(cls.gw.stop)
        cls.port = int(cls.gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        seen = set()
        while len(seen) < 2:
            seen.add(cls.gw.wait_log(r"modul „(\w+)“ (online|offline)").group(1))

    @classmethod
    def tearDownClass(cls):
        # A clean stop with the server's workers and connections behind it (and, in a sanitizer
        # build, no report at exit).
        rc = cls.gw.stop()
        if rc != 0:
            raise AssertionError(f"trivexd ended with {rc}; log: {cls.gw.log[-10:]}")

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode("utf-8")

    def raw(self, request):
        """The status of a request sent as it is, byte for byte."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(request)
            reply = b""
            while b"\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        return int(reply.split(b" ", 2)[1])

    def until(self, what, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            value = what()
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def test_metrics_show_the_live_module_online_and_the_absent_one_offline(self):
        status, kind, text = self.get("/metrics")
        self.assertEqual(status, 200)
        # The text exposition format 0.0.4 names its version in the content type.
        self.assertEqual(kind, "text/plain; version=0.0.4; charset=utf-8")
        def after_a_cycle():
            t = self.get("/metrics")[2]
            return t if 'trivexd_line_cycle_seconds{line="lan"}' in t else None
        # A cycle with a probe of the absent module in it is not taken; it is probed every 5 s.
        text = self.until(after_a_cycle)
        self.assertIsNotNone(text, "a counter cycle completes")
        self.assertIn('trivexd_module_online{line="lan",module="a"} 1\n', text)
        self.assertIn('trivexd_module_online{line="lan",module="absent"} 0\n', text)
        self.assertRegex(text, r'trivexd_module_last_error\{line="lan",module="absent"\} [1-9]\d*\n')
        self.assertRegex(text, r'trivexd_module_info\{line="lan",module="a",identification="QX-7\d+C[^"]*"\} 1\n')
        exchanges = int(re.search(r'trivexd_line_exchanges_total\{line="lan"\} (\d+)', text).group(1))
        self.assertGreater(exchanges, 33)
        self.assertIn("# TYPE trivexd_line_exchanges_total counter\n", text)

    def test_api_gives_each_module_with_its_state_and_values(self):
        status, kind, body = self.get("/api/modules")
        self.assertEqual((status, kind), (200, "application/json; charset=utf-8"))
        modules = {m["name"]: m for m in json.loads(body)}
        self.assertTrue(modules["a"]["online"])
        self.assertRegex(modules["a"]["identification"], r"^QX-7\d+C")
        self.assertFalse(modules["absent"]["online"])
        self.assertNotEqual(modules["absent"]["lastError"], 0)
        self.assertTrue(modules["absent"]["lastErrorText"])
        self.assertIsNone(modules["absent"]["dataAgeMs"])
        self.assertIsNotNone(modules["absent"]["since"])
        one = json.loads(self.get("/api/modules/a")[2])
        self.assertEqual(len(one["counters"]), 32)
        self.assertEqual(one["settings"]["address"], 1)
        lines = json.loads(self.get("/api/lines")[2])
        self.assertEqual([l["name"] for l in lines], ["lan"])
        self.assertGreater(lines[0]["exchanges"], 0)

    def test_unknown_and_traversing_paths_are_not_found(self):
        for path in ("/nic", "/api/modules/nic", "/metrics/"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                self.get(path)
            self.assertEqual(e.exception.code, 404, path)
        # Sent raw: a client library might remove the dot segments itself.
        for path in (b"/api/../metrics", b"/api/modules/../../metrics", b"/%2e%2e/metrics",
                     b"/api/modules/a/%2e%2e/a"):
            self.assertEqual(self.raw(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n"), 404, path)

    def test_bodies_and_other_methods_are_refused(self):
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"), 400)
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n"), 413)
        self.assertEqual(self.raw(b"POST /api/modules HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"), 405)


    def test_clients_that_send_slowly_hold_no_one_up_and_are_dropped(self):
        stalled = []
        try:
            for _ in range(8):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                s.sendall(b"GET /metr")
                stalled.append(s)
            self.assertEqual(self.get("/api/lines")[0], 200)
            for s in stalled:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="still waited for, not yet dropped"):
                    s.recv(100)
            # Dropped at the request time-out (5 s), well before CivetWeb's own default of 30 s.
            started = time.monotonic()
            for s in stalled:
                s.setblocking(True)
                s.settimeout(max(1, 20 - (time.monotonic() - started)))
                reply = s.recv(100)
                self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.0 400"), reply)
        finally:
            for s in stalled:
                s.close()


class CheckConfig(unittest.TestCase):
    def test_listening_beyond_loopback_is_refused_until_there_is_a_login(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "trivexd.ini")
            with open(path, "w") as f:
                f.write(gateway_ini({"lan": lan(5000)}, {"a": module("lan", 1, 1)}) +
                        "[http]\nlisten = 0.0.0.0\n")
            r = subprocess.run([os.path.join(e2e.BIN, "trivexd"), "--config", path, "--check-config"],
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 2)
            self.assertIn("klíč „listen“", r.stderr)
            self.assertIn("přihlášení", r.stderr)


if __name__ == "__main__":
    e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
