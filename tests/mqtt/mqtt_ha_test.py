#!/usr/bin/env python3
"""trivexd for Home Assistant and other MQTT integrators, end to end against a real Mosquitto
broker and qxsim: what a gateway leaves retained across restarts (its manifest), names the
configuration check refuses, the entities, controls and diagnostics as a discovery listener sees
them, and the reaction to Home Assistant's birth message.

Usage: mqtt_ha_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import gateway_e2e_test as gw_e2e  # noqa: E402
from gateway_e2e_test import Gateway, Sim  # noqa: E402
from mqtt_e2e_test import Broker, Subscriber, eventually, publish, start_stack  # noqa: E402


def ini(sim_port, broker_port, modules, mqtt_extra="", module_extra=""):
    """modules: (name, address) pairs on one LAN line; the first one gets module_extra."""
    text = f"""[server]
port = 0

[mqtt]
host = 127.0.0.1
port = {broker_port}
reconnect-max = 1
{mqtt_extra}
[line lan]
kind = lan
ip = 127.0.0.1
port = {sim_port}
timeout = 300
"""
    for k, (name, address) in enumerate(modules):
        text += (f"\n[module {name}]\nline = lan\naddress = {address}\nunit = {address}\nwrites = yes\n"
                 f"inputs-period = 50\ncounters-period = 200\noffline-retry = 500\n")
        if k == 0:
            text += module_extra
    return text


def retained(port):
    """Every retained message the broker holds now: topic -> payload. Live messages carry no retain
    flag (MQTT 5.0, 3.3.1.3), and the retained ones all arrive before the subscriber's own probe."""
    sub = Subscriber(port)
    try:
        return {m["topic"]: m["payload"] for m in sub.messages[:sub.sync()] if m["retain"]}
    finally:
        sub.close()


def publish_retained(port, topic, payload):
    return subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-q", "1", "-r", "-t", topic,
                           "-m", payload], timeout=10).returncode == 0


class Manifest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="trivexd-ha-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.broker = Broker(self.tmp)
        self.addCleanup(self.broker.stop)

    def test_a_renamed_module_and_lost_counters_leave_nothing_retained(self):
        port = self.broker.port
        # What another gateway on the same broker and prefix owns.
        others = {"trivex/jinde/inputs": '{"raw":1}',
                  "homeassistant/binary_sensor/gw2_jinde/din0/config": '{"name":"x"}'}
        for topic, payload in others.items():
            self.assertTrue(publish_retained(port, topic, payload))
        sim = Sim()
        self.addCleanup(sim.stop)
        sim_port = sim.udp_port
        gw = Gateway(ini(sim_port, port, [("a", 1), ("kotelna", 2)], "client-id = prvni\n"))
        self.addCleanup(gw.stop)
        gw.wait_online("a")

        def first_run_complete():
            held = retained(port)
            # kotelna never answers: it has no documents yet, only its state.
            return ("trivex/a/counters" in held and "trivex/kotelna/availability" in held
                    and "trivex/kotelna/diagnostics" in held
                    and any("_a/cnt0/config" in t for t in held))
        self.assertTrue(eventually(first_run_complete), retained(port).keys())
        time.sleep(0.5)  # the round that follows the last document sends the manifest
        self.assertEqual(gw.stop(), 0)

        # The module becomes a model without counters, kotelna is renamed, and the client id
        # changes: the gateway is the same.
        sim.stop()
        sim = Sim("--model", "QX-7140C", udp_port=sim_port)
        self.addCleanup(sim.stop)
        gw = Gateway(ini(sim_port, port, [("a", 1), ("kotel2", 2)], "client-id = druhy\n"))
        self.addCleanup(gw.stop)
        gw.wait_online("a")

        def left_behind():
            held = retained(port)
            return sorted(t for t in held if t.startswith("trivex/kotelna/") or "_kotelna/" in t
                          or t == "trivex/a/counters" or "_a/cnt" in t), held
        self.assertTrue(eventually(lambda: not left_behind()[0] and "trivex/kotel2/availability" in left_behind()[1]),
                        left_behind()[0])
        held = retained(port)
        for topic, payload in others.items():
            self.assertEqual(held.get(topic), payload, topic)
        manifests = [t for t in held if t.startswith("trivex/gateway/") and t.endswith("/manifest")]
        self.assertEqual(len(manifests), 1, manifests)
        listed = json.loads(held[manifests[0]])["modules"]
        self.assertEqual(sorted(listed), ["a", "kotel2"])
        self.assertNotIn("trivex/a/counters", listed["a"])


class HomeAssistant(unittest.TestCase):
    """A module as a Home Assistant-style discovery listener finds it: named inputs, a water meter
    in m³, controls whose payloads (taken from the documents) the gateway carries out."""

    @classmethod
    def setUpClass(cls):
        # Czech names as an integrator types them: the file is UTF-8, as the helper writes it.
        start_stack(cls, "trivexd-ha-", lambda sim_port, broker_port: ini(
            sim_port, broker_port, [("kotelna", 1)], "gateway-id = ha\n",
            "din3-name = Dveře kotelny\ndin3-class = door\ncnt0-name = Vodoměr\n"
            "cnt0-unit = m³\ncnt0-scale = 0.001\ncnt0-class = water\n"))
        cls.gw.wait_online("kotelna")

    def doc(self, component, obj, start=0):
        m = self.sub.wait(f"homeassistant/{component}/ha_kotelna/{obj}/config", start=start)
        self.assertIsNotNone(m, obj)
        return json.loads(m["payload"])

    def command(self, topic, payload):
        start = self.sub.mark()
        self.assertTrue(publish(self.broker.port, topic, payload))
        m = self.sub.wait("trivex/kotelna/result", start=start)
        self.assertIsNotNone(m, topic)
        self.assertEqual(json.loads(m["payload"])["result"], "done", m)
        return start

    def counters(self, match, start):
        topic = "trivex/kotelna/counters"
        m = self.sub.wait(topic, lambda p: match(json.loads(p)), start=start, timeout=10)
        if m is None:
            # What came instead, and what the daemon said meanwhile, tell a lost update from a slow one.
            with self.sub.cv:
                seen = [x["payload"] for x in self.sub.messages[start:] if x["topic"] == topic]
            while not self.gw.lines.empty():
                line = self.gw.lines.get()
                if line is not None:
                    self.gw.log.append(line)
            self.fail(f"no such {topic} since the command; the last ones: {seen[-3:]}; log: {self.gw.log[-15:]}")
        return m

    def test_named_entities_on_the_gateway_device(self):
        door = self.doc("binary_sensor", "din3")
        self.assertEqual((door["name"], door["device_class"]), ("Dveře kotelny", "door"))
        water = self.doc("sensor", "cnt0")
        self.assertEqual((water["unit_of_measurement"], water["device_class"]), ("m³", "water"))
        self.assertEqual(water["state_class"], "total_increasing")
        self.assertEqual(water["device"]["via_device"], "trivex_ha")
        gateway = self.sub.wait("homeassistant/binary_sensor/ha/connection/config")
        self.assertIsNotNone(gateway)
        self.assertEqual(json.loads(gateway["payload"])["device"]["identifiers"], ["trivex_ha"])
        self.assertFalse(self.doc("binary_sensor", "status_bit0")["enabled_by_default"])

    def test_controls_go_through_the_command_topics(self):
        run, clear, preset = self.doc("switch", "run0"), self.doc("button", "clear0"), self.doc("number", "preset0")
        # Each command changes what the module holds (its counters start stopped), so that the
        # counters payload it waits for can only come from that command.
        start = self.command(run["command_topic"], run["payload_on"])
        self.counters(lambda d: d["running"]["cnt0"], start)
        start = self.command(run["command_topic"], run["payload_off"])
        self.counters(lambda d: not d["running"]["cnt0"], start)
        # What the number sends: its command template with the value filled in.
        payload = preset["command_template"].replace("{{ value | int }}", "5000")
        start = self.command(preset["command_topic"], payload)
        self.counters(lambda d: d["counters"][0] == 5000, start)
        start = self.command(clear["command_topic"], clear["payload_press"])
        self.counters(lambda d: d["counters"][0] == 0, start)
        status = self.doc("button", "status_clear")
        self.command(status["command_topic"], status["payload_press"])

    def test_diagnostics_count_the_line(self):
        m = self.sub.wait("trivex/kotelna/diagnostics", lambda p: json.loads(p).get("line", {}).get("exchanges", 0) > 0)
        self.assertIsNotNone(m)
        d = json.loads(m["payload"])
        self.assertTrue(d["online"])
        self.assertEqual(d["line"]["name"], "lan")
        self.assertTrue(d["firmware"])
        self.assertEqual(self.doc("sensor", "line_exchanges")["state_topic"], "trivex/kotelna/diagnostics")

    def test_birth_message_brings_discovery_and_state_again(self):
        self.doc("binary_sensor", "din0")
        start = self.sub.mark()
        self.assertTrue(publish(self.broker.port, "homeassistant/status", "online"))
        self.assertIsNotNone(self.sub.wait("homeassistant/binary_sensor/ha_kotelna/din0/config", start=start))
        self.assertIsNotNone(self.sub.wait("trivex/kotelna/status", start=start))
        self.assertIsNotNone(self.sub.wait("trivex/kotelna/availability", lambda p: p == "online", start=start))


class Configuration(unittest.TestCase):
    def run_trivexd(self, text, *args):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "trivexd.ini")
            with open(path, "w") as f:
                f.write(text)
            return subprocess.run([os.path.join(gw_e2e.BIN, "trivexd"), "--config", path, *args],
                                  capture_output=True, text=True, timeout=20)

    def test_names_that_break_topics_or_entities_are_refused_with_line_and_key(self):
        cases = [
            # Topics that begin with "$" are the broker's (MQTT 5.0 section 4.7.2).
            (ini(5000, 1883, [("a", 1)], "prefix = $trivex\n"), ":8: klíč „prefix“"),
            (ini(5000, 1883, [("a", 1)], "discovery-prefix = $ha\n"), ":8: klíč „discovery-prefix“"),
            (ini(5000, 1883, [("kot\telna", 1)]), ":15: "),
            (ini(5000, 1883, [("kot elna", 1), ("kot_elna", 2)]), ":24: "),
        ]
        for text, where in cases:
            for args in (["--check-config"], []):
                r = self.run_trivexd(text, *args)
                self.assertEqual(r.returncode, 2, (args, where, r.stderr))
                self.assertIn("trivexd.ini" + where, r.stderr, args)


if __name__ == "__main__":
    gw_e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
