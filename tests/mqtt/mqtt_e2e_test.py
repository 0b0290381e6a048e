#!/usr/bin/env python3
"""trivexd's MQTT side end to end: the daemon as a process, qxsim over loopback UDP, a Mosquitto
broker started here on a free loopback port, mosquitto_pub as publisher and a paho-mqtt client as
subscriber, so that nothing of the project checks itself.

Usage: mqtt_e2e_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import gateway_e2e_test as gw_e2e  # noqa: E402
from e2e_support import Subscriber, end, eventually, spawn  # noqa: E402,F401 - shared with the other MQTT tests
from gateway_e2e_test import Gateway, Sim  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, tmp, port=None):
        self.port = port or free_port()
        self.conf = os.path.join(tmp, f"broker-{self.port}.conf")
        with open(self.conf, "w") as f:
            # Started as root, the broker would otherwise take another user's rights.
            f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\npersistence false\n"
                    f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.proc = None
        self.start()

    def start(self):
        self.proc = spawn(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def accepts():
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                return False
        if not eventually(accepts):
            self.stop()
            raise AssertionError(f"broker did not start on port {self.port}")

    def stop(self):
        if self.proc:
            end(self.proc)


def publish(port, topic, payload, correlation=None):
    cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-q", "1", "-t", topic, "-m", payload]
    if correlation:
        cmd += ["-D", "publish", "correlation-data", correlation]
    return subprocess.run(cmd, timeout=10).returncode == 0


def raw_is(value):
    return lambda p: json.loads(p).get("raw") == value


def result(payload):
    return json.loads(payload)


def mqtt_ini(sim_port, broker_port, extra=""):
    return f"""[server]
port = 0

[mqtt]
host = 127.0.0.1
port = {broker_port}
client-id = e2e
gateway-id = e2e
reconnect-max = 1
{extra}
[line lan]
kind = lan
ip = 127.0.0.1
port = {sim_port}
timeout = 300

[module a]
line = lan
address = 1
unit = 1
writes = yes
inputs-period = 50
counters-period = 200
offline-retry = 500

[module ro]
line = lan
address = 2
unit = 2
offline-retry = 500
"""


def start_stack(cls, tmp_prefix, make_ini):
    """A broker, a subscriber to everything, qxsim and the daemon with make_ini(sim port, broker
    port), kept for the test class and stopped after it."""
    cls.tmp = tempfile.mkdtemp(prefix=tmp_prefix)
    cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
    cls.broker = Broker(cls.tmp)
    cls.addClassCleanup(cls.broker.stop)
    cls.sub = Subscriber(cls.broker.port)
    cls.addClassCleanup(cls.sub.close)
    cls.sim = Sim()
    cls.addClassCleanup(cls.sim.stop)
    cls.gw = Gateway(make_ini(cls.sim.udp_port, cls.broker.port))
    cls.addClassCleanup(cls.gw.stop)

class Live(unittest.TestCase):
    """One qxsim answering as module a (writes on); module ro is on the same line at an address
    nobody answers, so it stays offline."""

    @classmethod
    def setUpClass(cls):
        start_stack(cls, "trivexd-mqtt-", mqtt_ini)
        cls.gw.wait_online("a")

    def test_inputs_walk_and_follow_the_simulator(self):
        seen = set()
        start = self.sub.mark()
        deadline = time.monotonic() + 5
        while len(seen) < 3 and time.monotonic() < deadline:
            m = self.sub.wait("trivex/a/inputs", lambda p: json.loads(p)["raw"] not in seen, timeout=2, start=start)
            self.assertIsNotNone(m)
            doc = json.loads(m["payload"])
            self.assertEqual(sum(doc["bits"].values()), 1, "one walking bit")
            self.assertTrue(doc["bits"][f"din{doc['raw'].bit_length() - 1}"])
            seen.add(doc["raw"])
        self.assertGreaterEqual(len(seen), 3, "the inputs walk")
        self.assertEqual(self.sim.control("inputs 0x5005"), "ok")
        self.assertIsNotNone(self.sub.wait("trivex/a/inputs", raw_is(0x5005), timeout=5))
        self.assertEqual(self.sim.control("status 0x20"), "ok")
        self.assertIsNotNone(self.sub.wait("trivex/a/status", lambda p: json.loads(p)["raw"] & 0x20, timeout=5))
        self.assertEqual(self.sim.control("walk"), "ok")

    def test_retained_state_for_a_late_subscriber(self):
        late = Subscriber(self.broker.port)
        try:
            for topic in ("trivex/a/inputs", "trivex/a/counters", "trivex/a/status"):
                m = late.wait(topic)
                self.assertIsNotNone(m, topic)
                self.assertEqual(m["retain"], 1, topic)
            self.assertIsNotNone(late.wait("trivex/a/availability", lambda p: p == "online"))
            self.assertIsNotNone(late.wait("trivex/ro/availability", lambda p: p == "offline"))
            self.assertIsNotNone(late.wait("trivex/gateway/availability", lambda p: p == "online"))
            doc = late.wait("homeassistant/binary_sensor/e2e_a/din0/config")
            self.assertIsNotNone(doc)
            device = json.loads(doc["payload"])["device"]
            self.assertEqual(device["model"], "QX-7146C")
            self.assertTrue(device["sw_version"])
            self.assertIsNotNone(late.wait("homeassistant/sensor/e2e_a/cnt31/config"))
        finally:
            late.close()

    def test_a_command_presets_a_counter_and_the_result_arrives(self):
        start = self.sub.mark()
        self.assertTrue(publish(self.broker.port, "trivex/a/set/counter/3/preset", "1000000", correlation="c-1"))
        m = self.sub.wait("trivex/a/result", lambda p: True, start=start)
        self.assertIsNotNone(m)
        self.assertEqual(m.get("properties", {}).get("correlation-data"), "c-1")
        self.assertEqual(result(m["payload"])["result"], "done", m)
        self.assertIsNotNone(self.sub.wait("trivex/a/counters",
                                           lambda p: json.loads(p)["counters"][3] >= 1000000, start=start))
        # Through Modbus TCP the module reads the same.
        c = self.gw.client()
        try:
            regs = c.read_input_registers(gw_e2e.IR_COUNTERS + 6, 2, slave=1).registers
            self.assertGreaterEqual(gw_e2e.u32(regs), 1000000)
        finally:
            c.close()

    def test_disabled_writes_and_malformed_payloads_are_refused_and_change_nothing(self):
        cases = [("trivex/ro/set/counter/4/preset", '{"value":777777,"id":"r1"}', "ro", "refused"),
                 ("trivex/a/set/counter/4/preset", '{"value":-5,"id":"r2"}', "a", "invalid"),
                 ("trivex/a/set/counter/4/preset", '{"value":777777,"extra":1,"id":"r3"}', "a", "invalid"),
                 ("trivex/a/set/negation", '{"value":"all","id":"r4"}', "a", "invalid")]
        for topic, payload, module, expected in cases:
            start = self.sub.mark()
            self.assertTrue(publish(self.broker.port, topic, payload))
            ident = json.loads(payload)["id"]
            m = self.sub.wait(f"trivex/{module}/result", lambda p: result(p).get("id") == ident, start=start)
            self.assertIsNotNone(m, topic)
            self.assertEqual(result(m["payload"])["result"], expected, m)
            self.assertTrue(result(m["payload"])["message"])
        # Nothing reached the module: counter 4 counts on from where it was, negation stays off.
        c = self.gw.client()
        try:
            time.sleep(0.3)  # one counters period, so that a wrong preset would show
            self.assertLess(gw_e2e.u32(c.read_input_registers(gw_e2e.IR_COUNTERS + 8, 2, slave=1).registers), 777777)
            self.assertEqual(c.read_holding_registers(gw_e2e.HR_NEGATION, 2, slave=1).registers, [0, 0])
        finally:
            c.close()


class Faults(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trivexd-mqtt-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_broker_restart_republishes_and_modbus_keeps_serving(self):
        broker = Broker(self.tmp)
        self.addCleanup(broker.stop)
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(mqtt_ini(sim.udp_port, broker.port))
        self.addCleanup(gw.stop)
        gw.wait_online("a")
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        self.assertIsNotNone(sub.wait("trivex/a/inputs"))
        sub.close()
        broker.stop()
        gw.wait_log(r"MQTT: spojení s brokerem .* ztraceno")
        c = gw.client()
        try:
            self.assertFalse(c.read_input_registers(0, 2, slave=1).isError(), "Modbus TCP without the broker")
        finally:
            c.close()
        self.assertEqual(sim.control("inputs 0x77"), "ok")
        broker.start()
        gw.wait_log(r"MQTT: připojeno")
        # The restarted broker kept nothing: all of it comes from the gateway again.
        late = Subscriber(broker.port)
        try:
            self.assertIsNotNone(late.wait("trivex/a/inputs", raw_is(0x77)))
            self.assertIsNotNone(late.wait("trivex/gateway/availability", lambda p: p == "online"))
            self.assertIsNotNone(late.wait("homeassistant/binary_sensor/e2e_a/din0/config"))
        finally:
            late.close()

    def test_last_will_reports_a_killed_gateway_offline(self):
        broker = Broker(self.tmp)
        self.addCleanup(broker.stop)
        sim = Sim()
        self.addCleanup(sim.stop)
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        gw = Gateway(mqtt_ini(sim.udp_port, broker.port))
        self.addCleanup(gw.stop)
        self.assertIsNotNone(sub.wait("trivex/gateway/availability", lambda p: p == "online"))
        start = sub.mark()
        os.kill(gw.proc.pid, signal.SIGKILL)
        gw.proc.wait(5)
        self.assertIsNotNone(sub.wait("trivex/gateway/availability", lambda p: p == "offline", start=start))

    def test_module_that_disappears_goes_offline_and_comes_back(self):
        broker = Broker(self.tmp)
        self.addCleanup(broker.stop)
        sim = Sim()
        self.addCleanup(sim.stop)
        port = sim.udp_port
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        gw = Gateway(mqtt_ini(port, broker.port))
        self.addCleanup(gw.stop)
        self.assertIsNotNone(sub.wait("trivex/a/availability", lambda p: p == "online"))
        start = sub.mark()
        sim.stop()
        # Poll period 50 ms, reply time-out 300 ms: offline well within a few seconds.
        self.assertIsNotNone(sub.wait("trivex/a/availability", lambda p: p == "offline", timeout=5, start=start))
        start = sub.mark()
        sim = Sim(udp_port=port)
        self.addCleanup(sim.stop)
        self.assertIsNotNone(sub.wait("trivex/a/availability", lambda p: p == "online", timeout=5, start=start))

    def test_clean_stop_says_offline(self):
        broker = Broker(self.tmp)
        self.addCleanup(broker.stop)
        sim = Sim()
        self.addCleanup(sim.stop)
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        gw = Gateway(mqtt_ini(sim.udp_port, broker.port))
        self.addCleanup(gw.stop)
        self.assertIsNotNone(sub.wait("trivex/gateway/availability", lambda p: p == "online"))
        start = sub.mark()
        self.assertEqual(gw.stop(), 0)
        self.assertIsNotNone(sub.wait("trivex/gateway/availability", lambda p: p == "offline", start=start))


def gateway_ini(sim_port, broker_port, gateway_id, module):
    """One of several gateways on one broker and prefix: its own client and gateway id, one module at
    address 1 of its simulator."""
    return f"""[server]
port = 0

[mqtt]
host = 127.0.0.1
port = {broker_port}
client-id = {gateway_id}
gateway-id = {gateway_id}
reconnect-max = 1

[line lan]
kind = lan
ip = 127.0.0.1
port = {sim_port}
timeout = 300

[module {module}]
line = lan
address = 1
unit = 1
offline-retry = 500
"""


def cleared(payload):
    """An empty message, which mosquitto_sub's JSON shows as null."""
    return payload in ("", "null")


class TwoGateways(unittest.TestCase):
    """Two daemons on one broker, each with its own gateway id; module "moved" goes from ga to gb."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trivexd-mqtt-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def lists(self, module):
        return lambda p: not cleared(p) and module in json.loads(p)["modules"]

    def test_a_module_moved_to_another_gateway_stays_published(self):
        broker = Broker(self.tmp)
        self.addCleanup(broker.stop)
        sim_a, sim_b = Sim(), Sim()
        self.addCleanup(sim_a.stop)
        self.addCleanup(sim_b.stop)
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        ga = Gateway(gateway_ini(sim_a.udp_port, broker.port, "ga", "moved"))
        self.addCleanup(ga.stop)
        self.assertIsNotNone(sub.wait("homeassistant/binary_sensor/ga_moved/din0/config"))
        self.assertIsNotNone(sub.wait("trivex/gateway/ga/manifest", self.lists("moved")))
        self.assertEqual(ga.stop(), 0)

        start = sub.mark()
        gb = Gateway(gateway_ini(sim_b.udp_port, broker.port, "gb", "moved"))
        self.addCleanup(gb.stop)
        self.assertIsNotNone(sub.wait("trivex/gateway/gb/manifest", self.lists("moved"), start=start))
        self.assertIsNotNone(sub.wait("trivex/moved/availability", lambda p: p == "online", start=start))

        # ga again, without the module: what it left of it alone (its own Home Assistant documents)
        # is cleared, what gb publishes now is not.
        start = sub.mark()
        ga = Gateway(gateway_ini(sim_a.udp_port, broker.port, "ga", "kept"))
        self.addCleanup(ga.stop)
        self.assertIsNotNone(sub.wait("homeassistant/binary_sensor/ga_moved/din0/config", cleared, start=start),
                             "ga cleared nothing of what it left")
        self.assertIsNotNone(sub.wait("trivex/gateway/ga/manifest", lambda p: not self.lists("moved")(p),
                                      start=start))
        with sub.cv:
            emptied = [m["topic"] for m in sub.messages[start:]
                       if m["topic"].startswith("trivex/moved/") and cleared(m["payload"])]
        self.assertEqual(emptied, [], "ga cleared topics gb publishes")
        late = Subscriber(broker.port)
        try:
            self.assertIsNotNone(late.wait("trivex/moved/availability", lambda p: p == "online", timeout=3))
        finally:
            late.close()

        # Cleared by someone else all the same (a gateway of a version that clears what it listed, or
        # by hand): gb publishes the module again at once.
        start = sub.mark()
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(broker.port), "-V", "mqttv5", "-q", "1",
                        "-r", "-n", "-t", "trivex/moved/availability"], timeout=10, check=True)
        self.assertIsNotNone(sub.wait("trivex/moved/availability", lambda p: p == "online", start=start, timeout=5))
        self.assertIsNotNone(sub.wait("trivex/moved/diagnostics", start=start, timeout=5))


class Configuration(unittest.TestCase):
    def check(self, extra, password_mode=None):
        with tempfile.TemporaryDirectory() as d:
            pw = os.path.join(d, "mqtt.pass")
            with open(pw, "w") as f:
                f.write("tajné heslo\n")
            os.chmod(pw, password_mode or 0o600)
            ini = os.path.join(d, "trivexd.ini")
            with open(ini, "w") as f:
                f.write(mqtt_ini(5000, 1883, extra.replace("PW", pw)))
            return subprocess.run([os.path.join(gw_e2e.BIN, "trivexd"), "--config", ini, "--check-config"],
                                  capture_output=True, text=True, timeout=20)

    def test_password_file_readable_by_others_is_refused(self):
        for mode in (0o644, 0o640, 0o604):
            r = self.check("username = gw\npassword-file = PW\n", mode)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("password-file", r.stderr)
            self.assertIn("chmod 600", r.stderr)
            self.assertNotIn("tajné", r.stderr)
        r = self.check("username = gw\npassword-file = PW\n")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_password_in_the_main_file_and_bad_keys(self):
        for extra, key in (("password = tajné\n", "password"), ("qos = 3\n", "qos"), ("prefix = a/#\n", "prefix"),
                           ("colour = red\n", "colour")):
            r = self.check(extra)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"klíč „{key}“", r.stderr)
            self.assertNotIn("tajné", r.stderr)


if __name__ == "__main__":
    gw_e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
