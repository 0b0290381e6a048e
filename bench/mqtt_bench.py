#!/usr/bin/env python3
"""trivexd's MQTT side: how long an input change in qxsim takes to reach a subscriber, how long a
command takes from the broker to its result at a subscriber, and what the gateway costs in CPU with
MQTT publishing at the default poll periods.

Latency: one qxsim over loopback UDP with fixed inputs, trivexd at the default periods (inputs every
100 ms), a Mosquitto broker on a free loopback port and mosquitto_sub. Each round sets new inputs
on qxsim's standard input, then waits for that word on <prefix>/<module>/inputs; the rounds start
at random moments so that they fall on every phase of the poll period.

Commands, in the same run: a preset of counter 0 with an id, written as a line to a mosquitto_pub
that stays connected (-l), and the result awaited by a subscriber on the result topic alone. Timed
from the line written to the result read: the way to the broker and on to the gateway, the line's
poll in flight, the write and read-back exchanges, and the way back through the broker.
--broker-nodelay sets the broker's set_tcp_nodelay, so that its own sockets add no Nagle delay.

CPU: four qxsim (walking inputs, counting counters), one line each, default periods; the gateway's
user + system time over the measured span, with and without the [mqtt] section.

Usage: bench/mqtt_bench.py [--bin build/bin] [--rounds 300] [--cpu-seconds 30] [--broker-nodelay]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "mqtt"))
import mqtt_e2e_test as mq  # noqa: E402

INI_HEAD = """[server]
port = 0
"""


def mqtt_section(port):
    return f"""
[mqtt]
host = 127.0.0.1
port = {port}
client-id = bench
"""


def module(name, sim_port, extra=""):
    return f"""
[line {name}]
kind = lan
ip = 127.0.0.1
port = {sim_port}

[module {name}]
line = {name}
address = 1
unit = {int(name[1:]) + 1}
{extra}"""


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class TopicSubscriber(mq.Subscriber):
    """mosquitto_sub on one filter, one JSON line per message, each timed as its line is read: the
    broker's own client at the far end of what is measured. Its stop kills it if it hangs."""

    def __init__(self, port, topic="#"):
        self.port = port
        self.proc = mq.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-q", "1", "-F",
                              "%j", "-t", topic], stdout=subprocess.PIPE, text=True)
        self.messages = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        time.sleep(0.5)

    def _read(self):
        for line in self.proc.stdout:
            arrived = time.monotonic()
            try:
                m = json.loads(line)
            except ValueError:
                continue
            m["arrived"] = arrived
            p = m.get("payload", "")
            m["payload"] = p if isinstance(p, str) else json.dumps(p)
            with self.cv:
                self.messages.append(m)
                self.cv.notify_all()

    def close(self):
        mq.end(self.proc, grace=2, readers=[self.reader])


def broker(tmp, nodelay):
    b = mq.Broker(tmp)
    if nodelay:
        b.stop()
        with open(b.conf, "a") as f:
            f.write("set_tcp_nodelay true\n")
        b.start()
    return b


def latency(rounds, tmp, inputs_only=False, nodelay=False):
    """Input change -> subscriber and command -> result, in one run; lists of ms."""
    broker = globals()["broker"](tmp, nodelay)
    sim = mq.Sim("--inputs", "0")
    # inputs_only: counters and status practically never polled, to see what their exchanges add.
    extra = "writes = yes\n" + ("counters-period = 3600000\nstatus-period = 3600000\n" if inputs_only else "")
    gw = mq.Gateway(INI_HEAD + mqtt_section(broker.port) + module("m0", sim.udp_port, extra))
    sub = TopicSubscriber(broker.port)
    results = TopicSubscriber(broker.port, "trivex/m0/result")
    feed = mq.spawn(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "mqttv5", "-q", "1",
                     "-t", "trivex/m0/set/counter/0/preset", "-l"], stdin=subprocess.PIPE, text=True)
    try:
        gw.wait_online("m0")
        inputs, answers = [], []
        for i in range(1, rounds + 1):
            time.sleep(random.uniform(0.0, 0.1))
            start = sub.mark()
            t0 = time.monotonic()
            assert sim.control(f"inputs {i}") == "ok"
            m = sub.wait("trivex/m0/inputs", mq.raw_is(i), timeout=5, start=start)
            assert m, f"round {i}: no message"
            inputs.append((m["arrived"] - t0) * 1000)

            time.sleep(random.uniform(0.0, 0.1))
            r0 = results.mark()
            t0 = time.monotonic()
            feed.stdin.write(f'{{"value": {i}, "id": {i}}}\n')
            feed.stdin.flush()
            r = results.wait("trivex/m0/result", lambda p: json.loads(p).get("id") == i, start=r0)
            assert r, f"round {i}: no result"
            assert json.loads(r["payload"])["result"] == "done", r
            answers.append((r["arrived"] - t0) * 1000)
        return inputs, answers
    finally:
        feed.stdin.close()
        try:
            feed.wait(10)
        finally:
            mq.end(feed)
        for s in (sub, results):
            s.close()
        gw.stop()
        sim.stop()
        broker.stop()


def figures(samples):
    s = sorted(samples)
    p99 = s[min(len(s) - 1, int(round(0.99 * len(s))) - 1)]
    return (f"{len(s)} rounds: min {s[0]:.1f} ms, median {statistics.median(s):.1f} ms, p99 {p99:.1f} ms, "
            f"max {s[-1]:.1f} ms")


def cpu(seconds, with_mqtt, tmp):
    broker = mq.Broker(tmp) if with_mqtt else None
    sims = [mq.Sim() for _ in range(4)]
    ini = INI_HEAD + (mqtt_section(broker.port) if with_mqtt else "")
    ini += "".join(module(f"m{i}", s.udp_port) for i, s in enumerate(sims))
    gw = mq.Gateway(ini)
    sub = TopicSubscriber(broker.port) if with_mqtt else None
    try:
        gw.wait_online("m0", "m1", "m2", "m3")
        time.sleep(3)
        c0, t0 = cpu_seconds(gw.proc.pid), time.monotonic()
        n0 = sub.mark() if sub else 0
        time.sleep(seconds)
        c1, t1 = cpu_seconds(gw.proc.pid), time.monotonic()
        n1 = sub.mark() if sub else 0
        return 100.0 * (c1 - c0) / (t1 - t0), (n1 - n0) / (t1 - t0)
    finally:
        if sub:
            sub.close()
        gw.stop()
        for s in sims:
            s.stop()
        if broker:
            broker.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin"))
    ap.add_argument("--rounds", type=int, default=300)
    ap.add_argument("--cpu-seconds", type=float, default=30)
    ap.add_argument("--no-cpu", action="store_true")
    ap.add_argument("--broker-nodelay", action="store_true")
    args = ap.parse_args()
    mq.gw_e2e.BIN = os.path.abspath(args.bin)
    with tempfile.TemporaryDirectory() as tmp:
        for inputs_only in (False, True):
            inputs, answers = latency(args.rounds, tmp, inputs_only, args.broker_nodelay)
            periods = "inputs polled alone" if inputs_only else "default periods"
            if args.broker_nodelay:
                periods += ", broker set_tcp_nodelay"
            print(f"latency inputs change -> subscriber, input period 100 ms, {periods}, {figures(inputs)}")
            print(f"latency command -> result at a subscriber, {periods}, {figures(answers)}")
        for with_mqtt in () if args.no_cpu else (False, True):
            load, rate = cpu(args.cpu_seconds, with_mqtt, tmp)
            print(f"gateway CPU, 4 modules, default periods, MQTT {'on' if with_mqtt else 'off'}: "
                  f"{load:.2f} % of one core" + (f", {rate:.1f} messages/s at the subscriber" if with_mqtt else ""))


if __name__ == "__main__":
    main()
