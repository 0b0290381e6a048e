#!/usr/bin/env python3
"""CPU of trivexd serving the web console: one module on qxsim (loopback UDP), first with no
console open, then with N event streams open and read (each as a console page keeps it), for S
seconds each. Prints the share of one core from /proc/<pid>/stat (docs/performance.md).

Usage: bench/console_cpu_bench.py [SECONDS [STREAMS]] (defaults 20 and 10); needs build/bin.
"""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "gateway"))
import gateway_e2e_test as e2e  # noqa: E402
from gateway_e2e_test import Gateway, Sim, gateway_ini, lan, module  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def share(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0) * 100


def reader(port, query, stop, counts, i):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /api/events" + query + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        while not stop.is_set():
            data = s.recv(65536)
            if not data:
                break
            counts[i] += data.count(b"event: health")


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20
    streams = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    e2e.BIN = os.path.join(HERE, "..", "build", "bin")
    sim = Sim()
    gw = None
    try:
        ini = gateway_ini({"lan": lan(sim.udp_port)}, {"a": module("lan", 1, 1, writes="yes"),
                                                        "b": module("lan", 2, 2)})
        gw = Gateway(ini + f"[http]\nport = 0\nevent-streams = {max(streams, 8)}\n")
        port = int(gw.wait_log(r"HTTP \(metriky a API\) naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        gw.wait_online("a")
        time.sleep(2)
        idle = share(gw.proc.pid, seconds)
        stop = threading.Event()
        counts = [0] * streams
        # Half as the overview keeps it, half as a module's page.
        threads = [threading.Thread(target=reader, args=(port, b"?module=a" if i % 2 else b"", stop, counts, i),
                                    daemon=True) for i in range(streams)]
        for t in threads:
            t.start()
        time.sleep(2)
        before = sum(counts)
        busy = share(gw.proc.pid, seconds)
        events = sum(counts) - before
        stop.set()
        print(f"trivexd, one UDP line: module a live, module b absent; {seconds:.0f} s per load")
        print(f"  no console:            {idle:5.2f} % of a core")
        print(f"  {streams:2d} event streams:     {busy:5.2f} % of a core ({events / seconds:.1f} events/s received)")
        print(f"  the streams' own share: {busy - idle:5.2f} % of a core")
    finally:
        if gw:
            gw.stop()
        sim.stop()


if __name__ == "__main__":
    main()
