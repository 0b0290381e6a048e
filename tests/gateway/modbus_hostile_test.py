#!/usr/bin/env python3
"""trivexd as a process answering what plant software and hostile clients send: functions it does not
serve, faults in quantity, byte count and address, Read Device Identification (43/14) and Report
Server ID (17), through pymodbus and as raw frames pipelined on one connection; and a daemon that
runs out of file descriptors with connections waiting.

The exception codes and their order are those of the Modbus Application Protocol
v1.1b3: function code (0x01), then quantity, byte count or value (0x03), then address (0x02);
Read Device Identification per its section 6.21 (an object id that does not exist: 0x02 for
individual access, the stream starting over at object 0 otherwise).

Usage: modbus_hostile_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import os
import re
import resource
import socket
import struct
import sys
import time
import unittest

from pymodbus.diag_message import ReturnDiagnosticRegisterRequest
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.other_message import ReportSlaveIdRequest

import gateway_e2e_test as e2e
from gateway_e2e_test import Gateway, Sim, exception_of


def frame(tid, unit, pdu):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + bytes(pdu)


def read_frame(sock):
    """One MBAP-framed reply: (transaction id, unit, pdu); None when the connection ended."""
    head = b""
    while len(head) < 7:
        got = sock.recv(7 - len(head))
        if not got:
            return None
        head += got
    tid, _, length, unit = struct.unpack(">HHHB", head)
    pdu = b""
    while len(pdu) < length - 1:
        got = sock.recv(length - 1 - len(pdu))
        if not got:
            return None
        pdu += got
    return tid, unit, pdu


def ini(udp_port, server=""):
    return f"""[server]
port = 0
{server}
[line lan]
kind = lan
ip = 127.0.0.1
port = {udp_port}
[module m]
line = lan
address = 1
unit = 1
writes = yes
"""


class StandardAnswers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim()
        cls.addClassCleanup(cls.sim.stop)
        cls.gw = Gateway(ini(cls.sim.udp_port))
        cls.addClassCleanup(cls.gw.stop)
        name = cls.gw.wait_log(r"modul „m“ online: (.*)$").group(1)
        cls.name = name.encode()
        cls.product, cls.revision = (s.encode() for s in name.split(" v.", 1))

    def test_identification_through_pymodbus(self):
        c = self.gw.client()
        r = c.execute(ReadDeviceInformationRequest(read_code=1, object_id=0, unit=1))
        self.assertFalse(r.isError(), r)
        self.assertEqual(r.information, {0: b"Trivex", 1: self.product, 2: self.revision})
        self.assertEqual(r.conformity, 0x81)
        r = c.execute(ReadDeviceInformationRequest(read_code=4, object_id=1, unit=1))
        self.assertEqual(r.information, {1: self.product})
        self.assertEqual(exception_of(c.execute(ReadDeviceInformationRequest(read_code=4, object_id=7, unit=1))),
                         0x02)
        # pymodbus takes everything after the byte count as the identifier.
        r = c.execute(ReportSlaveIdRequest(unit=1))
        self.assertFalse(r.isError(), r)
        self.assertEqual(r.identifier, bytes([1, 0xFF]) + self.name)
        self.assertEqual(c.read_input_registers(e2e.IR_ONLINE, 1, slave=1).registers, [1], "connection kept")
        c.close()

    def test_faults_through_pymodbus(self):
        c = self.gw.client()
        cases = [
            ("read exception status", lambda: c.read_exception_status(slave=1), 0x01),
            ("diagnostics", lambda: c.execute(ReturnDiagnosticRegisterRequest(unit=1)), 0x01),
            ("no holding registers", lambda: c.read_holding_registers(0, 0, slave=1), 0x03),
            ("126 holding registers", lambda: c.read_holding_registers(0, 126, slave=1), 0x03),
            ("126 input registers past the end", lambda: c.read_input_registers(100, 126, slave=1), 0x03),
            ("2001 inputs", lambda: c.read_discrete_inputs(0, 2001, slave=1), 0x03),
            ("input registers past the end", lambda: c.read_input_registers(90, 10, slave=1), 0x02),
        ]
        for what, call, code in cases:
            with self.subTest(what):
                self.assertEqual(exception_of(call()), code)
        self.assertEqual(c.read_input_registers(e2e.IR_ONLINE, 1, slave=1).registers, [1], "connection kept")
        c.close()

    def test_raw_frames_pipelined_on_one_connection(self):
        rev = list(self.revision)
        cases = [
            ("read exception status", [7], [0x87, 1]),
            ("diagnostics: return query data", [8, 0, 0, 0x12, 0x34], [0x88, 1]),
            ("function 0x41 with 40 bytes of data", [0x41] + list(range(40)), [0xC1, 1]),
            ("function 0x80", [0x80, 0, 0, 0, 1], [0x80, 1]),
            ("MEI type 13", [43, 13, 0, 0], [0xAB, 1]),
            ("no holding registers", [3, 0, 0, 0, 0], [0x83, 3]),
            ("126 holding registers", [3, 0, 0, 0, 126], [0x83, 3]),
            ("2001 inputs", [2, 0, 0, 0x07, 0xD1], [0x82, 3]),
            ("holding registers past the end", [3, 0, 100, 0, 2], [0x83, 2]),
            ("read with a byte too many", [4, 0, 0, 0, 1, 0], [0x84, 3]),
            ("registers: byte count 3 for 2", [16, 0, 2, 0, 2, 3, 0, 0, 0], [0x90, 3]),
            ("registers: fewer bytes than counted", [16, 0, 2, 0, 2, 4, 0, 0], [0x90, 3]),
            ("coils: byte count 2 for 8", [15, 0, 0, 0, 8, 2, 0, 0], [0x8F, 3]),
            ("coil value before address", [5, 0x10, 0, 0x12, 0x34], [0x85, 3]),
            ("coil past the end", [5, 0x10, 0, 0xFF, 0], [0x85, 2]),
            ("identification, revision alone", [43, 14, 4, 2], [43, 14, 4, 0x81, 0, 0, 1, 2, len(rev)] + rev),
            ("identification, no object 3", [43, 14, 4, 3], [0xAB, 2]),
            ("identification, code 5", [43, 14, 5, 0], [0xAB, 3]),
            ("report server id", [17], [17, 2 + len(self.name), 1, 0xFF] + list(self.name)),
            ("unknown unit first", None, [0x84, 0x0A]),
            ("online register after all of them", [4, 0, e2e.IR_ONLINE, 0, 1], [4, 2, 0, 1]),
        ]
        s = socket.create_connection(("127.0.0.1", self.gw.port), timeout=10)
        try:
            s.sendall(b"".join(frame(100 + i, 9 if pdu is None else 1, pdu or [4, 0, 0, 0, 1])
                               for i, (_, pdu, _) in enumerate(cases)))
            for i, (what, _, reply) in enumerate(cases):
                with self.subTest(what):
                    got = read_frame(s)
                    self.assertIsNotNone(got, "connection closed")
                    self.assertEqual(got, (100 + i, 9 if what == "unknown unit first" else 1, bytes(reply)))
        finally:
            s.close()


class OutOfDescriptors(unittest.TestCase):
    @staticmethod
    def daemon_state(gw):
        """What the daemon held and said, for a failure's message."""
        try:
            fds = sorted(os.listdir(f"/proc/{gw.proc.pid}/fd"), key=int)
            held = [os.readlink(f"/proc/{gw.proc.pid}/fd/{fd}") for fd in fds]
        except OSError:
            held = "?"
        time.sleep(0.5)
        while not gw.lines.empty():
            line = gw.lines.get()
            if line is not None:
                gw.log.append(line)
        return f"exit status {gw.proc.poll()}; descriptors {held}; log {gw.log}"

    def test_accept_backs_off_logs_once_and_resumes(self):
        sim = Sim()
        self.addCleanup(sim.stop)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        # The daemon inherits a limit that a few dozen connections exhaust.
        resource.setrlimit(resource.RLIMIT_NOFILE, (32, hard))
        try:
            gw = Gateway(ini(sim.udp_port))
            self.addCleanup(gw.stop)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        socks = []
        try:
            gw.wait_online("m")
            socks = [socket.create_connection(("127.0.0.1", gw.port), timeout=10) for _ in range(40)]
            gw.wait_log(r"nelze přijmout spojení")
            ticks = os.sysconf("SC_CLK_TCK")

            def cpu():
                with open(f"/proc/{gw.proc.pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                return (int(fields[11]) + int(fields[12])) / ticks

            before, started = cpu(), time.monotonic()
            time.sleep(2)
            used, elapsed = cpu() - before, time.monotonic() - started
            # A loop that spun on the listener would use a core's worth of this; a paused one none.
            self.assertLess(used, 0.25 * elapsed, f"{used:.2f} s of CPU in {elapsed:.2f} s with connections waiting")
            # The first connections are served; once they leave, the waiting ones are accepted.
            for s in socks[:20]:
                s.close()
            waiting = socks[-1]
            waiting.sendall(frame(1, 1, [4, 0, e2e.IR_ONLINE, 0, 1]))
            try:
                answer = read_frame(waiting)
            except OSError as e:
                answer = e
            if answer != (1, 1, bytes([4, 2, 0, 1])):
                self.fail(f"waiting connection answered {answer!r}; {self.daemon_state(gw)}")
            gw.wait_log(r"spojení se opět přijímají")
            self.assertEqual(len([l for l in gw.log if re.search(r"nelze přijmout spojení", l)]), 1,
                             "one line for the whole episode")
        finally:
            for s in socks:
                s.close()
            gw.stop()
            sim.stop()


if __name__ == "__main__":
    e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
