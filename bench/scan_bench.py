#!/usr/bin/env python3
"""Times `trivexctl scan` of 256 addresses at one speed against qxsim on 127.0.0.1.

Cases: over UDP (the LAN converter's library), over the simulator's pseudo-terminal without wire
time, and with --wire-time at 9600 Bd beside the physical floor of such a scan: for each probe the
wire time of the request and of a reply plus the module's longest turnaround (20 ms), as long as a
listener must wait before it knows that nobody answers.

Usage: bench/scan_bench.py [--bin build/bin] [--runs 3] [--case NAME ...]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TURNAROUND_S = 0.020

# name: (qxsim options, trivexctl connection options, protocol for the floor or None, baud)
CASES = {
    "udp": (["--no-pty", "--udp-port", "0"], ["--kind", "lan", "--ip", "127.0.0.1", "--speed", "115200"],
            None, 115200),
    "udp-probe10": (["--no-pty", "--udp-port", "0"],
                    ["--kind", "lan", "--ip", "127.0.0.1", "--speed", "115200"], None, 115200),
    "pty-quilink-19200": (["--no-udp", "--speed", "5"], ["--kind", "com", "--com", "1", "--speed", "19200"],
                          "quilink", 19200),
    "pty-modbus-19200": (["--no-udp", "--speed", "5", "--protocol", "modbus"],
                         ["--kind", "modbus", "--com", "1", "--speed", "19200", "--parity", "even"], "modbus", 19200),
    "pty-quilink-9600": (["--no-udp"], ["--kind", "com", "--com", "1", "--speed", "9600"], "quilink", 9600),
    "wire-quilink-9600": (["--no-udp", "--wire-time"], ["--kind", "com", "--com", "1", "--speed", "9600"],
                          "quilink", 9600),
    "wire-modbus-9600": (["--no-udp", "--wire-time", "--protocol", "modbus"],
                         ["--kind", "modbus", "--com", "1", "--speed", "9600", "--parity", "even"], "modbus", 9600),
}


def floor_s(protocol, baud):
    """Physical floor of 256 probes: request and reply on the wire, and the module's turnaround."""
    bits = (14 + 14) * 11 if protocol == "modbus" else (10 + 9) * 10
    return 256 * (bits / baud + TURNAROUND_S)


def start_sim(qxsim, options):
    sim = subprocess.Popen([qxsim, "--address", "200"] + options, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, text=True)
    udp_port, pty = None, None
    for line in sim.stdout:
        line = line.strip()
        if line.startswith("udp "):
            udp_port = line.rsplit(":", 1)[1]
        elif line.startswith("pty "):
            pty = line[4:]
        elif line == "ready":
            break
    return sim, udp_port, pty


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    args = parser.parse_args()
    bindir = os.path.abspath(args.bin)

    print(f"{'case':20} {'runs':>4} {'min s':>7} {'median s':>8} {'max s':>7} {'floor s':>8} {'median/floor':>12}")
    for name in args.case or list(CASES):
        sim_opts, conn, protocol, baud = CASES[name]
        with tempfile.TemporaryDirectory(prefix="trivex-scan-bench-") as folder:
            shutil.copy(os.path.join(bindir, "trivexctl"), folder)
            for lib in ("libKSER410.so", "libKMSER410.so", "libKNX1410.so"):
                shutil.copy(os.path.join(bindir, lib), folder)
            sim, udp_port, pty = start_sim(os.path.join(bindir, "qxsim"), sim_opts)
            try:
                if pty:
                    with open(os.path.join(folder, "kdrvports.conf"), "w") as f:
                        f.write(f"COM1 = {pty}\n")
                command = [os.path.join(folder, "trivexctl")] + conn
                if udp_port:
                    command += ["--port", udp_port]
                command += ["scan", "--json"]
                if name == "udp-probe10":
                    command += ["--probe-timeout", "10"]
                times = []
                for _ in range(args.runs):
                    t0 = time.monotonic()
                    done = subprocess.run(command, capture_output=True, text=True)
                    times.append(time.monotonic() - t0)
                    if '"address":200' not in done.stdout:
                        print(f"{name}: the module at 200 was not found: {done.stdout} {done.stderr}",
                              file=sys.stderr)
                        return 1
            finally:
                sim.terminate()
                sim.wait()
        median = statistics.median(times)
        if protocol:
            fl = floor_s(protocol, baud)
            tail = f"{fl:8.2f} {median / fl:12.2f}"
        else:
            tail = f"{'-':>8} {'-':>12}"
        print(f"{name:20} {len(times):4d} {min(times):7.2f} {median:8.2f} {max(times):7.2f} {tail}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
