#!/usr/bin/env python3
"""The write-burst figure of docs/performance.md: 100 coil writes queued at once for one module on a
9600 Bd line (qxsim with --wire-time over a pseudo-terminal) while a client samples the module's
data age (input registers 69-70). The status and counters are not polled here, so every good read
is an input read and the age register is the inputs' age. Loopback and pseudo-terminals only.

Usage: bench/write_burst_bench.py [WRITES] (default 100); needs build/bin from the default build.
"""
import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.join(ROOT, "build", "bin")
INPUTS_PERIOD_MS = 100


def wait_for(path, pattern, proc, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, encoding="utf-8", errors="replace") as f:
            m = re.search(pattern, f.read(), re.M)
        if m:
            return m
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit(f"write burst bench: no {pattern!r} in {path}")


def request(sock, tid, pdu, unit=1):
    sock.sendall(struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu)


def reply(sock):
    head = b""
    while len(head) < 7:
        chunk = sock.recv(7 - len(head))
        if not chunk:
            raise ConnectionError("closed")
        head += chunk
    length = struct.unpack(">H", head[4:6])[0] - 1
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    return body


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def main():
    writes = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    work = tempfile.mkdtemp(prefix="trivex-burst-")
    procs = []
    try:
        gw = os.path.join(work, "gw")
        os.mkdir(gw)
        for f in ("trivexd", "libKSER410.so"):
            shutil.copy(os.path.join(BIN, f), gw)
        link = os.path.join(work, "m1")
        with open(os.path.join(gw, "kdrvports.conf"), "w") as f:
            f.write(f"COM1 = {link}\n")
        sim_log = os.path.join(work, "qxsim.log")
        sim = subprocess.Popen([os.path.join(BIN, "qxsim"), "--no-udp", "--wire-time", "--address", "1",
                                "--pty-link", link], stdout=open(sim_log, "w"), stderr=subprocess.STDOUT)
        procs.append(sim)
        wait_for(sim_log, r"^ready", sim)
        ini = os.path.join(work, "burst.ini")
        with open(ini, "w") as f:
            f.write("[server]\nlisten = 127.0.0.1\nport = 0\nmax-clients = 200\n"
                    "[line bus]\nkind = com\ncom = 1\nspeed = 9600\nwrite-timeout = 600000\n"
                    "[module m1]\nline = bus\naddress = 1\nunit = 1\nwrites = yes\n"
                    f"write-queue = {writes}\ninputs-period = {INPUTS_PERIOD_MS}\n"
                    "counters-period = 3600000\nstatus-period = 3600000\n")
        gw_log = os.path.join(work, "trivexd.log")
        daemon = subprocess.Popen([os.path.join(gw, "trivexd"), "--config", ini], stdout=open(gw_log, "w"),
                                  stderr=subprocess.STDOUT)
        procs.append(daemon)
        port = int(wait_for(gw_log, r"naslouchá na 127\.0\.0\.1:(\d+)$", daemon).group(1))
        wait_for(gw_log, r"online", daemon)
        time.sleep(1.0)  # the first counter cycle after coming online is over

        def sample(ages, done):
            s = connect(port)
            while not done.is_set():
                request(s, 2, struct.pack(">BHH", 4, 69, 2))
                body = reply(s)
                hi, lo = struct.unpack(">HH", body[2:6])
                ages.append(hi << 16 | lo)
                time.sleep(0.005)
            s.close()

        # The same sampling without writes first: what the machine itself adds to the age.
        quiet = []
        done = threading.Event()
        sampler = threading.Thread(target=sample, args=(quiet, done))
        sampler.start()
        time.sleep(5)
        done.set()
        sampler.join()

        # The burst: every write sent at once, each on a connection of its own.
        socks = [connect(port) for _ in range(writes)]
        ages = []
        answered = []
        done = threading.Event()
        sampler = threading.Thread(target=sample, args=(ages, done))
        sampler.start()
        start = time.monotonic()
        for i, s in enumerate(socks):
            request(s, 1, struct.pack(">BHH", 5, i % 32, 0xFF00 if (i // 32) % 2 == 0 else 0))
        for s in socks:
            answered.append(reply(s)[0])
            s.close()
        burst_s = time.monotonic() - start
        done.set()
        sampler.join()
        ok = sum(1 for f in answered if f == 5)
        # Each coil write is three exchanges (read the run mask, write it, read it back); the inputs
        # were read once per period meanwhile: the line's time per exchange during the burst.
        exchanges = 3 * writes + burst_s * 1000 / INPUTS_PERIOD_MS
        exchange_ms = burst_s * 1000 / exchanges
        bound = INPUTS_PERIOD_MS + 2 * exchange_ms
        print(f"write burst bench: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
              f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
        print("| writes queued | done | burst | per exchange | inputs period | "
              "data age: max / p99 / median | bound (period + 2 exchanges) |")
        print("|---:|---:|---:|---:|---:|---:|---:|")
        def figures(a):
            a = sorted(a)
            return f"{a[-1]} / {a[int(0.99 * (len(a) - 1))]} / {int(statistics.median(a))} ms over {len(a)} samples"

        print(f"| {writes} | {ok} | {burst_s:.2f} s | {exchange_ms:.1f} ms | {INPUTS_PERIOD_MS} ms | "
              f"{figures(ages)} | {bound:.0f} ms |")
        print(f"| none (5 s before the burst) | | | | {INPUTS_PERIOD_MS} ms | {figures(quiet)} | |")
        return 0 if max(ages) <= bound else 1
    finally:
        for p in reversed(procs):
            p.terminate()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
