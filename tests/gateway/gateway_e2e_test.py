#!/usr/bin/env python3
"""trivexd end to end: the daemon as a process, the real driver libraries, qxsim over loopback UDP
and a pseudo-terminal, and a standard Modbus TCP client that shares no code with the project
(pymodbus from Debian).

Usage: gateway_e2e_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from pymodbus.client import ModbusTcpClient
from pymodbus.pdu import ExceptionResponse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from e2e_support import end, next_match, read_lines, spawn  # noqa: E402

BIN = None

IR_INPUTS, IR_COUNTERS, IR_STATUS, IR_ONLINE, IR_AGE, IR_LAST_ERROR, IR_COMM = 0, 2, 66, 68, 69, 71, 72
IR_STATE_AGE = 78
HR_NEGATION, HR_PRESETS = 0, 2
COIL_RUN, COIL_CLEAR, COIL_STATUS_CLEAR = 0, 32, 64


def u32(regs, i=0):
    return regs[i] << 16 | regs[i + 1]


def keys_ini(keys):
    """key = value lines from {key: value}; "_" in a key stands for "-"."""
    return "".join(f"{k.replace('_', '-')} = {v}\n" for k, v in keys.items())


def sections_ini(lines, modules):
    """[line NAME] and [module NAME] sections from {NAME: {key: value}}."""
    return "".join(f"[{kind} {name}]\n" + keys_ini(keys)
                   for kind, sections in (("line", lines), ("module", modules)) for name, keys in sections.items())


def gateway_ini(lines, modules, **server):
    """A whole trivexd.ini: [server] on a free port with the keys given, then the lines and modules."""
    return "[server]\n" + keys_ini({"port": 0, **server}) + sections_ini(lines, modules)


def lan(port, **keys):
    """A line to a qxsim's UDP port on loopback."""
    return {"kind": "lan", "ip": "127.0.0.1", "port": port, **keys}


def module(line, address, unit, **keys):
    return {"line": line, "address": address, "unit": unit, **keys}


class Sim:
    """qxsim as a child process, ready once it says so."""

    def __init__(self, *args, udp_port=0, pty_link=None):
        cmd = [os.path.join(BIN, "qxsim"), "--udp-port", str(udp_port)]
        if pty_link:
            cmd += ["--pty-link", pty_link]
        cmd += list(args)
        self.proc = spawn(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.said = []
        self.reader = read_lines(self.proc.stdout, self.lines)
        self.udp_port = 0
        try:
            while True:
                m = next_match(self.lines, self.said, r"^(udp [0-9.]+:(\d+)|ready)$", 10, "qxsim")
                if m.group(2):
                    self.udp_port = int(m.group(2))
                if m.group(1) == "ready":
                    return
        except BaseException:
            self.stop()
            raise

    def control(self, line, timeout=10):
        """Its answer to one control line: "ok" or "error ..."."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return next_match(self.lines, self.said, r"^(ok|error.*)$", timeout, "qxsim").group(1)

    def stop(self):
        return end(self.proc, readers=[self.reader])


class Gateway:
    """trivexd copied with the driver libraries into a folder of its own, so that the COM mapping
    written there applies to its libraries only."""

    def __init__(self, ini, com_map=None, env=None):
        self.dir = tempfile.mkdtemp(prefix="trivexd-test-")
        for name in ("trivexd", "libKSER410.so", "libKNX1410.so", "libKMSER410.so"):
            shutil.copy(os.path.join(BIN, name), self.dir)
        if com_map:
            with open(os.path.join(self.dir, "kdrvports.conf"), "w") as f:
                for com, path in com_map.items():
                    f.write(f"COM{com} = {path}\n")
        self.ini = os.path.join(self.dir, "trivexd.ini")
        with open(self.ini, "w") as f:
            f.write(ini)
        self.proc = spawn([os.path.join(self.dir, "trivexd"), "--config", self.ini],
                          stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})
        self.lines = queue.Queue()
        self.log = []
        self.reader = read_lines(self.proc.stderr, self.lines)
        try:
            m = self.wait_log(r"naslouchá na 127\.0\.0\.1:(\d+)")
        except BaseException:
            self.stop()
            raise
        self.port = int(m.group(1))

    def wait_log(self, pattern, timeout=15):
        """The first log line from now on that matches, after the ones already seen."""
        return next_match(self.lines, self.log, pattern, timeout, "trivexd")

    def wait_online(self, *names):
        """Waits until each named module has come online, in whatever order."""
        waiting = set(names)
        while waiting:
            waiting.discard(self.wait_log(r"modul „(\w+)“ online").group(1))

    def client(self, timeout=3):
        c = ModbusTcpClient("127.0.0.1", port=self.port, timeout=timeout, retries=0)
        assert c.connect()
        return c

    def stop(self):
        end(self.proc, grace=10, readers=[self.reader])
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode


def exception_of(response):
    return response.exception_code if isinstance(response, ExceptionResponse) else None


class TwoLines(unittest.TestCase):
    """Line "lan": qxsim over UDP with module a (address 1, writes on) and an absent module at
    address 9; line "tty": a second qxsim on a pseudo-terminal with module b (writes off)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trivexd-pty-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.udp = Sim()
        cls.addClassCleanup(cls.udp.stop)
        cls.tty_link = os.path.join(cls.tmp, "tty")
        cls.serial = Sim("--no-udp", pty_link=cls.tty_link)
        cls.addClassCleanup(cls.serial.stop)
        cls.gw = Gateway(gateway_ini(
            # Generous reply times: on a loaded machine qxsim may answer late, and these cases
            # judge the gateway, not the machine's speed.
            {"lan": lan(cls.udp.udp_port, timeout=1000),
             "tty": {"kind": "com", "com": 1, "speed": 9600, "timeout": 1000}},
            {"a": module("lan", 1, 1, writes="yes", inputs_period=50),
             "absent": module("lan", 9, 2, offline_retry=1000),
             "b": module("tty", 1, 3)}), {1: cls.tty_link})
        cls.addClassCleanup(cls.gw.stop)
        seen = set()
        while len(seen) < 3:
            m = cls.gw.wait_log(r"modul „(\w+)“ (online|offline)")
            seen.add(m.group(1))

    def test_live_modules_read_and_inputs_walk(self):
        c = self.gw.client()
        try:
            for unit in (1, 3):
                seen = set()
                deadline = time.monotonic() + 3
                while len(seen) < 3 and time.monotonic() < deadline:
                    r = c.read_discrete_inputs(0, 32, slave=unit)
                    self.assertFalse(r.isError(), r)
                    bits = r.bits[:32]
                    self.assertEqual(sum(bits), 1, f"unit {unit}: one walking bit, got {bits}")
                    seen.add(bits.index(True))
                    ir = c.read_input_registers(IR_INPUTS, 2, slave=unit)
                    self.assertEqual(bin(u32(ir.registers)).count("1"), 1)
                    time.sleep(0.1)
                self.assertGreaterEqual(len(seen), 3, f"unit {unit}: the inputs walk")
                diag = c.read_input_registers(IR_ONLINE, 4, slave=unit).registers
                self.assertEqual(diag[0], 1)
                self.assertLess(u32(diag, 1), 2000, "fresh data")
                self.assertEqual(diag[3], 0)
                comm = c.read_input_registers(IR_COMM, 4, slave=unit).registers
                self.assertEqual(comm, [1, 4, 0, 0], "address 1, 9600 Bd, even parity, Quilink-2")
        finally:
            c.close()

    def test_absent_unknown_and_outside(self):
        c = self.gw.client()
        try:
            self.assertEqual(exception_of(c.read_input_registers(0, 2, slave=2)), 0x0B)
            self.assertEqual(exception_of(c.read_discrete_inputs(0, 1, slave=2)), 0x0B)
            diag = c.read_input_registers(IR_ONLINE, 4, slave=2).registers
            self.assertEqual(diag[0], 0, "offline")
            self.assertNotEqual(diag[3], 0, "the driver's code of the missing answer")
            # The state's age and the figures of the line, which the absent module shares with a.
            figures = c.read_input_registers(IR_STATE_AGE, 19, slave=2).registers
            live = c.read_input_registers(IR_STATE_AGE, 19, slave=1).registers
            self.assertLess(u32(figures[0:2]), 3600, "seconds offline since the start")
            self.assertGreater(u32(figures[4:6]), 0, "the line's time-outs: the absent module's probes")
            self.assertGreaterEqual(u32(live[2:4]), u32(figures[2:4]), "one line, one exchange count")
            self.assertGreater(u32(live[2:4]), u32(live[4:6]), "more exchanges than time-outs")
            self.assertEqual(exception_of(c.read_input_registers(0, 2, slave=7)), 0x0A)
            self.assertEqual(exception_of(c.read_input_registers(97, 1, slave=1)), 0x02)
            self.assertEqual(exception_of(c.read_holding_registers(60, 10, slave=1)), 0x02)
            self.assertEqual(exception_of(c.read_coils(65, 1, slave=1)), 0x02)
        finally:
            c.close()

    def test_live_reads_do_not_wait_for_the_absent_module(self):
        # The absent module is probed once a second and each probe waits 1000 ms for its answer:
        # for 3 s the "lan" poller spends most of its time waiting. A read that waited for it even
        # once would take far longer than the bound.
        c = self.gw.client()
        try:
            worst = 0.0
            end = time.monotonic() + 3
            reads = 0
            while time.monotonic() < end:
                for unit in (1, 3):
                    t = time.monotonic()
                    r = c.read_input_registers(0, 72, slave=unit)
                    worst = max(worst, time.monotonic() - t)
                    self.assertFalse(r.isError(), r)
                    reads += 1
            # Generous for a loaded machine, yet well below one probe's second.
            self.assertLess(worst, 0.6, f"slowest of {reads} reads")
            # And module a kept being polled between the probes: a poller stuck for the 3 s would
            # leave its data older than that.
            self.assertLess(u32(c.read_input_registers(IR_AGE, 2, slave=1).registers), 2000)
        finally:
            c.close()

    def test_writes_disabled_are_refused(self):
        c = self.gw.client()
        try:
            self.assertEqual(exception_of(c.write_coil(COIL_RUN, True, slave=3)), 0x01)
            self.assertEqual(exception_of(c.write_registers(HR_NEGATION, [0, 1], slave=3)), 0x01)
            self.assertEqual(c.read_holding_registers(HR_NEGATION, 2, slave=3).registers, [0, 0])
        finally:
            c.close()

    def test_counters_count_after_start(self):
        c = self.gw.client()
        try:
            r = c.write_coil(COIL_RUN + 3, True, slave=1)
            self.assertFalse(r.isError(), r)
            self.assertTrue(c.read_coils(COIL_RUN, 8, slave=1).bits[3], "run bit read back")
            first = u32(c.read_input_registers(IR_COUNTERS + 6, 2, slave=1).registers)
            time.sleep(2.2)  # counters are polled once a second
            second = u32(c.read_input_registers(IR_COUNTERS + 6, 2, slave=1).registers)
            self.assertGreater(second, first, "CNT3 counts")
            self.assertFalse(c.write_coil(COIL_RUN + 3, False, slave=1).isError())
            self.assertFalse(c.read_coils(COIL_RUN, 8, slave=1).bits[3])
        finally:
            c.close()


class Writes(unittest.TestCase):
    """A QX-7146C with fixed inputs and a QX-7140C (no counters) on one UDP line each, writes on."""

    @classmethod
    def setUpClass(cls):
        cls.full = Sim("--inputs", "0")
        cls.addClassCleanup(cls.full.stop)
        cls.bare = Sim("--model", "QX-7140C")
        cls.addClassCleanup(cls.bare.stop)
        cls.gw = Gateway(gateway_ini(
            {"one": lan(cls.full.udp_port), "two": lan(cls.bare.udp_port, kind="NX-1410")},
            {"full": module("one", 1, 5, writes="yes"), "bare": module("two", 1, 6, writes="yes")}))
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.wait_online("full", "bare")

    def test_preset_and_clear_reach_the_module(self):
        c = self.gw.client()
        try:
            r = c.write_registers(HR_PRESETS + 10, [0x0001, 0xE240], slave=5)  # CNT5 := 123456
            self.assertFalse(r.isError(), r)
            self.assertEqual(u32(c.read_holding_registers(HR_PRESETS + 10, 2, slave=5).registers), 123456)
            # The snapshot took the module's read-back at once, before the next counter poll.
            self.assertEqual(u32(c.read_input_registers(IR_COUNTERS + 10, 2, slave=5).registers), 123456)
            time.sleep(1.5)  # and the poll reads the same from the module (CNT5 stands)
            self.assertEqual(u32(c.read_input_registers(IR_COUNTERS + 10, 2, slave=5).registers), 123456)
            self.assertFalse(c.write_coil(COIL_CLEAR + 5, True, slave=5).isError())
            self.assertEqual(u32(c.read_input_registers(IR_COUNTERS + 10, 2, slave=5).registers), 0)
        finally:
            c.close()

    def test_negation_reaches_the_module(self):
        c = self.gw.client()
        try:
            r = c.write_registers(HR_NEGATION, [0x0000, 0xFFFF], slave=5)
            self.assertFalse(r.isError(), r)
            self.assertEqual(c.read_holding_registers(HR_NEGATION, 2, slave=5).registers, [0, 0xFFFF])
            # The raw inputs stand at 0: the module itself now reports DIN0..DIN15 as 1.
            bits = c.read_discrete_inputs(0, 32, slave=5).bits[:32]
            self.assertEqual(bits, [True] * 16 + [False] * 16)
            self.assertFalse(c.write_registers(HR_NEGATION, [0, 0], slave=5).isError())
            self.assertEqual(c.read_discrete_inputs(0, 32, slave=5).bits[:32], [False] * 32)
        finally:
            c.close()

    def test_status_clear(self):
        c = self.gw.client()
        try:
            self.assertEqual(self.full.control("status 0x40"), "ok")
            deadline = time.monotonic() + 3
            while not u32(c.read_input_registers(IR_STATUS, 2, slave=5).registers) & 0x40:
                self.assertLess(time.monotonic(), deadline, "status bit polled")
                time.sleep(0.1)
            self.assertFalse(c.write_coil(COIL_STATUS_CLEAR, True, slave=5).isError())
            self.assertEqual(u32(c.read_input_registers(IR_STATUS, 2, slave=5).registers), 0)
        finally:
            c.close()

    def test_module_error_fails_the_write_and_keeps_the_snapshot(self):
        c = self.gw.client()
        try:
            before = c.read_holding_registers(0, 66, slave=6).registers
            counters = c.read_input_registers(IR_COUNTERS, 64, slave=6).registers
            self.assertEqual(exception_of(c.write_registers(HR_PRESETS, [0, 5], slave=6)), 0x04)
            self.assertEqual(exception_of(c.write_coil(COIL_RUN, True, slave=6)), 0x04)
            self.assertEqual(c.read_holding_registers(0, 66, slave=6).registers, before)
            self.assertEqual(c.read_input_registers(IR_COUNTERS, 64, slave=6).registers, counters)
            self.assertEqual(c.read_input_registers(IR_ONLINE, 1, slave=6).registers, [1],
                             "a module that refuses a write is still online")
        finally:
            c.close()


class Disappearing(unittest.TestCase):
    def check_goes_offline_and_comes_back(self, start_sim, line, com_map=None):
        sim = start_sim(0)
        self.addCleanup(sim.stop)
        gw = Gateway(gateway_ini({"x": line(sim)}, {"m": module("x", 1, 1, offline_retry=500)}), com_map)
        self.addCleanup(gw.stop)
        try:
            gw.wait_online("m")
            c = gw.client()
            self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
            sim.stop()
            gw.wait_log(r"modul „m“ offline")
            self.assertEqual(exception_of(c.read_input_registers(0, 2, slave=1)), 0x0B)
            sim = start_sim(sim.udp_port)
            self.addCleanup(sim.stop)
            gw.wait_online("m")
            self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
            c.close()
            # One line per change, never one per poll or per probe.
            self.assertEqual(sum("offline" in l for l in gw.log), 1, gw.log)
        finally:
            self.assertEqual(gw.stop(), 0)
            sim.stop()

    def test_over_udp(self):
        self.check_goes_offline_and_comes_back(
            lambda port: Sim(udp_port=port),
            lambda sim: lan(sim.udp_port, timeout=300))

    def test_on_a_pseudo_terminal(self):
        # The restarted module sits behind a new pseudo-terminal that the same link names: the line
        # has to be opened afresh to reach it.
        with tempfile.TemporaryDirectory() as d:
            link = os.path.join(d, "tty")
            self.check_goes_offline_and_comes_back(
                lambda port: Sim("--no-udp", pty_link=link),
                lambda sim: {"kind": "com", "com": 3},
                {3: link})


class Stopping(unittest.TestCase):
    def test_sigterm_answers_a_pending_write_and_closes_the_line(self):
        # The absent module's probes hold the line for 3 s each, 100 ms apart: a write to the live
        # module sent just after a probe began waits in the queue when SIGTERM comes.
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(gateway_ini({"lan": lan(sim.udp_port, timeout=3000)},
                                 {"live": module("lan", 1, 1, writes="yes"),
                                  "absent": module("lan", 9, 2, offline_retry=100)}))
        try:
            gw.wait_online("live")
            gw.wait_log(r"modul „absent“ offline")
            time.sleep(0.3)
            c = gw.client(timeout=10)
            answer = {}

            def write():
                t = time.monotonic()
                answer["response"] = c.write_registers(HR_PRESETS, [0, 1], slave=1)
                answer["seconds"] = time.monotonic() - t

            writer = threading.Thread(target=write)
            writer.start()
            time.sleep(0.3)
            gw.proc.send_signal(signal.SIGTERM)
            writer.join(10)
            self.assertEqual(exception_of(answer["response"]), 0x04)
            self.assertLess(answer["seconds"], 2.5, "answered at the stop, not after the probe")
            self.assertEqual(gw.proc.wait(10), 0)
            gw.wait_log(r"linka „lan“ zavřena")
            c.close()
        finally:
            gw.stop()
            sim.stop()


def drain(gw):
    out = []
    while True:
        try:
            line = gw.lines.get(timeout=2)
        except queue.Empty:
            return out
        if line is None:
            return out
        out.append(line)


class ManyClients(unittest.TestCase):
    def test_hundred_clients_with_garbage_half_frames_and_silence(self):
        sim = Sim("--inputs", "0x00010001")
        self.addCleanup(sim.stop)
        gw = Gateway(gateway_ini({"lan": lan(sim.udp_port)}, {"m": module("lan", 1, 1)}, max_clients=120,
                                 idle_timeout=1500))
        try:
            gw.wait_online("m")
            bad = []
            for i in range(30):
                s = socket.create_connection(("127.0.0.1", gw.port))
                if i % 3 == 0:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n" * 3)
                elif i % 3 == 1:
                    s.sendall(bytes([0, 1, 0, 0, 0, 6, 1, 4, 0]))  # half a request
                bad.append(s)
            good = [gw.client(timeout=5) for _ in range(70)]
            errors = []
            reads = [0] * len(good)
            done = threading.Event()

            # The good clients keep reading the whole time the bad ones are there and are dropped.
            def reader(i, c):
                try:
                    while not done.is_set():
                        r = c.read_input_registers(0, 2, slave=1)
                        if r.isError() or r.registers != [1, 1]:
                            errors.append(r)
                        reads[i] += 1
                        time.sleep(0.02)
                except Exception as e:  # noqa: BLE001 - reported below
                    errors.append(e)

            threads = [threading.Thread(target=reader, args=(i, c)) for i, c in enumerate(good)]
            for t in threads:
                t.start()
            # Every bad client is dropped: garbage and half frames at once or within the byte
            # time-out, silence within the idle time-out.
            started = time.monotonic()
            for s in bad:
                s.settimeout(5)
                try:
                    while s.recv(256):
                        pass
                except ConnectionResetError:
                    pass
                s.close()
            dropped_after = time.monotonic() - started
            done.set()
            for t in threads:
                t.join(30)
            self.assertEqual(errors, [])
            self.assertLess(dropped_after, 4)
            self.assertTrue(all(n >= 5 for n in reads), reads)
            for c in good:
                c.close()
        finally:
            gw.stop()
            sim.stop()

    def test_connection_limit(self):
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(gateway_ini({"lan": lan(sim.udp_port)}, {"m": module("lan", 1, 1)}, max_clients=3))
        try:
            gw.wait_online("m")
            kept = [gw.client() for _ in range(3)]
            for c in kept:
                self.assertFalse(c.read_discrete_inputs(0, 1, slave=1).isError())
            extra = socket.create_connection(("127.0.0.1", gw.port))
            extra.settimeout(5)
            self.assertEqual(extra.recv(16), b"", "refused: closed at once")
            extra.close()
            gw.wait_log(r"odmítnut")
            for c in kept:
                self.assertFalse(c.read_discrete_inputs(0, 1, slave=1).isError())
                c.close()
        finally:
            gw.stop()
            sim.stop()


class NotifySocket:
    """The service manager's end of sd_notify(3): a datagram socket whose messages are kept."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)

    def wait_for(self, field, timeout=15):
        """The fields of the messages up to the first that holds field (for example READY=1)."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                fields = self.sock.recv(4096).decode().split("\n")
            except socket.timeout:
                break
            seen += fields
            if field in fields:
                return seen
        raise AssertionError(f"no {field} from trivexd; got {seen}")

    def close(self):
        self.sock.close()


class Service(unittest.TestCase):
    """trivexd under a service manager, played by the test: readiness, the watchdog and reload
    (sd_notify(3), systemd.service(5): Type=notify, WatchdogSec=, ExecReload=)."""

    LINE = "[server]\nport = 0\n[line lan]\nkind = lan\nip = 127.0.0.1\nport = {port}\ntimeout = 300\n"
    MODULE = "[module {name}]\nline = {line}\naddress = 1\nunit = {unit}\n"

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trivexd-notify-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.notify = NotifySocket(self.tmp)
        self.addCleanup(self.notify.close)
        self.sim = Sim()
        self.addCleanup(self.sim.stop)

    def start(self, ini, watchdog_usec=None):
        env = {"NOTIFY_SOCKET": self.notify.path}
        if watchdog_usec:
            env["WATCHDOG_USEC"] = str(watchdog_usec)
        gw = Gateway(ini, env=env)
        self.addCleanup(gw.stop)
        return gw

    def test_ready_once_listening_and_watchdog_fed_while_polling(self):
        gw = self.start(self.LINE.format(port=self.sim.udp_port) + self.MODULE.format(name="a", line="lan", unit=1),
                        watchdog_usec=400000)
        fields = self.notify.wait_for("READY=1")
        # Ready means listening: a client connects at once.
        with socket.create_connection(("127.0.0.1", gw.port), timeout=1):
            pass
        self.assertNotIn("WATCHDOG=1", fields, "no feeding before ready")
        self.notify.wait_for("WATCHDOG=1")
        self.notify.wait_for("WATCHDOG=1")
        gw.proc.send_signal(signal.SIGTERM)
        self.notify.wait_for("STOPPING=1")
        self.assertEqual(gw.proc.wait(10), 0)

    def test_sighup_applies_a_good_file_and_keeps_running_on_a_bad_one(self):
        sim2 = Sim()
        self.addCleanup(sim2.stop)
        base = self.LINE.format(port=self.sim.udp_port) + self.MODULE.format(name="a", line="lan", unit=1)
        gw = self.start(base)
        self.notify.wait_for("READY=1")
        gw.wait_online("a")
        c = gw.client()
        self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
        self.assertEqual(exception_of(c.read_input_registers(0, 2, slave=2)), 0x0A)

        # A new line with a new module: it appears; the client of unit 1 stays connected.
        with open(gw.ini, "w") as f:
            f.write(base + f"[line lan2]\nkind = lan\nip = 127.0.0.1\nport = {sim2.udp_port}\n" +
                    self.MODULE.format(name="n", line="lan2", unit=2))
        gw.proc.send_signal(signal.SIGHUP)
        fields = self.notify.wait_for("READY=1")
        self.assertIn("RELOADING=1", fields)
        gw.wait_online("n")
        self.assertFalse(c.read_input_registers(0, 2, slave=2).isError())
        self.assertFalse(c.read_input_registers(0, 2, slave=1).isError(), "same connection")

        # A broken file: every fault logged with file, line and key; the gateway runs on unchanged.
        with open(gw.ini, "w") as f:
            f.write(base + "[line lan2\nkind = lan\n" + self.MODULE.format(name="n", line="lan", unit=300))
        gw.proc.send_signal(signal.SIGHUP)
        self.notify.wait_for("READY=1")
        gw.wait_log(re.escape(gw.ini) + r":12: záhlaví sekce nekončí")
        gw.wait_log(re.escape(gw.ini) + r":16: klíč „address“")
        gw.wait_log(re.escape(gw.ini) + r":17: klíč „unit“")
        gw.wait_log(r"běží dál s dosavadní")
        self.assertIsNone(gw.proc.poll())
        self.assertFalse(c.read_input_registers(0, 2, slave=2).isError())
        self.assertFalse(c.read_input_registers(0, 2, slave=1).isError())
        c.close()
        self.assertEqual(gw.stop(), 0)


class BadConfiguration(unittest.TestCase):
    COM = {"a": {"kind": "com"}}
    CASES = [
        ("unknown kind", sections_ini({"a": {"kind": "rs485"}}, {"m": module("a", 1, 1)}), 2, "kind"),
        ("duplicate unit id", sections_ini(COM, {"m": module("a", 1, 4), "n": module("a", 2, 4)}), 10, "unit"),
        ("address 300", sections_ini(COM, {"m": module("a", 300, 1)}), 5, "address"),
        ("missing line", sections_ini(COM, {"m": module("b", 1, 1)}), 4, "line"),
        ("one serial port for two lines",
         sections_ini({"a": {"kind": "com", "com": 2}, "b": {"kind": "modbus", "com": 2}}, {"m": module("a", 1, 1)}),
         6, "com"),
    ]

    def run_trivexd(self, *args):
        return subprocess.run([os.path.join(BIN, "trivexd"), *args], capture_output=True, text=True, timeout=10)

    def test_each_fault_named_with_line_and_key(self):
        with tempfile.TemporaryDirectory() as d:
            for what, text, line, key in self.CASES:
                path = os.path.join(d, "trivexd.ini")
                with open(path, "w") as f:
                    f.write(text)
                for args in (["--check-config"], []):  # never starts half a gateway either
                    r = self.run_trivexd("--config", path, *args)
                    self.assertEqual(r.returncode, 2, what)
                    self.assertIn(f"{path}:{line}: klíč „{key}“", r.stderr, what)

    def test_unreadable_file(self):
        with tempfile.TemporaryDirectory() as d:
            for path in (os.path.join(d, "none.ini"), d):
                r = self.run_trivexd("--config", path, "--check-config")
                self.assertEqual(r.returncode, 2)
                self.assertIn(path, r.stderr)
                self.assertIn("nelze přečíst", r.stderr)

    def test_good_file_checks(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "trivexd.ini")
            with open(path, "w") as f:
                f.write(self.CASES[2][1].replace("300", "3"))
            r = self.run_trivexd("--config", path, "--check-config")
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
