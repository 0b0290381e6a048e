#!/usr/bin/env python3
"""trivexd's HTTP side end to end: the daemon as a process against qxsim on loopback UDP, read with
urllib and raw sockets. A live module (writes on) and an absent one (writes off) on one line;
/metrics in the Prometheus text format (version 0.0.4), the JSON API, the console's actions read
back over Modbus TCP, its event stream and files, and requests the server refuses.

Usage: http_e2e_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import gateway_e2e_test as e2e
from gateway_e2e_test import IR_COUNTERS, Gateway, Sim, gateway_ini, lan, module, u32

# The console's files, served from the source folder.
WEB_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "trivexd", "web")
STREAMS = 3


class Http(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.addClassCleanup(cls.sim.stop)
        ini = gateway_ini({"lan": lan(cls.sim.udp_port, timeout=300)},
                          {"a": module("lan", 1, 1, counters_period=200, writes="yes"),
                           "absent": module("lan", 9, 2)})
        cls.gw = Gateway(ini + f"[http]\nport = 0\nweb-root = {os.path.abspath(WEB_ROOT)}\n"
                         f"event-streams = {STREAMS}\n")
        cls.addClassCleanup(cls.gw.stop)
        cls.port = int(cls.gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        with urllib.request.urlopen(f"http://127.0.0.1:{cls.port}/api/session", timeout=5) as r:
            cls.session = json.loads(r.read())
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
            reply = self.read_until(s, b"\r\n")
        return int(reply.split(b" ", 2)[1])

    def post(self, path, body=b"", token=True, headers=None):
        """Status and decoded answer of a POST; the answer as JSON when it is JSON."""
        h = {"Content-Type": "application/json", **(headers or {})}
        if token:
            h["X-CSRF-Token"] = self.session["csrf"] if token is True else token
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=body, headers=h, method="POST")
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                status, kind, text = r.status, r.headers.get("Content-Type"), r.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            status, kind, text = e.code, e.headers.get("Content-Type"), e.read().decode("utf-8")
        return status, json.loads(text) if kind and kind.startswith("application/json") else text

    def stream(self, path="/api/events", rcvbuf=None):
        """A raw connection that asked for the event stream; its receive buffer small when asked."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        s.connect(("127.0.0.1", self.port))
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return s

    def read_until(self, s, marker, limit=1 << 20):
        data = b""
        while marker not in data and len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        return data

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
            self.assertEqual(self.raw(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 404, path)

    def modbus_answers(self):
        c = self.gw.client(timeout=5)
        try:
            r = c.read_input_registers(0, 2, slave=1)
            self.assertFalse(r.isError(), r)
        finally:
            c.close()

    def test_encoded_traversal_and_doubled_slashes_reach_nothing(self):
        # CivetWeb decodes %XX before the path is judged, so %2e and %2f come as dots and slashes.
        for path in (b"/%2e%2e/metrics", b"/%2E%2E%2Fmetrics", b"/..%2fmetrics", b"/api/%2e%2e%2fmetrics",
                     b"/api/modules/.%2e/lines", b"//metrics", b"/api//modules", b"/api/modules/a/.",
                     b"/%2e/metrics"):
            self.assertEqual(self.raw(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 404, path)
        self.modbus_answers()

    def test_a_ten_megabyte_body_is_refused_unread_and_the_connection_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 10485760\r\n\r\n" + b"x" * 65536)
            reply = self.read_until(s, b"\r\n\r\n")
            self.assertTrue(reply.startswith(b"HTTP/1.1 413 "), reply[:100])
            self.assertIn(b"Connection: close", reply)
            # Closed without the rest: sending all of it fails, or the server's side ends first.
            sent = 65536
            with self.assertRaises(OSError):
                while sent < 10485760:
                    sent += s.send(b"x" * 65536)
                    if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError("closed")
        self.modbus_answers()

    def test_bodies_and_other_methods_are_refused(self):
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"), 400)
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10485760\r\n\r\n"), 413)
        self.assertEqual(self.raw(b"POST /api/modules HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"), 405)
        self.assertEqual(self.raw(b"PUT /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"), 405)
        # Without a login there is nothing to log into, and an action needs the process's token.
        self.assertEqual(self.raw(b"POST /logout HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"), 403)
        session = json.loads(self.get("/api/session")[2])
        self.assertEqual((session["user"], session["role"]), ("", "operator"))
        self.assertGreaterEqual(len(session["csrf"]), 32)
        self.assertEqual(self.raw(b"PUT /api/modules/a/status/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"), 405)

    def test_session_gives_a_token_and_the_operator_role(self):
        self.assertEqual(self.session["role"], "operator")
        self.assertEqual(self.session["user"], "")
        self.assertRegex(self.session["csrf"], r"^[0-9a-f]{32,}$")
        # One token for the process, not one per request.
        self.assertEqual(json.loads(self.get("/api/session")[2])["csrf"], self.session["csrf"])

    def test_a_preset_from_the_console_is_read_back_over_modbus(self):
        status, answer = self.post("/api/modules/a/counter/5/preset", b'{"value": 305419896, "id": "p1"}')
        self.assertEqual((status, answer["result"], answer["id"]), (200, "done", "p1"), answer)
        self.assertEqual(answer["command"], "counter/5/preset")
        c = self.gw.client()
        try:
            # Counters count only while they run; stopped, the preset value stays as written.
            self.assertEqual(self.post("/api/modules/a/counter/5/stop")[0], 200)
            self.assertEqual(self.post("/api/modules/a/counter/5/preset", b'{"value": 305419896}')[0], 200)
            def read_back():
                regs = c.read_input_registers(IR_COUNTERS + 2 * 5, 2, slave=1).registers
                return u32(regs) == 305419896
            self.assertTrue(self.until(read_back), "the preset reaches the Modbus client")
        finally:
            c.close()
        one = json.loads(self.get("/api/modules/a")[2])
        self.assertEqual(one["presets"][5], 305419896)
        self.assertEqual(one["runMask"] >> 5 & 1, 0)
        self.assertEqual(self.post("/api/modules/a/counter/5/start")[0], 200)
        self.assertTrue(self.until(lambda: json.loads(self.get("/api/modules/a")[2])["runMask"] >> 5 & 1))
        self.assertEqual(self.post("/api/modules/a/negation", b"5")[0], 200)
        self.assertTrue(self.until(lambda: json.loads(self.get("/api/modules/a")[2])["negation"] == 5))
        self.assertEqual(self.post("/api/modules/a/negation", b'{"value": 0}')[0], 200)
        self.assertEqual(self.post("/api/modules/a/status/clear", b"{}")[0], 200)

    def test_actions_refused_before_any_line_sees_them(self):
        big = b'{"value": 1, "pad": "' + b"x" * 5000 + b'"}'
        cases = [
            # (path, body, token, status, result or text in the answer)
            ("/api/modules/absent/status/clear", b"", True, 403, "konfigurace nepovoluje"),
            ("/api/modules/absent/counter/1/preset", b"nic", True, 403, "konfigurace nepovoluje"),
            ("/api/modules/a/counter/1/preset", b"{}", False, 403, "CSRF"),
            ("/api/modules/a/counter/1/preset", b"{}", "0" * 32, 403, "CSRF"),
            ("/api/modules/a/counter/32/preset", b'{"value": 1}', True, 400, "0 až 31"),
            ("/api/modules/a/counter/1/preset", b"{", True, 400, "JSON"),
            ("/api/modules/a/counter/1/preset", b"{}", True, 400, "chybí hodnota"),
            ("/api/modules/a/status/clear", b"7", True, 400, "nebere žádnou hodnotu"),
            ("/api/modules/a/restart", b"", True, 400, "neznámý příkaz"),
            ("/api/modules/nic/status/clear", b"", True, 404, "v bráně není"),
            ("/api/modules/a/counter/1/preset", big, True, 413, "příliš velké"),
        ]
        for path, body, token, status, text in cases:
            got, answer = self.post(path, body, token)
            self.assertEqual(got, status, (path, body[:40], answer))
            self.assertIn(text, answer["message"] if isinstance(answer, dict) else answer, path)
            if status == 403 and isinstance(answer, dict):
                self.assertEqual(answer["result"], "refused")
        # A body without a declared length (chunked) is not taken.
        self.assertEqual(self.raw(b"POST /api/modules/a/status/clear HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: " +
                                  self.session["csrf"].encode() +
                                  b"\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), 411)

    def test_event_stream_sends_the_figures_and_is_bounded(self):
        s = self.stream("/api/events?module=a")
        try:
            data = self.read_until(s, b"\n\n", 1 << 16)
            head = data.split(b"\r\n\r\n", 1)[0].decode()
            self.assertTrue(head.startswith("HTTP/1.1 200"), head)
            self.assertIn("Content-Type: text/event-stream", head)
            # WHATWG HTML, server-sent events: "event:" names the event, "data:" carries it, a blank
            # line ends it.
            events = self.read_until(s, b"\n\n", 1 << 20) if b"event: health" not in data else data
            while events.count(b"\n\n") < 3:
                events += s.recv(65536)
            # How long the browser waits before it connects again after a break.
            self.assertIn(b"\r\n\r\nretry: 2000\n\n", data)
            m = re.search(rb"event: health\ndata: (.*)\n\n", events)
            doc = json.loads(m.group(1))
            self.assertEqual([l["name"] for l in doc["lines"]], ["lan"])
            self.assertEqual({x["name"]: x["online"] for x in doc["modules"]}, {"a": True, "absent": False})
            self.assertEqual(len(doc["module"]["counters"]), 32)
            # The rest up to the limit, then 503 with Retry-After; ordinary requests still served.
            more = [self.stream() for _ in range(STREAMS - 1)]
            try:
                for x in more:
                    self.assertIn(b"200 OK", self.read_until(x, b"\r\n"))
                def refused():
                    with self.assertRaises(urllib.error.HTTPError) as e:
                        self.get("/api/events")
                    return e.exception
                e = refused()
                self.assertEqual(e.code, 503)
                self.assertEqual(e.headers.get("Retry-After"), "5")
                self.assertEqual(self.get("/api/lines")[0], 200)
            finally:
                for x in more:
                    x.close()
        finally:
            s.close()
        # Closed streams give their places back.
        def open_again():
            x = self.stream()
            try:
                return b"200 OK" in self.read_until(x, b"\r\n")
            finally:
                x.close()
        self.assertTrue(self.until(open_again), "a stream opens once the others closed")

    def test_streams_that_are_never_read_are_dropped_and_hold_no_one_up(self):
        # Every place taken by a client that reads its headers and then nothing more; the ones an
        # earlier case left may still be closing.
        stalled = []
        try:
            deadline = time.monotonic() + 30
            while len(stalled) < STREAMS and time.monotonic() < deadline:
                s = self.stream("/api/events?module=a", rcvbuf=2048)
                if b"200 OK" in s.recv(16):
                    stalled.append(s)
                else:
                    s.close()
                    time.sleep(0.2)
            self.assertEqual(len(stalled), STREAMS)
            c = self.gw.client()
            try:
                for _ in range(10):
                    self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
                    self.assertEqual(self.get("/api/modules/a")[0], 200)
                    time.sleep(0.2)
            finally:
                c.close()
            # Each is dropped once the send buffers are full and a send waits past the deadline;
            # then its place opens again.
            def one_opens():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/events", timeout=5) as r:
                        return r.status == 200 and r.readline() is not None
                except urllib.error.HTTPError as e:
                    self.assertEqual(e.code, 503)
                    return False
            self.assertTrue(self.until(one_opens, timeout=90), "a stream that nobody reads is dropped")
        finally:
            for s in stalled:
                s.close()

    def test_two_hundred_clients_at_once_leave_modbus_and_the_api_served(self):
        results = []
        lock = threading.Lock()
        def client(i):
            path = (b"/", b"/api/modules", b"/api/events", b"/console.js")[i % 4]
            got = None
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
                    s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                    reply = self.read_until(s, b"event: health" if path == b"/api/events" else b"\0\0")
                    got = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.") else reply[:40]
            except OSError as e:
                got = repr(e)
            with lock:
                results.append((path, got))
        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(200)]
        for t in threads:
            t.start()
        c = self.gw.client()
        try:
            while any(t.is_alive() for t in threads):
                self.assertFalse(c.read_input_registers(0, 2, slave=1).isError(), "Modbus TCP during the storm")
                time.sleep(0.1)
        finally:
            c.close()
        for t in threads:
            t.join(90)
        self.assertEqual(len(results), 200)
        streams = [got for path, got in results if path == b"/api/events"]
        others = [(path, got) for path, got in results if path != b"/api/events"]
        # Every page and API request answered; streams beyond the limit refused, not left waiting.
        self.assertEqual([x for x in others if x[1] != 200], [])
        self.assertEqual(set(streams) - {200, 503}, set(), streams)
        self.assertGreaterEqual(streams.count(200), 1)
        self.assertEqual(self.get("/api/lines")[0], 200)

    def test_console_files_are_served_and_nothing_else(self):
        status, kind, body = self.get("/")
        self.assertEqual((status, kind), (200, "text/html; charset=utf-8"))
        self.assertIn('<html lang="cs">', body)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/module.html", timeout=5) as r:
            self.assertEqual(r.headers.get("X-Frame-Options"), "DENY")
            self.assertIn("default-src 'self'", r.headers.get("Content-Security-Policy"))
        self.assertEqual(self.get("/console.js")[1], "text/javascript; charset=utf-8")
        self.assertEqual(self.get("/console.css")[1], "text/css; charset=utf-8")
        for path in ("/nic.html", "/.git/config", "/index.html/", "/api/nic", "/web/index.html"):
            with self.assertRaises(urllib.error.HTTPError) as e:
                self.get(path)
            self.assertEqual(e.exception.code, 404, path)
        for path in (b"/..%2fHttpServer.cpp", b"/%2e%2e/CMakeLists.txt", b"/./index.html", b"//etc/passwd"):
            self.assertEqual(self.raw(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), 404, path)


    def test_clients_that_send_slowly_hold_no_one_up_and_are_dropped(self):
        stalled = []
        try:
            # As many from each of two peers as one peer may keep waiting for its request.
            for i in range(8):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30,
                                             source_address=(f"127.0.0.{5 + i % 2}", 0))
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

    def test_without_a_login_only_this_machines_names_are_answered(self):
        # DNS rebinding: a page of another site whose name was made to resolve to 127.0.0.1 sends
        # its own name in Host, and an Origin to match; without a login it would act as the operator.
        port = str(self.port).encode()
        token = self.session["csrf"].encode()
        for host in (b"evil.example:" + port, b"evil.example", b"127.0.0.1.evil.example:" + port,
                     b"localhost.evil.example", b"127.0.0.2:" + port, b"127.0.0.1:" + port + b"@evil.example",
                     b"127.0.0.1:" + port + b"0000", b""):
            self.assertEqual(self.raw(b"GET /api/session HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"), 421, host)
            self.assertEqual(self.raw(b"POST /api/modules/a/status/clear HTTP/1.1\r\nHost: " + host +
                                      b"\r\nOrigin: http://" + host + b"\r\nX-CSRF-Token: " + token +
                                      b"\r\nContent-Length: 0\r\n\r\n"), 421, host)
        # No browser leaves Host out; HTTP/1.0 may, HTTP/1.1 may not (RFC 9112, 3.2).
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.0\r\n\r\n"), 200)
        self.assertEqual(self.raw(b"GET /metrics HTTP/1.1\r\n\r\n"), 400)
        # RFC 9110, 7.2: a host name ignores case; the port may be left out.
        for host in (b"127.0.0.1:" + port, b"localhost:" + port, b"LocalHost", b"[::1]:" + port, b"127.0.0.1"):
            self.assertEqual(self.raw(b"GET /api/session HTTP/1.1\r\nHost: " + host + b"\r\n\r\n"), 200, host)

    def test_idle_connections_of_one_peer_leave_the_workers_to_another(self):
        # More connections than workers (16 and one per stream), from one peer, sending nothing.
        idle = idle_connections(self.port, 16 + STREAMS + 12)
        try:
            # Another peer is served well within the request time-out (5 s) that would free a worker.
            started = time.monotonic()
            for path in ("/metrics", "/api/session"):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=4, source_address=("127.0.0.2", 0))
                try:
                    conn.request("GET", path)
                    r = conn.getresponse()
                    self.assertEqual(r.status, 200, path)
                    r.read()
                finally:
                    conn.close()
            self.assertLess(time.monotonic() - started, 4)
            # Those of the first peer beyond the few it may keep waiting are closed at once.
            self.assertTrue(self.until(lambda: still_open(idle) <= 6, timeout=3), still_open(idle))
        finally:
            for s in idle:
                s.close()


def idle_connections(port, count):
    """count connections to the console from 127.0.0.1 that send nothing."""
    idle = []
    try:
        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.1", 0)))
    except BaseException:
        for s in idle:
            s.close()
        raise
    return idle


def still_open(sockets):
    """How many of the sockets the server has not closed."""
    n = 0
    for s in sockets:
        s.setblocking(False)
        try:
            s.recv(1, socket.MSG_PEEK)
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def costly_sha512(password, rounds):
    """SHA-512-crypt with a cost of its own, as mkpasswd -m sha-512 -R makes it."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512, rounds=rounds))


class ModuleNameWithSlash(unittest.TestCase):
    """A module's name may hold '/' (without [mqtt]): the console reaches it by its encoded name."""

    def test_an_action_reaches_a_module_whose_name_holds_a_slash(self):
        sim = Sim()
        self.addCleanup(sim.stop)
        ini = gateway_ini({"lan": lan(sim.udp_port, timeout=300)}, {"hala/a": module("lan", 1, 1, writes="yes")})
        gw = Gateway(ini + "[http]\nport = 0\n")
        self.addCleanup(gw.stop)
        port = int(gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        gw.wait_log(r"modul „hala/a“ online")
        base = f"http://127.0.0.1:{port}"
        with urllib.request.urlopen(base + "/api/session", timeout=5) as r:
            token = json.loads(r.read())["csrf"]
        with urllib.request.urlopen(base + "/api/modules/hala%2Fa", timeout=5) as r:
            self.assertEqual(json.loads(r.read())["name"], "hala/a")
        def post(path):
            req = urllib.request.Request(base + path, data=b"", method="POST",
                                         headers={"X-CSRF-Token": token, "Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return r.status, r.read().decode()
            except urllib.error.HTTPError as e:
                return e.code, e.read().decode()
        # The path is split before its segments are decoded (RFC 3986, 2.4).
        for encoded in ("hala%2Fa", "hala%2fa"):
            status, text = post(f"/api/modules/{encoded}/counter/3/stop")
            self.assertEqual(status, 200, text)
            self.assertEqual(json.loads(text)["result"], "done")
        status, text = post("/api/modules/hala/a/counter/3/stop")
        self.assertEqual(status, 404, "unencoded, the name ends at the slash")
        self.assertIn("„hala“", text)
        self.assertEqual(gw.stop(), 0)


class ActionOutlastsItsWait(unittest.TestCase):
    """An action whose write is not answered within the console's wait (50 ms here) is still in
    its line's queue: the answer says so, and the write is carried out after it. The module is held
    silent (qxsim stopped) while the action waits, well within the line's reply time-out."""

    def test_a_write_not_answered_in_time_is_reported_queued_and_still_carried_out(self):
        sim = Sim()
        self.addCleanup(sim.stop)
        ini = gateway_ini({"lan": lan(sim.udp_port, timeout=300)},
                          {"a": module("lan", 1, 1, writes="yes", **{"write-timeout": 60000})})
        gw = Gateway(ini + "[http]\nport = 0\n", env={"TRIVEXD_HTTP_ACTION_WAIT_MS": "50"})
        self.addCleanup(gw.stop)
        port = int(gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        gw.wait_online("a")
        base = f"http://127.0.0.1:{port}"
        with urllib.request.urlopen(base + "/api/session", timeout=5) as r:
            token = json.loads(r.read())["csrf"]
        def post(command, body):
            req = urllib.request.Request(f"{base}/api/modules/a/{command}", data=body, method="POST",
                                         headers={"X-CSRF-Token": token, "Content-Type": "application/json"})
            sim.proc.send_signal(signal.SIGSTOP)
            try:
                with urllib.request.urlopen(req, timeout=30) as r:
                    return r.status, json.loads(r.read())
            finally:
                sim.proc.send_signal(signal.SIGCONT)
        def module_a():
            with urllib.request.urlopen(base + "/api/modules/a", timeout=5) as r:
                return json.loads(r.read())
        # RFC 9110, 15.3.3: 202, accepted and not yet completed; never "expired", which says nothing
        # was sent.
        status, answer = post("counter/6/stop", b'{"id": "s6"}')
        self.assertEqual((status, answer["result"], answer["id"]), (202, "queued", "s6"), answer)
        self.assertIn("ve frontě", answer["message"])
        self.assertTrue(self.until(lambda: module_a()["runMask"] >> 6 & 1 == 0), "the stop is carried out")
        status, answer = post("counter/6/preset", b'{"value": 4242}')
        self.assertEqual((status, answer["result"]), (202, "queued"), answer)
        c = gw.client()
        try:
            def read_back():
                return u32(c.read_input_registers(IR_COUNTERS + 2 * 6, 2, slave=1).registers) == 4242
            self.assertTrue(self.until(read_back), "the preset answered as queued reaches the module")
        finally:
            c.close()
        self.assertEqual(gw.stop(), 0)

    def until(self, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not what():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.1)
        return True


def users_file(folder, entries):
    """A users file of (name, role, password) entries, hashed by openssl passwd -6 from standard
    input unless an entry brings its hash as a fourth item, readable by its owner only."""
    path = os.path.join(folder, "users")
    lines = []
    for name, role, password, *given in entries:
        digest = given[0] if given else subprocess.run(
            ["openssl", "passwd", "-6", "-stdin"], input=password, capture_output=True, text=True, check=True,
            timeout=30).stdout.strip()
        lines.append(f"{name}:{role}:{digest}\n")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.writelines(lines)
    return path


class Login(unittest.TestCase):
    """[http] with a users file, on loopback: every route but /login needs a session."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.addClassCleanup(cls.sim.stop)
        cls.folder = tempfile.mkdtemp(prefix="trivexd-users-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        # ota's hash costs 80 times the default, so that parallel checks of it overlap.
        users = users_file(cls.folder, [("adam", "operator", "Tajne heslo 1"), ("eva", "viewer", "jine-heslo"),
                                        ("ota", "operator", "", costly_sha512("ota-heslo", 400000))])
        cls.metrics_key = subprocess.run(["openssl", "rand", "-hex", "32"], capture_output=True, text=True,
                                         check=True, timeout=30).stdout.strip()
        key = os.path.join(cls.folder, "metrics.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(cls.metrics_key + "\n")
        ini = gateway_ini({"lan": lan(cls.sim.udp_port, timeout=300)}, {"a": module("lan", 1, 1)})
        cls.gw = Gateway(ini + f"[http]\nport = 0\nusers-file = {users}\nmetrics-key-file = {key}\n")
        cls.addClassCleanup(cls.gw.stop)
        cls.port = int(cls.gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+), s přihlášením").group(1))
        cls.gw.wait_online("a")

    def request(self, method, path, body=None, headers=None, source="127.0.0.1"):
        """(status, headers, body) of one request from the source address given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=(source, 0))
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            return r.status, r.headers, r.read().decode("utf-8")
        finally:
            conn.close()

    def login(self, user, password, source="127.0.0.1"):
        return self.request("POST", "/login", json.dumps({"user": user, "password": password}),
                            {"Content-Type": "application/json"}, source)

    def cookie_of(self, headers):
        return headers["Set-Cookie"].split(";")[0]

    def test_without_a_session_the_api_answers_401_and_a_page_goes_to_login(self):
        for path in ("/api/modules", "/api/session", "/metrics", "/api/modules/a"):
            status, headers, _ = self.request("GET", path)
            self.assertEqual(status, 401, path)
            self.assertIn("WWW-Authenticate", headers)
        status, headers, _ = self.request("GET", "/")
        self.assertEqual((status, headers["Location"]), (303, "/login"))
        status, headers, page = self.request("GET", "/login")
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertIn('lang="cs"', page)
        self.assertIn("Přihlásit", page)
        self.assertIn('type="password"', page)
        self.assertIn("frame-ancestors 'none'", headers["Content-Security-Policy"])
        self.assertEqual(self.request("POST", "/logout", "", {"X-CSRF-Token": "x"})[0], 401)

    def test_the_scrapers_key_opens_the_metrics_and_nothing_else(self):
        bearer = {"Authorization": f"Bearer {self.metrics_key}"}
        status, headers, text = self.request("GET", "/metrics", headers=bearer)
        self.assertEqual((status, headers["Content-Type"]), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertIn('trivexd_module_online{line="lan",module="a"}', text)
        self.assertEqual(self.request("GET", "/api/modules", headers=bearer)[0], 401)
        wrong = {"Authorization": f"Bearer {self.metrics_key[:-1]}0" if self.metrics_key[-1] != "0" else
                 f"Bearer {self.metrics_key[:-1]}1"}
        self.assertEqual(self.request("GET", "/metrics", headers=wrong)[0], 401)

    def test_a_login_gives_a_session_whose_token_an_action_needs(self):
        status, headers, body = self.login("adam", "Tajne heslo 1")
        self.assertEqual(status, 200, body)
        cookie = headers["Set-Cookie"]
        attributes = [a.strip() for a in cookie.split(";")[1:]]
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, attributes)
        self.assertNotIn("Secure", attributes, "plain HTTP on loopback")
        name_value = self.cookie_of(headers)
        self.assertGreaterEqual(len(name_value.split("=", 1)[1]), 32, "128 bits at least")
        given = json.loads(body)
        status, _, body = self.request("GET", "/api/session", headers={"Cookie": name_value})
        self.assertEqual(status, 200)
        session = json.loads(body)
        self.assertEqual(session, {"user": "adam", "role": "operator", "csrf": given["csrf"]})
        self.assertGreaterEqual(len(session["csrf"]), 32)
        status, _, body = self.request("GET", "/api/modules", headers={"Cookie": name_value})
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)[0]["name"], "a")
        # A forged request carries the cookie but not the token.
        self.assertEqual(self.request("POST", "/logout", "", {"Cookie": name_value})[0], 403)
        self.assertEqual(self.request("POST", "/api/modules/a/status/clear", "{}", {"Cookie": name_value})[0], 403)
        # With it, an operator passes the gate and reaches the action, which the module's writes = no
        # refuses in its own answer.
        status, _, body = self.request("POST", "/api/modules/a/status/clear", "{}",
                                       {"Cookie": name_value, "X-CSRF-Token": session["csrf"]})
        self.assertEqual((status, json.loads(body)["result"]), (403, "refused"), body)
        self.assertEqual(self.request("POST", "/logout", "", {"Cookie": name_value, "X-CSRF-Token": "0" * 64})[0], 403)
        status, headers, _ = self.request("POST", "/logout", "", {"Cookie": name_value, "X-CSRF-Token": session["csrf"]})
        self.assertEqual(status, 200)
        self.assertIn("Max-Age=0", headers["Set-Cookie"])
        self.assertEqual(self.request("GET", "/api/session", headers={"Cookie": name_value})[0], 401)

    def test_a_post_from_another_site_is_refused(self):
        body = json.dumps({"user": "adam", "password": "Tajne heslo 1"})
        for origin in ("http://jinde.example", "null", f"https://127.0.0.1:{self.port}"):
            status, headers, _ = self.request("POST", "/login", body,
                                              {"Content-Type": "application/json", "Origin": origin})
            self.assertEqual(status, 403, origin)
            self.assertNotIn("Set-Cookie", headers)
        status, _, _ = self.request("POST", "/login", body, {"Content-Type": "application/json",
                                                             "Origin": f"http://127.0.0.1:{self.port}"})
        self.assertEqual(status, 200, "the console's own page")

    def test_a_form_login_goes_to_the_console_and_a_wrong_one_says_so(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        status, headers, _ = self.request("POST", "/login", "user=eva&password=jine-heslo", form)
        self.assertEqual((status, headers["Location"]), (303, "/"))
        cookie = self.cookie_of(headers)
        session = json.loads(self.request("GET", "/api/session", headers={"Cookie": cookie})[2])
        self.assertEqual(session["role"], "viewer")
        # An action's path: the gate refuses the viewer before any route is looked for.
        status, _, text = self.request("POST", "/api/modules/a/status/clear", "{}",
                                       {"Cookie": cookie, "X-CSRF-Token": session["csrf"]})
        self.assertEqual(status, 403)
        self.assertIn("viewer", text)
        status, _, page = self.request("POST", "/login", "user=eva&password=spatne", form, source="127.0.0.3")
        self.assertEqual(status, 401)
        self.assertIn("chybné heslo", page)
        self.assertNotIn("spatne", page)

    def test_a_slow_body_is_dropped_at_the_request_time_out_and_holds_no_one_up(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 200\r\n\r\n{\"user\"")
            self.assertEqual(self.request("GET", "/login")[0], 200)
            c = self.gw.client(timeout=5)
            try:
                self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
            finally:
                c.close()
            started = time.monotonic()
            reply = b""
            s.settimeout(25)
            while True:
                try:
                    chunk = s.recv(4096)
                except ConnectionResetError:
                    break
                if not chunk:
                    break
                reply += chunk
            # Dropped after the request time-out (5 s), well within this, with 408 (RFC 9110, 15.5.9).
            self.assertLess(time.monotonic() - started, 25)
            self.assertTrue(reply.startswith(b"HTTP/1.1 408 "), reply[:100])

    def test_parallel_wrong_passwords_count_before_they_are_checked(self):
        statuses = []
        lock = threading.Lock()
        def attempt():
            status = self.login("ota", "spatne", source="127.0.0.4")[0]
            with lock:
                statuses.append(status)
        threads = [threading.Thread(target=attempt, daemon=True) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        # As many checked as may fail (5 within 60 s), however many arrive at once.
        self.assertEqual(sorted(statuses), [401] * 5 + [429] * 7)
        self.assertEqual(self.login("ota", "ota-heslo", source="127.0.0.5")[0], 200)

    def test_idle_connections_of_one_peer_leave_the_login_to_another(self):
        # More connections than workers (16 and 8 for the streams), from one peer, sending nothing.
        idle = idle_connections(self.port, 16 + 8 + 12)
        try:
            # Another peer logs in well within the request time-out (5 s) that would free a worker.
            started = time.monotonic()
            status, headers, _ = self.login("adam", "Tajne heslo 1", source="127.0.0.8")
            self.assertEqual(status, 200)
            cookie = self.cookie_of(headers)
            self.assertEqual(self.request("GET", "/metrics", headers={"Cookie": cookie}, source="127.0.0.8")[0], 200)
            self.assertLess(time.monotonic() - started, 4)
        finally:
            for s in idle:
                s.close()

    def test_a_login_flood_is_limited_per_peer_while_others_log_in_and_modbus_answers(self):
        statuses = [self.login("adam", f"zkouska{i}", source="127.0.0.2")[0] for i in range(8)]
        self.assertEqual(statuses[:5], [401] * 5)
        self.assertEqual(statuses[5:], [429] * 3)
        status, headers, _ = self.login("adam", "Tajne heslo 1", source="127.0.0.2")
        self.assertEqual(status, 429, "even the right password, while limited")
        self.assertTrue(1 <= int(headers["Retry-After"]) <= 60, headers["Retry-After"])
        self.assertEqual(self.login("adam", "Tajne heslo 1", source="127.0.0.1")[0], 200)
        c = self.gw.client(timeout=5)
        try:
            self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
        finally:
            c.close()
        self.gw.wait_log(r"přihlašování z adresy 127\.0\.0\.2 omezeno")
        self.assertFalse([l for l in self.gw.log if "zkouska" in l or "Tajne" in l], "no password logged")


def certificate(folder):
    """A self-signed certificate for localhost and its key (owner-only), made by openssl req."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    os.chmod(key, 0o600)
    return cert, key


class MissingWebRoot(unittest.TestCase):
    def test_a_missing_console_folder_is_logged_and_the_api_served_on(self):
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "nic")
            gw = Gateway(gateway_ini({"lan": lan(9)}, {"a": module("lan", 1, 1)}) +
                         f"[http]\nport = 0\nweb-root = {missing}\n")
            try:
                port = int(gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
                gw.wait_log(r"HTTP: složka konzole .*/nic neexistuje")
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/lines", timeout=5) as r:
                    self.assertEqual(r.status, 200)
                with self.assertRaises(urllib.error.HTTPError) as e:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5)
                self.assertEqual(e.exception.code, 404)
            finally:
                self.assertEqual(gw.stop(), 0)


class CheckConfig(unittest.TestCase):
    def check(self, folder, http):
        path = os.path.join(folder, "trivexd.ini")
        with open(path, "w") as f:
            f.write(gateway_ini({"lan": lan(5000)}, {"a": module("lan", 1, 1)}) + "[http]\n" + http)
        return subprocess.run([os.path.join(e2e.BIN, "trivexd"), "--config", path, "--check-config"],
                              capture_output=True, text=True, timeout=30)

    def test_listening_beyond_loopback_needs_a_login_and_https(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.check(d, "listen = 0.0.0.0\n")
            self.assertEqual(r.returncode, 2)
            self.assertIn("klíč „listen“", r.stderr)
            self.assertIn("přihlášení", r.stderr)
            users = users_file(d, [("adam", "operator", "heslo")])
            r = self.check(d, f"listen = 0.0.0.0\nusers-file = {users}\n")
            self.assertEqual(r.returncode, 2)
            self.assertIn("HTTPS", r.stderr)
            cert, key = certificate(d)
            r = self.check(d, f"listen = 0.0.0.0\nusers-file = {users}\ncert-file = {cert}\nkey-file = {key}\n")
            self.assertEqual(r.returncode, 0, r.stderr)
            os.chmod(key, 0o640)
            r = self.check(d, f"listen = 0.0.0.0\nusers-file = {users}\ncert-file = {cert}\nkey-file = {key}\n")
            self.assertEqual(r.returncode, 2)
            self.assertIn("klíč „key-file“", r.stderr)
            self.assertIn("chmod 600", r.stderr)

    def test_a_faulty_users_file_is_named_by_key_and_line(self):
        with tempfile.TemporaryDirectory() as d:
            users = users_file(d, [("adam", "operator", "heslo"), ("eva", "spravce", "heslo")])
            with open(users, "a") as f:
                f.write("bob:viewer:moje-heslo\n")
            r = self.check(d, f"users-file = {users}\n")
            self.assertEqual(r.returncode, 2)
            self.assertRegex(r.stderr, r":\d+: klíč „users-file“: .*řádek 2: neznámá role „spravce“")
            self.assertRegex(r.stderr, r"řádek 3: hash uživatele „bob“ není řetězec crypt")
            self.assertNotIn("moje-heslo", r.stderr)


class BeyondLoopback(unittest.TestCase):
    """trivexd on 0.0.0.0, inside a network namespace of its own, so that even a listen that should
    not happen reaches nothing but that namespace's loopback."""

    def run_isolated(self, ini_text, command=None):
        if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
            self.skipTest("a network namespace needs root, unshare and ip")
        probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest(f"network namespaces are not available here: {probe.stderr.decode().strip()}")
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "trivexd.ini")
            with open(path, "w") as f:
                f.write(ini_text)
            if command:
                # The client takes the configuration as its second argument.
                argv = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                        command[0], command[1], command[2], path, *command[3:]]
            else:
                argv = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" --config "$1"',
                        os.path.join(e2e.BIN, "trivexd"), path]
            return subprocess.run(argv, capture_output=True, text=True, timeout=90)

    def test_the_gateway_does_not_start_on_every_address_without_a_login(self):
        ini = gateway_ini({"lan": lan(5000)}, {"a": module("lan", 1, 1)}) + "[http]\nlisten = 0.0.0.0\nport = 0\n"
        r = self.run_isolated(ini)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("klíč „listen“", r.stderr)
        self.assertIn("přihlášení", r.stderr)
        self.assertNotIn("naslouchá", r.stderr)


    def test_on_every_address_the_console_needs_a_login_over_https(self):
        folder = tempfile.mkdtemp(prefix="trivexd-ns-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = certificate(folder)
        users = users_file(folder, [("adam", "operator", "heslo")])
        ini = gateway_ini({"lan": lan(5000)}, {"a": module("lan", 1, 1)}) + (
            f"[http]\nlisten = 0.0.0.0\nport = 0\nusers-file = {users}\ncert-file = {cert}\nkey-file = {key}\n")
        # Inside the namespace: the gateway, and a client over that namespace's loopback.
        client = os.path.join(folder, "client.py")
        with open(client, "w") as f:
            f.write(NAMESPACE_CLIENT)
        r = self.run_isolated(ini, [sys.executable, client, os.path.join(e2e.BIN, "trivexd"), cert])
        if r.returncode == 77:
            self.skipTest("CivetWeb of this system cannot use its OpenSSL (see the Https case)")
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertRegex(seen["log"], r"naslouchá na 0\.0\.0\.0:\d+, HTTPS, s přihlášením")
        self.assertEqual(seen["without"], 401)
        self.assertEqual(seen["login"], 200)
        self.assertEqual(seen["with"], 200)


# Run inside the namespace: starts trivexd with the configuration given, and prints what it answers
# without and with a session, as JSON.
NAMESPACE_CLIENT = r"""
import http.client, json, re, ssl, subprocess, sys
trivexd, ini, cert = sys.argv[1], sys.argv[2], sys.argv[3]
gw = subprocess.Popen([trivexd, "--config", ini], stderr=subprocess.PIPE, text=True)
try:
    for line in gw.stderr:
        m = re.search(r"HTTP \(metriky a API\) naslouchá na .*:(\d+)", line)
        if m:
            break
        if "HTTPS nelze zapnout" in line:
            sys.exit(77)
    else:
        sys.exit("trivexd ended before listening")
    port, context = int(m.group(1)), ssl.create_default_context(cafile=cert)
    def request(method, path, body=None, headers={}):
        c = http.client.HTTPSConnection("localhost", port, timeout=30, context=context)
        c.request(method, path, body, headers)
        r = c.getresponse()
        r.read()
        c.close()
        return r
    seen = {"log": line.strip(), "without": request("GET", "/api/modules").status}
    r = request("POST", "/login", json.dumps({"user": "adam", "password": "heslo"}),
                {"Content-Type": "application/json"})
    seen["login"] = r.status
    seen["with"] = request("GET", "/api/modules", headers={"Cookie": r.headers["Set-Cookie"].split(";")[0]}).status
    print(json.dumps(seen))
finally:
    gw.terminate()
    try:
        gw.wait(10)
    except subprocess.TimeoutExpired:
        gw.kill()
        gw.wait()
    gw.stderr.close()
"""


class Https(unittest.TestCase):
    def test_the_console_answers_over_https_to_a_client_that_verifies_it(self):
        sim = Sim()
        self.addCleanup(sim.stop)
        folder = tempfile.mkdtemp(prefix="trivexd-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        cert, key = certificate(folder)
        users = users_file(folder, [("adam", "operator", "heslo")])
        ini = gateway_ini({"lan": lan(sim.udp_port)}, {"a": module("lan", 1, 1)})
        gw = Gateway(ini + f"[http]\nport = 0\nusers-file = {users}\ncert-file = {cert}\nkey-file = {key}\n")
        self.addCleanup(gw.stop)
        m = gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+), HTTPS|HTTPS nelze zapnout")
        if m.group(1) is None:
            # The library's TLS cannot work with this OpenSSL (Debian 12's CivetWeb 1.15 looks for a
            # function OpenSSL 3 no longer exports): the gateway must refuse to start, not serve
            # connections it would fail on.
            self.assertNotEqual(gw.proc.wait(30), 0)
            self.skipTest("CivetWeb of this system cannot use its OpenSSL; the gateway refused to start, as it must")
        context = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection("localhost", int(m.group(1)), timeout=30, context=context,
                                           source_address=("127.0.0.1", 0))
        conn.request("POST", "/login", json.dumps({"user": "adam", "password": "heslo"}),
                     {"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        self.assertEqual(r.status, 200)
        self.assertIn("Secure", [a.strip() for a in r.headers["Set-Cookie"].split(";")])
        cookie = r.headers["Set-Cookie"].split(";")[0]
        conn.close()
        conn = http.client.HTTPSConnection("localhost", int(m.group(1)), timeout=30, context=context)
        conn.request("GET", "/api/modules", headers={"Cookie": cookie})
        r = conn.getresponse()
        self.assertEqual((r.status, json.loads(r.read())[0]["name"]), (200, "a"))
        conn.close()
        # A client that does not trust the certificate refuses it.
        stranger = ssl.create_default_context()
        with self.assertRaises(ssl.SSLCertVerificationError):
            with socket.create_connection(("127.0.0.1", int(m.group(1))), timeout=30) as s:
                stranger.wrap_socket(s, server_hostname="localhost")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
