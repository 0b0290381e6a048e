#!/usr/bin/python3
"""trivexd's CPU while its MQTT broker is away for longer than the heartbeat.

A Mosquitto broker on a free loopback port, one qxsim over loopback UDP, trivexd with one module and
[mqtt] heartbeat = 1. Once the gateway is connected and the module online, the broker is ended (by
its PID); trivexd's user + system time from /proc/<pid>/stat over the outage is printed as a share
of one core. Then the broker starts again on the same port, and the time until the gateway says it
is connected again is printed too (the publisher must wake for it, not spin or sleep through it).
Every process it starts it ends by its PID.

Usage: /usr/bin/python3 bench/mqtt_outage_bench.py [--bin build/bin] [--seconds 180]
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mqtt"))
import mqtt_e2e_test as mq  # noqa: E402


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ini(sim_port, broker_port):
    return f"""[server]
port = 0

[mqtt]
host = 127.0.0.1
port = {broker_port}
client-id = outage-bench
heartbeat = 1
reconnect-max = 2

[line l]
kind = lan
ip = 127.0.0.1
port = {sim_port}

[module m]
line = l
address = 1
unit = 1
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"))
    ap.add_argument("--seconds", type=float, default=180)
    args = ap.parse_args()
    mq.gw_e2e.BIN = os.path.abspath(args.bin)
    with tempfile.TemporaryDirectory() as tmp:
        broker = mq.Broker(tmp)
        sim = mq.Sim()
        gw = None
        try:
            gw = mq.Gateway(ini(sim.udp_port, broker.port))
            # Connected and online, in whichever order they come.
            seen = set()
            while len(seen) < 2:
                seen.add(gw.wait_log(r"(připojeno k brokeru|modul „m“ online)").group(1))
            time.sleep(3)  # past the manifest's wait and a few heartbeats
            broker.stop()
            gw.wait_log(r"ztraceno")
            c0, t0 = cpu_seconds(gw.proc.pid), time.monotonic()
            time.sleep(args.seconds)
            c1, t1 = cpu_seconds(gw.proc.pid), time.monotonic()
            # What else the machine ran meanwhile bounds what a spinning thread can get.
            load = os.getloadavg()[1]
            print(f"trivexd CPU during a {t1 - t0:.0f} s broker outage, heartbeat 1 s: "
                  f"{(c1 - c0) / (t1 - t0):.3f} of one core ({c1 - c0:.2f} s CPU; "
                  f"machine load average {load:.1f} on {os.cpu_count()} cores)")
            r0 = time.monotonic()
            broker.start()
            gw.wait_log(r"připojeno k brokeru", timeout=30)
            print(f"connected again {time.monotonic() - r0:.1f} s after the broker came back "
                  f"(reconnect-max = 2 s)")
        finally:
            if gw:
                gw.stop()
            sim.stop()
            broker.stop()


if __name__ == "__main__":
    main()
