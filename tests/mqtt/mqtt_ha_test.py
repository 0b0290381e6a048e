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
from mqtt_e2e_test import Broker, Subscriber, eventually, publish  # noqa: E402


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
    """Every retained message the broker holds now: topic -> payload."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-t", "#",
                          "--retained-only", "-W", "1", "-F", "%t\t%p"],
                         capture_output=True, text=True, timeout=10).stdout
    held = {}
    for line in out.splitlines():
        topic, _, payload = line.partition("\t")
        held[topic] = payload
    return held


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
        self.addCleanup(lambda: sim.stop())
        sim_port = sim.udp_port
        gw = Gateway(ini(sim_port, port, [("a", 1), ("kotelna", 2)], "client-id = prvni\n"))
        self.addCleanup(gw.stop)
        gw.wait_online("a")

        def first_run_complete():
            held = retained(port)
            return ("trivex/a/counters" in held and "trivex/kotelna/availability" in held
                    and any("_kotelna/din0/config" in t for t in held)
                    and any("_a/cnt0/config" in t for t in held))
        self.assertTrue(eventually(first_run_complete), retained(port).keys())
        time.sleep(0.5)  # the round that follows the last document sends the manifest
        self.assertEqual(gw.stop(), 0)

        # The module becomes a model without counters, kotelna is renamed, and the client id
        # changes: the gateway is the same.
        sim.stop()
        sim = Sim("--model", "QX-7140C", udp_port=sim_port)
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
