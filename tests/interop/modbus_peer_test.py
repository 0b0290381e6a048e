#!/usr/bin/env python3
"""An independent Modbus RTU peer for function 69, written from docs/protocol.md alone (its own CRC,
its own framing, no project code), reached through the real KMSER410 library over a pseudo-terminal.

The library is loaded with ctypes from a temporary folder that also holds the COM mapping file, so
the check covers the library's whole path: mapping, line set-up, framing, CRC, reply layout.

Usage: modbus_peer_test.py <folder holding libKMSER410.so>
"""
import ctypes
import os
import select
import shutil
import sys
import tempfile
import threading
import tty
import unittest

LIB_DIR = None


def crc16_modbus(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def with_crc(frame: bytes) -> bytes:
    crc = crc16_modbus(frame)
    return frame + bytes([crc & 0xFF, crc >> 8])


class Peer(threading.Thread):
    """Reads one request frame at a time and answers it with what the test asked for."""

    def __init__(self, master_fd, answer):
        super().__init__(daemon=True)
        self.master = master_fd
        self.answer = answer  # request bytes -> reply bytes or None
        self.requests = []
        self.stop = False

    def read_frame(self):
        buf = b""
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                if buf:
                    return buf  # the inter-frame silence ends a frame
                continue
            buf += os.read(self.master, 256)
        return None

    def run(self):
        while not self.stop:
            frame = self.read_frame()
            if frame is None:
                return
            self.requests.append(frame)
            reply = self.answer(frame)
            if reply:
                os.write(self.master, reply)


def module_answer(frame: bytes):
    """A module at address 5 whose register 63 holds 5, as the protocol document's example."""
    if len(frame) != 14 or crc16_modbus(frame[:-2]) != frame[-2] | frame[-1] << 8:
        return None
    address, function, command, d2 = frame[0], frame[1], frame[5], frame[8]
    if address != 5:
        return None
    if function != 69 or frame[2:4] != b"\x00\x08":
        return with_crc(bytes([address, function | 0x80, 1 if function != 69 else 3]))
    if command == 102 and d2 == 63:
        return with_crc(bytes([address, 69, 0, 8, address, 0, frame[6], command, 63, 63, 5, 5]))
    return with_crc(bytes([address, 69, 0, 8, address, 1, frame[6], command, 0, 0, 0, 0]))


class ModbusPeerThroughKmser410(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kmser410-")
        shutil.copy(os.path.join(LIB_DIR, "libKMSER410.so"), self.folder)
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        with open(os.path.join(self.folder, "kdrvports.conf"), "w") as f:
            f.write("COM3 = %s\n" % os.ttyname(self.slave))
        self.lib = ctypes.CDLL(os.path.join(self.folder, "libKMSER410.so"))
        self.handle = ctypes.c_int32(0)
        self.assertEqual(self.lib.KMSER410_Init(ctypes.byref(self.handle), 3), 0)
        self.assertNotEqual(self.handle.value, 0)
        self.assertEqual(self.lib.KMSER410_SetConfig(self.handle, 9600, 500, 2, 1), 0)
        self.peer = None

    def tearDown(self):
        if self.peer:
            self.peer.stop = True
            self.peer.join(2)
        self.lib.KMSER410_Done(ctypes.byref(self.handle))
        os.close(self.master)
        os.close(self.slave)
        shutil.rmtree(self.folder)

    def send(self, cells):
        request = (ctypes.c_int32 * 1024)(*cells)
        reply = (ctypes.c_int32 * 1024)()
        count = ctypes.c_int32(0)
        status = ctypes.c_int32(0)
        result = self.lib.KMSER410_Send(self.handle, request, 12, reply, ctypes.byref(count),
                                        ctypes.byref(status))
        return result, status.value, list(reply)

    def serve(self, answer):
        self.peer = Peer(self.master, answer)
        self.peer.start()

    def test_read_register_reaches_the_peer_and_the_reply_lands_in_the_work_area(self):
        self.serve(module_answer)
        result, status, reply = self.send([5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0])
        self.assertEqual((result, status), (0, 0))
        self.assertEqual(self.peer.requests,
                         [bytes.fromhex("05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2")])
        self.assertEqual(reply[2:4], [0, 8])
        self.assertEqual(reply[7], 102)
        self.assertEqual(reply[8:12], [63, 63, 5, 5])

    def test_a_module_status_is_an_error(self):
        self.serve(module_answer)
        result, status, _ = self.send([5, 69, 0, 8, 5, 200, 0, 0, 0, 0, 0, 0])
        self.assertTrue(result != 0 or status != 0)

    def test_an_exception_reply_is_an_error(self):
        self.serve(lambda frame: with_crc(bytes([5, 0xC5, 3])))
        result, status, _ = self.send([5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0])
        self.assertTrue(result != 0 or status != 0)

    def test_a_reply_with_a_bad_crc_is_an_error(self):
        def corrupt(frame):
            good = module_answer(frame)
            return good[:-1] + bytes([good[-1] ^ 0xFF])
        self.serve(corrupt)
        result, status, _ = self.send([5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0])
        self.assertTrue(result != 0 or status != 0)

    def test_silence_ends_in_an_error_within_the_time_out(self):
        self.serve(lambda frame: None)
        result, status, _ = self.send([5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0])
        self.assertTrue(result != 0 or status != 0)


if __name__ == "__main__":
    LIB_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
