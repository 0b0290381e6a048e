#!/usr/bin/python3
"""A seeded fault soak of trivexd, with its invariants checked while it runs.

trivexd polls two simulated modules: "a" over loopback UDP through a relay that can garble the
line, "b" on a pseudo-terminal at 9600 Bd with wire time. A Mosquitto broker of its own, Modbus TCP
readers and writers, console clients (JSON API, event stream, /metrics) and an MQTT client run
beside it. Every few seconds a fault drawn from --seed strikes: the broker killed, restarted or
paused, a module gone and back, line noise, SIGHUP with an unchanged, a changed or a broken file,
client floods, slow and non-reading clients. Checked all along:

- every write is answered exactly once (Modbus: one reply per transaction; MQTT: one result per id);
- nothing is served or published as online with data older than its bound (inputs period, four
  reply time-outs and a margin);
- trivexd's CPU stays below --cpu-limit % of a core in quiet windows and during broker outages;
- its RSS, descriptors and threads come back to their baseline after every fault;
- it keeps running, stops with status 0 and writes no sanitizer report.

Everything runs on 127.0.0.1; every process started here is ended by its PID, also on Ctrl+C.
Exit status 1 on any violation, 2 when the soak itself could not be set up.

Usage: soak.py [--duration S] [--seed N] [--trivexd PATH] [--cpu-limit PCT] [--keep]
"""
import argparse
import http.client
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBS = ("libKSER410.so", "libKNX1410.so", "libKMSER410.so")
PREFIX = "soak"
# Per module: inputs period and the line's reply time-out (ms). A module stays online through three
# failed polls in a row, so its data may age by the period plus four time-outs before it is marked
# offline; the margin covers a loaded machine.
MODULES = {"a": dict(unit=1, line="lan", period=100, timeout=300),
           "b": dict(unit=2, line="tty", period=200, timeout=500)}
AGE_MARGIN_MS = 1500
RES_TOLERANCE = dict(fds=6, threads=4, rss_kib=16 * 1024)
SANITIZER = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer")
T0 = time.monotonic()


def age_bound(name):
    m = MODULES[name]
    return m["period"] + 4 * m["timeout"] + AGE_MARGIN_MS


class Report:
    def __init__(self):
        self.lock = threading.Lock()
        self.violations = []
        self.faults = {}
        self.cpu = {"quiet": [], "outage": []}
        self.drift = {k: 0 for k in RES_TOLERANCE}
        self.baseline = {}
        self.writes = {"modbus": 0, "mqtt": 0}

    def violation(self, text):
        """Printed at once the first three times of its kind (its text without the numbers)."""
        stamp = time.strftime("%H:%M:%S", time.gmtime())
        line = f"{stamp} UTC +{time.monotonic() - T0:7.1f}s  {text}"
        kind = re.sub(r"\d+", "N", text)
        with self.lock:
            self.violations.append((kind, line))
            seen = sum(k == kind for k, _ in self.violations)
        if seen <= 3:
            print("VIOLATION " + line, flush=True)


R = Report()


def note(text):
    print(f"+{time.monotonic() - T0:7.1f}s  {text}", flush=True)


class Procs:
    """Every child by its PID; ended newest first: terminate, bounded wait, kill, reap."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=5):
        if p.poll() is None:
            try:
                p.send_signal(signal.SIGCONT)  # a paused broker cannot take SIGTERM
                p.send_signal(sig)
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for f in (p.stdin, p.stdout, p.stderr):
            if f:
                f.close()
        if p in self.procs:
            self.procs.remove(p)
        return p.returncode

    def stop_all(self):
        for p in reversed(list(self.procs)):
            self.stop(p)


PROCS = Procs()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


class Sim:
    """qxsim: "udp" (behind the relay) or "pty" (9600 Bd, wire time, at a fixed link)."""

    def __init__(self, bin_dir, kind, link=None):
        self.bin_dir, self.kind, self.link = bin_dir, kind, link
        self.proc, self.port = None, 0
        self.start()

    def start(self):
        cmd = [os.path.join(self.bin_dir, "qxsim")]
        cmd += ["--udp-port", "0", "--no-pty"] if self.kind == "udp" else ["--no-udp", "--wire-time", "--pty-link",
                                                                           self.link]
        self.proc = PROCS.start(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            m = re.match(r"udp 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
            if line.strip() == "ready":
                return
        raise RuntimeError("qxsim ended before it was ready")

    def stop(self):
        PROCS.stop(self.proc)


class Relay(threading.Thread):
    """UDP between trivexd and qxsim; while noisy, replies are garbled, dropped or preceded by
    garbage, and requests now and then dropped."""

    def __init__(self, seed):
        super().__init__(daemon=True)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        self.port = self.front.getsockname()[1]
        self.target = None
        self.noisy = False
        self.rng = random.Random(seed)
        self.done = False
        self.start()

    def run(self):
        client = None
        while not self.done:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.2)
            for s in ready:
                try:
                    data, addr = s.recvfrom(2048)
                except OSError:
                    continue
                if s is self.front:
                    client = addr
                    if self.target and not (self.noisy and self.rng.random() < 0.15):
                        self.back.sendto(data, ("127.0.0.1", self.target))
                elif client:
                    for d in self.garble(data) if self.noisy else [data]:
                        self.front.sendto(d, client)

    def garble(self, data):
        r = self.rng.random()
        if r < 0.2:
            return []
        if r < 0.45:
            i = self.rng.randrange(len(data))
            return [data[:i] + bytes([data[i] ^ (1 << self.rng.randrange(8))]) + data[i + 1:]]
        if r < 0.6:
            return [self.rng.randbytes(self.rng.randint(1, 30)), data]
        if r < 0.7:
            return [data[:self.rng.randrange(len(data))]]
        return [data]

    def close(self):
        self.done = True
        self.join(2)
        self.front.close()
        self.back.close()


class Broker:
    def __init__(self, tmp):
        self.port = free_port()
        self.conf = os.path.join(tmp, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Started as root, the broker would otherwise take another user's rights.
            f.write(f"user {__import__('pwd').getpwuid(os.getuid()).pw_name}\npersistence false\n"
                    f"listener {self.port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 10000\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = PROCS.start(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        if not wait_until(accepts, 10):
            raise RuntimeError("the broker did not start")

    def stop(self, sig=signal.SIGTERM):
        PROCS.stop(self.proc, sig)


def gateway_ini(modbus_port, broker_port, relay_port, status_period=500, order=None):
    sections = {
        "[server]": f"listen = 127.0.0.1\nport = {modbus_port}\nmax-clients = 40\n",
        "[http]": f"listen = 127.0.0.1\nport = 0\nweb-root = {ROOT}/tools/trivexd/web\n",
        "[mqtt]": f"host = 127.0.0.1\nport = {broker_port}\ngateway-id = soak\nprefix = {PREFIX}\n"
                  "keepalive = 5\nheartbeat = 5\nreconnect-max = 2\n",
        "[line lan]": f"kind = lan\nip = 127.0.0.1\nport = {relay_port}\ntimeout = {MODULES['a']['timeout']}\n",
        "[line tty]": f"kind = com\ncom = 1\nspeed = 9600\ntimeout = {MODULES['b']['timeout']}\n",
    }
    for name, m in MODULES.items():
        sections[f"[module {name}]"] = (f"line = {m['line']}\naddress = 1\nunit = {m['unit']}\nwrites = yes\n"
                                         f"inputs-period = {m['period']}\nstatus-period = {status_period}\n"
                                         "offline-retry = 1000\n")
    names = order or list(sections)
    return "".join(f"{n}\n{sections[n]}\n" for n in names)


class Gateway:
    """trivexd copied with the driver libraries into the soak's folder, so that its COM mapping
    applies to its libraries only; its log kept with the time each line came."""

    def __init__(self, trivexd, tmp, ini, tty_link):
        self.dir = os.path.join(tmp, "gw")
        os.mkdir(self.dir)
        shutil.copy(trivexd, self.dir)
        for lib in LIBS:
            shutil.copy(os.path.join(os.path.dirname(trivexd), lib), self.dir)
        with open(os.path.join(self.dir, "kdrvports.conf"), "w") as f:
            f.write(f"COM1 = {tty_link}\n")
        self.ini = os.path.join(self.dir, "trivexd.ini")
        self.write_ini(ini)
        self.log = []
        self.cv = threading.Condition()
        self.proc = PROCS.start([os.path.join(self.dir, "trivexd"), "--config", self.ini], stdin=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, errors="replace")
        self.logfile = open(os.path.join(tmp, "trivexd.log"), "w")
        threading.Thread(target=self._read, daemon=True).start()
        self.port = int(self.wait_log(r"Modbus TCP server naslouchá na 127\.0\.0\.1:(\d+)", 0).group(1))
        self.http = int(self.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)", 0).group(1))

    def write_ini(self, text):
        with open(self.ini + ".new", "w") as f:
            f.write(text)
        os.replace(self.ini + ".new", self.ini)

    def _read(self):
        for line in self.proc.stderr:
            self.logfile.write(f"+{time.monotonic() - T0:.2f} {line}")
            self.logfile.flush()
            with self.cv:
                self.log.append(line.rstrip("\n"))
                self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.log)

    def wait_log(self, pattern, start, timeout=15):
        """The first log line from index start on that matches, or None."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                for line in self.log[start:]:
                    m = re.search(pattern, line)
                    if m:
                        return m
                start = len(self.log)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cv.wait(min(left, 0.5))

    def resources(self):
        pid = self.proc.pid
        with open(f"/proc/{pid}/status") as f:
            rss = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
        return dict(fds=len(os.listdir(f"/proc/{pid}/fd")), threads=len(os.listdir(f"/proc/{pid}/task")), rss_kib=rss)

    def cpu_ticks(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of proc(5))


# --- Modbus TCP (MODBUS Messaging on TCP/IP Implementation Guide V1.0b: MBAP header) ---

def mbap(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed by trivexd")
        data += chunk
    return data


def recv_reply(sock):
    tid, _, length, unit = struct.unpack(">HHHB", recv_exact(sock, 7))
    return tid, unit, recv_exact(sock, length - 1)


class Monitor:
    """The clients that run all along; paused (quiet) while CPU is measured."""

    def __init__(self, gw, broker_port, seed):
        self.gw, self.broker_port = gw, broker_port
        self.rng = random.Random(seed)
        self.stop = threading.Event()
        self.quiet = threading.Event()
        self.load = threading.Event()  # a client-load fault runs: console answers may be late
        self.server_restart = threading.Event()  # [server] changed: Modbus connections are closed
        self.disturbed = []  # [from, to] of broker faults and reloads: commands then may go unanswered
        self.pending = {}  # MQTT command id -> (module, sent at)
        self.excused = set()
        self.lock = threading.Lock()
        self.avail = {}
        self.threads = [threading.Thread(target=t, daemon=True) for t in
                        (self.modbus_reader, self.modbus_writer, self.console, self.events, self.mqtt_commands)]
        self.mqtt_setup()
        for t in self.threads:
            t.start()

    def loop(self, period, body):
        while not self.stop.is_set():
            if not self.quiet.is_set():
                body()
            self.stop.wait(period)

    def check_age(self, where, name, online, age_ms):
        if online and age_ms is not None and age_ms > age_bound(name):
            R.violation(f"{where}: module {name} online with data {age_ms} ms old (bound {age_bound(name)} ms)")

    def modbus_reader(self):
        sock, tid = None, 0

        def read():
            nonlocal sock, tid
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.gw.port), timeout=10)
                for name, m in MODULES.items():
                    tid = (tid + 1) & 0xFFFF
                    sock.sendall(mbap(tid, m["unit"], struct.pack(">BHH", 4, 68, 3)))
                    rtid, _, pdu = recv_reply(sock)
                    if rtid != tid:
                        R.violation(f"Modbus read: reply to transaction {rtid}, expected {tid}")
                    elif pdu[0] == 4:
                        online, hi, lo = struct.unpack(">HHH", pdu[2:8])
                        self.check_age("Modbus registers 68-70", name, online, hi << 16 | lo)
            except OSError as e:
                if not self.server_restart.is_set():
                    R.violation(f"Modbus reader: {e}")
                if sock:
                    sock.close()
                sock = None
        self.loop(0.2, read)
        if sock:
            sock.close()

    def modbus_writer(self):
        """Presets of CNT7 in turn on both modules; each write's reply awaited, any other counted."""
        sock, tid = None, 0x4000
        answered = False  # this connection has had a reply: it was admitted

        def write():
            nonlocal sock, tid, answered
            name = self.rng.choice(list(MODULES))
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.gw.port), timeout=20)
                    answered = False
                tid = (tid + 1) & 0xFFFF
                value = self.rng.randrange(1 << 32)
                sock.sendall(mbap(tid, MODULES[name]["unit"],
                                  struct.pack(">BHHBHH", 16, 2 + 2 * 7, 2, 4, value >> 16, value & 0xFFFF)))
                R.writes["modbus"] += 1
                rtid, _, pdu = recv_reply(sock)
                answered = True
                if rtid != tid:
                    R.violation(f"Modbus write: reply to transaction {rtid}, expected {tid}")
                elif pdu[0] not in (16, 0x90):
                    R.violation(f"Modbus write: reply of function {pdu[0]}")
                # A second reply to the same write would be waiting by now.
                if select.select([sock], [], [], 0.05)[0]:
                    extra = sock.recv(260)
                    if not extra:
                        raise ConnectionError("closed by trivexd after the reply")
                    R.violation(f"Modbus write {tid}: more than one reply ({extra!r})")
            except OSError as e:
                # At max-clients a new connection is closed at once when every place is held by a
                # working client (docs/gateway.md, Clients): its request was never read.
                refused = self.load.is_set() and not answered
                if not self.server_restart.is_set() and not refused:
                    R.violation(f"Modbus write {tid} to {name}: no reply ({e})")
                if sock:
                    sock.close()
                sock = None
        self.loop(0.7, write)
        if sock:
            sock.close()

    def http_get(self, path, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.gw.http, timeout=timeout)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def console(self):
        def scrape():
            try:
                status, body = self.http_get("/api/modules")
                for m in json.loads(body) if status == 200 else []:
                    self.check_age("GET /api/modules", m["name"], m["online"], m["dataAgeMs"])
                status, body = self.http_get("/metrics")
                online = dict(re.findall(r'trivexd_module_online\{[^}]*module="(\w+)"[^}]*\} (\d)', body))
                for name, age in re.findall(r'trivexd_module_data_age_seconds\{[^}]*module="(\w+)"[^}]*\} ([0-9.e+-]+)',
                                            body):
                    self.check_age("/metrics", name, online.get(name) == "1", round(float(age) * 1000))
                if status != 200:
                    R.violation(f"console: /metrics answered {status}")
            except (OSError, ValueError, http.client.HTTPException) as e:
                if not self.load.is_set():
                    R.violation(f"console: {e!r}")
        self.loop(1.0, scrape)

    def events(self):
        """One console open all along: the event stream, read line by line."""
        while not self.stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", self.gw.http), timeout=10)
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                f = s.makefile("rb")
                for raw in f:
                    if self.stop.is_set():
                        break
                    if raw.startswith(b"data:"):
                        for m in json.loads(raw[5:]).get("modules", []):
                            self.check_age("event stream", m["name"], m["online"], m["dataAgeMs"])
                f.close()
                s.close()
            except (OSError, ValueError) as e:
                if not self.load.is_set() and not self.stop.is_set():
                    R.violation(f"event stream: {e!r}")
                self.stop.wait(1)

    # --- MQTT: paho as an independent client ---
    def mqtt_setup(self):
        self.mq = mqtt.Client(client_id=f"soak-{os.getpid()}", protocol=mqtt.MQTTv5)
        self.mq.reconnect_delay_set(0.2, 1)
        self.connected = threading.Event()

        def on_connect(c, _u, _f, rc, _p=None):
            if rc == 0:
                c.subscribe(f"{PREFIX}/#", qos=1)
                self.connected.set()

        self.mq.on_connect = on_connect
        self.mq.on_disconnect = lambda *a: self.connected.clear()
        self.mq.on_message = self.on_message
        self.mq.connect_async("127.0.0.1", self.broker_port, keepalive=5)
        self.mq.loop_start()

    def on_message(self, _c, _u, msg):
        parts = msg.topic.split("/")
        try:
            text = msg.payload.decode()
            if len(parts) == 3 and parts[2] == "availability":
                self.avail[parts[1]] = text
            elif msg.retain:
                return  # the broker's stored copy: its age is the broker's, not the gateway's
            elif len(parts) == 3 and parts[1] in MODULES and parts[2] in ("inputs", "status", "diagnostics"):
                doc = json.loads(text)
                online = (self.avail.get(parts[1]) == "online" and self.avail.get("gateway") == "online"
                          and doc.get("online", True))
                self.check_age(f"MQTT {msg.topic}", parts[1], online, doc.get("age_ms"))
            elif len(parts) == 3 and parts[2] == "result" and not msg.dup:  # QoS 1 may repeat (MQTT 5.0, 4.3.2)
                rid = json.loads(text).get("id")
                with self.lock:
                    if rid in self.excused:
                        self.excused.discard(rid)
                    elif rid not in self.pending:
                        R.violation(f"MQTT result for {rid!r} not awaited (a second result?): {text}")
                    else:
                        del self.pending[rid]
        except ValueError as e:
            R.violation(f"MQTT {msg.topic}: not JSON ({e})")

    def mqtt_commands(self):
        n = 0

        def command():
            nonlocal n
            now = time.monotonic()
            with self.lock:
                for rid, (name, sent) in list(self.pending.items()):
                    if now - sent > 15:
                        del self.pending[rid]
                        if any(a <= sent + 15 and sent <= b for a, b in self.disturbed):
                            self.excused.add(rid)  # its result may yet come, late, through a paused broker
                        else:
                            R.violation(f"MQTT command {rid} to {name}: no result in 15 s")
            if not self.connected.is_set():
                return
            n += 1
            name, rid = self.rng.choice(list(MODULES)), f"s{n}"
            with self.lock:
                self.pending[rid] = (name, now)
            R.writes["mqtt"] += 1
            # QoS 0: a QoS 1 command that this client sends again after its own reconnect reaches the
            # gateway twice (at least once, MQTT 5.0, 4.3.2), and the gateway rightly answers both.
            self.mq.publish(f"{PREFIX}/{name}/set/counter/5/preset",
                            json.dumps({"value": self.rng.randrange(1 << 32), "id": rid}), qos=0)
        self.loop(1.0, command)

    def disturb_mqtt(self):
        """A command's result that finds the link down is lost (docs/gateway.md, MQTT): those sent
        while a fault breaks the link, and until it has had time to come back, are excused."""
        span = [time.monotonic(), float("inf")]
        self.disturbed.append(span)
        return span

    def close(self):
        self.stop.set()
        for t in self.threads:
            t.join(25)
        self.mq.loop_stop()
        self.mq.disconnect()


class Soak:
    def __init__(self, args, tmp):
        self.args, self.tmp = args, tmp
        self.rng = random.Random(args.seed)
        bin_dir = os.path.dirname(os.path.abspath(args.trivexd))
        self.relay = Relay(args.seed + 1)
        self.udp = Sim(bin_dir, "udp")
        self.relay.target = self.udp.port
        self.link = os.path.join(tmp, "tty")
        self.tty = Sim(bin_dir, "pty", self.link)
        self.broker = Broker(tmp)
        self.status_period = 500
        self.order = None  # of the sections in the file, once reload_same has moved them
        self.modbus_port = free_port()  # fixed, so that the server comes back on it after a failed reload
        self.gw = Gateway(args.trivexd, tmp, self.ini(), self.link)
        self.mon = None

    def ini(self):
        return gateway_ini(self.modbus_port, self.broker.port, self.relay.port, self.status_period, self.order)

    def alive(self):
        if self.gw.proc.poll() is not None:
            R.violation(f"trivexd ended with status {self.gw.proc.returncode}")
            return False
        return True

    def online(self):
        return all(f"modul „{n}“ online" in " ".join(self.gw.log) for n in MODULES)

    def cpu_window(self, kind, seconds=3.0):
        t, c = time.monotonic(), self.gw.cpu_ticks()
        time.sleep(seconds)
        pct = 100.0 * (self.gw.cpu_ticks() - c) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t)
        R.cpu[kind].append(pct)
        if kind == "outage":
            note(f"CPU {pct:.1f} % of a core with the broker away")
        if pct > self.args.cpu_limit:
            R.violation(f"CPU {pct:.1f} % of a core in a {kind} window (limit {self.args.cpu_limit} %)")

    def settle(self, kind):
        """Back to the baseline within 25 s; the largest drift then is what counts."""
        last = {}

        def back():
            nonlocal last
            last = self.gw.resources()
            return all(last[k] - R.baseline[k] <= RES_TOLERANCE[k] for k in RES_TOLERANCE)
        ok = wait_until(back, 25, 0.5)
        for k in RES_TOLERANCE:
            R.drift[k] = max(R.drift[k], last[k] - R.baseline[k])
        if not ok:
            R.violation(f"after {kind}: resources {last} not back to baseline {R.baseline} (tolerance {RES_TOLERANCE})")

    # --- the faults: each returns once it has been undone ---
    def broker_kill(self):
        self.broker.stop(signal.SIGKILL)
        time.sleep(1.5)
        self.mon.quiet.set()
        self.cpu_window("outage", 3 + self.rng.random() * 3)
        self.mon.quiet.clear()
        self.broker.start()

    def broker_restart(self):
        self.broker.stop()
        self.broker.start()

    def broker_pause(self):
        self.broker.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(1)
            self.mon.quiet.set()
            self.cpu_window("outage", 3 + self.rng.random() * 5)
        finally:
            self.mon.quiet.clear()
            self.broker.proc.send_signal(signal.SIGCONT)

    def module_gone(self):
        sim = self.rng.choice([self.udp, self.tty])
        sim.stop()
        time.sleep(2 + self.rng.random() * 4)
        mark = self.gw.mark()
        sim.start()
        if sim is self.udp:
            self.relay.target = sim.port
        # Undone once the module is back and read whole again (identification, settings, a counter
        # cycle): that work is no idle CPU. A module that never went offline is waited for in vain.
        name = "a" if sim is self.udp else "b"
        if self.gw.wait_log(rf"modul „{name}“ online", mark, 10):
            time.sleep(1.5)

    def line_noise(self):
        self.relay.noisy = True
        end = time.monotonic() + 3 + self.rng.random() * 4
        try:
            fd = os.open(self.link, os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as e:
            note(f"pseudo-terminal not opened for noise: {e}")
            fd = None
        try:
            while time.monotonic() < end:
                if fd is not None:
                    try:
                        os.write(fd, self.rng.randbytes(self.rng.randint(1, 12)))
                    except BlockingIOError:
                        pass
                time.sleep(0.05 + self.rng.random() * 0.15)
        finally:
            self.relay.noisy = False
            if fd is not None:
                os.close(fd)

    def reload(self, text, expect, timeout=15):
        start = self.gw.mark()
        self.gw.write_ini(text)
        self.gw.proc.send_signal(signal.SIGHUP)
        m = self.gw.wait_log(expect, start, timeout)
        if not m:
            got = [l for l in self.gw.log[start:] if "konfigura" in l]
            R.violation(f"SIGHUP: no log line matching {expect!r}; got {got}")
        return m

    def reload_same(self):
        moved = self.rng.random() < 0.5  # the same file with its sections moved: nothing changed either
        if moved:
            self.order = re.findall(r"^\[.*\]$", self.ini(), re.M)
            self.rng.shuffle(self.order)
        m = self.reload(self.ini(), r"konfigurace načtena znovu: (\d+) linek beze změny, (\d+) spuštěno")
        if m and m.group(2) != "0":
            R.violation(f"SIGHUP with an unchanged file{' (sections moved)' if moved else ''}: {m.group(0)}")

    def reload_changed(self):
        self.status_period = 900 - self.status_period  # 500 <-> 400: both lines restart
        self.reload(self.ini(), r"konfigurace načtena znovu: 0 linek beze změny, 2 spuštěno")

    def reload_broken(self):
        self.reload(self.ini() + "[line broken\nkind = rs485\n[module x]\nunit = 300\n", r"běží dál s dosavadní")
        self.gw.write_ini(self.ini())

    def reload_busy_port(self):
        """[server] moved to a port that another program holds: the reload is refused and the old
        server listens again (docs/gateway.md, Reload); its connections are closed meanwhile."""
        self.mon.server_restart.set()
        holder = socket.socket()
        try:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            mark, port = self.gw.mark(), self.modbus_port
            self.reload(self.ini().replace(f"port = {port}\n", f"port = {holder.getsockname()[1]}\n", 1),
                        r"novou konfiguraci nelze použít")
            self.gw.write_ini(self.ini())
            if self.alive() and not self.gw.wait_log(rf"Modbus TCP server naslouchá na 127\.0\.0\.1:{port}$", mark, 5):
                R.violation("after a refused [server] change the server does not listen on its port again")
            time.sleep(1)
        finally:
            holder.close()
            self.mon.server_restart.clear()

    def client_flood(self):
        self.mon.load.set()
        socks, stop = [], time.monotonic() + 3
        try:
            for _ in range(60):  # beyond max-clients: admission gives way or refuses
                try:
                    socks.append(socket.create_connection(("127.0.0.1", self.gw.port), timeout=2))
                except OSError:
                    pass
            workers = [threading.Thread(target=self.http_hammer, args=(stop,)) for _ in range(12)]
            for w in workers:
                w.start()
            tid = 0
            while time.monotonic() < stop:
                for s in socks:
                    tid += 1
                    try:
                        s.sendall(mbap(tid & 0xFFFF, 1, struct.pack(">BHH", 4, 0, 72)))
                        s.recv(4096)
                    except OSError:
                        pass
            for w in workers:
                w.join(20)
        finally:
            for s in socks:
                s.close()
            self.mon.load.clear()

    def http_hammer(self, until):
        while time.monotonic() < until:
            try:
                self.mon.http_get("/metrics", timeout=5)
            except (OSError, http.client.HTTPException):
                pass

    def slow_clients(self):
        """A Modbus client that never reads its replies, one that trickles a request, an event
        stream never read and a console request whose body never comes."""
        self.mon.load.set()
        socks = []
        try:
            def connect(port, rcvbuf=None):
                s = socket.socket()
                if rcvbuf:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                s.settimeout(2)
                s.connect(("127.0.0.1", port))
                socks.append(s)
                return s
            deaf = connect(self.gw.port, 4096)
            deaf.setblocking(False)
            trickle = connect(self.gw.port)
            connect(self.gw.http, 4096).sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
            connect(self.gw.http).sendall(b"POST /api/modules/a/status/clear HTTP/1.1\r\nHost: x\r\n"
                                          b"Content-Length: 100\r\n\r\n{")
            request = mbap(1, 1, struct.pack(">BHH", 4, 0, 120))
            end = time.monotonic() + 4 + self.rng.random() * 4
            i = 0
            while time.monotonic() < end:
                try:
                    deaf.send(request * 50)
                except OSError:
                    pass
                try:
                    trickle.send(request[i % len(request):i % len(request) + 1])
                except OSError:
                    pass
                i += 1
                time.sleep(0.3)
        finally:
            for s in socks:
                s.close()
            self.mon.load.clear()

    # Those that break the gateway's MQTT link; all but the pause (shorter than the keep-alive allows)
    # make it connect again.
    MQTT_FAULTS = ("broker_kill", "broker_restart", "reload_same", "reload_changed", "broker_pause")
    FAULTS = ("broker_kill", "broker_restart", "broker_pause", "module_gone", "line_noise", "reload_same",
              "reload_changed", "reload_broken", "reload_busy_port", "client_flood", "slow_clients")

    def run(self):
        if not wait_until(lambda: self.online() or not self.alive(), 20):
            raise RuntimeError("the modules did not come online: " + "\n".join(self.gw.log))
        self.mon = Monitor(self.gw, self.broker.port, self.args.seed + 2)
        time.sleep(4)
        R.baseline = self.gw.resources()
        note(f"baseline {R.baseline}")
        with open(f"/proc/{self.gw.proc.pid}/maps") as f:
            if re.search(r"lib[at]san", f.read()):
                # The sanitizer keeps freed memory in quarantine (256 MiB by default): RSS says nothing.
                RES_TOLERANCE["rss_kib"] = float("inf")
                note("a sanitizer build: RSS is reported, not bounded")
        self.mon.quiet.set()
        self.cpu_window("quiet")
        self.mon.quiet.clear()
        end, bag = T0 + self.args.duration, []
        while time.monotonic() < end - 10 and self.alive():
            if not bag:  # every kind once a round, in an order of the seed's: a short run sees them all
                bag = self.rng.sample(self.FAULTS, len(self.FAULTS))
            kind = bag.pop()
            note(f"fault {kind}")
            R.faults[kind] = R.faults.get(kind, 0) + 1
            span = self.mon.disturb_mqtt() if kind in self.MQTT_FAULTS else None
            mark = self.gw.mark()
            try:
                getattr(self, kind)()
            except OSError:  # /proc/<pid> of a daemon that died meanwhile
                if self.alive():
                    raise
            if not self.alive():
                break
            if kind in self.MQTT_FAULTS[:-1] and not self.gw.wait_log(r"MQTT: připojeno k brokeru", mark, 20):
                R.violation(f"after {kind}: MQTT not connected again within 20 s")
            if span:
                span[1] = time.monotonic() + 5
            self.settle(kind)
            self.mon.quiet.set()
            self.cpu_window("quiet", 2)
            self.mon.quiet.clear()
            time.sleep(self.rng.random() * 2)
        self.mon.close()
        self.mon = None

    def finish(self):
        if self.mon:
            self.mon.close()
        if self.gw.proc.poll() is None:
            rc = PROCS.stop(self.gw.proc, wait=20)
            if rc != 0:
                R.violation(f"trivexd stopped with status {rc} on SIGTERM")
        self.gw.logfile.close()
        reports = [l for l in self.gw.log if SANITIZER.search(l)]
        if reports:
            R.violation(f"sanitizer report in trivexd's log: {reports[:3]}")
        self.relay.close()


def summary(args):
    print(f"\n=== soak: {args.duration} s, seed {args.seed}, {args.trivexd}")
    print("faults:", ", ".join(f"{k} {v}" for k, v in sorted(R.faults.items())) or "none")
    print(f"writes sent: Modbus {R.writes['modbus']}, MQTT {R.writes['mqtt']}")
    for kind, v in R.cpu.items():
        if v:
            print(f"CPU {kind:6}: {len(v)} windows, mean {sum(v) / len(v):.2f} %, max {max(v):.2f} % of a core")
    print(f"baseline {R.baseline}; largest drift after a fault {R.drift} (tolerance {RES_TOLERANCE})")
    print(f"violations: {len(R.violations)}")
    kinds = {}
    for kind, line in R.violations:
        kinds.setdefault(kind, []).append(line)
    for lines in kinds.values():
        print(f"  {len(lines):5}x  first {lines[0]}" + (f"\n         last  {lines[-1]}" if len(lines) > 1 else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--duration", type=float, default=1800, help="seconds (default 1800)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--trivexd", default=os.path.join(ROOT, "build", "bin", "trivexd"),
                   help="the daemon; qxsim and the driver libraries are taken from its folder")
    p.add_argument("--cpu-limit", type=float, default=5.0, help="%% of a core in quiet and outage windows")
    p.add_argument("--keep", action="store_true", help="keep the work folder (log, configuration)")
    args = p.parse_args()

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):  # SIGINT too where a shell ignored it
        signal.signal(sig, on_signal)

    tmp = tempfile.mkdtemp(prefix="trivex-soak-")
    soak, status = None, 0
    try:
        soak = Soak(args, tmp)
        soak.run()
    except KeyboardInterrupt as e:
        R.violation(f"interrupted ({e})")
    except RuntimeError as e:
        print(f"soak: {e}", file=sys.stderr)
        status = 2
    finally:
        if soak:
            soak.finish()
        PROCS.stop_all()
        if R.violations and soak:
            print("=== trivexd's log, last 40 lines")
            print("\n".join(soak.gw.log[-40:]))
        if args.keep:
            print(f"work folder kept: {tmp} (trivexd.log: its log with times)")
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    summary(args)
    return status or (1 if R.violations else 0)


if __name__ == "__main__":
    sys.exit(main())
