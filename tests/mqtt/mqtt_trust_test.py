#!/usr/bin/env python3
"""What a client of trivexd's MQTT side must be able to trust, end to end against a Mosquitto broker
on a free loopback port: a retained command never runs, answers never land on the gateway's own
topics, values say when they were read and nothing stale is passed off as fresh, one discovery per
module, counters once per counter cycle, the TLS files checked before the start, and a clear word
when another client takes the session.

Usage: mqtt_trust_test.py <bin folder holding trivexd, qxsim and the driver libraries>
"""
import datetime
import hashlib
import hmac
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gateway"))
import gateway_e2e_test as gw_e2e  # noqa: E402
from gateway_e2e_test import Gateway, Sim  # noqa: E402
from mqtt_e2e_test import Broker, Subscriber, end, eventually, mqtt_ini, raw_is, result, spawn  # noqa: E402

import paho.mqtt.client as mqtt  # noqa: E402

ISO_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def pub(port, topic, *args, qos=1):
    """mosquitto_pub over MQTT 5 with the given extra arguments (-m, -n, -r, -D ...)."""
    cmd = ["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-V", "mqttv5", "-q", str(qos), "-t", topic, *args]
    return subprocess.run(cmd, timeout=10).returncode == 0


def since(sub, start, topic):
    with sub.cv:
        return [m for m in sub.messages[start:] if m["topic"] == topic]


class Proxy:
    """A TCP relay between the gateway and the broker that can go silent: the connections it
    relays then swallow every byte both ways without closing, as a broker that hangs or a link
    that died without a word, and stay dead after it relays again."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.silent = False
        self.dead = set()  # connection ids that swallow everything
        self.next_id = 0
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                cid = self.next_id
                self.next_id += 1
                if self.silent:
                    self.dead.add(cid)
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target), 2)
            except OSError:
                client.close()
                continue
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pump, args=(cid, a, b), daemon=True).start()

    def _pump(self, cid, src, dst):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                with self.lock:
                    dead = cid in self.dead
                if not dead:
                    dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def go_silent(self):
        with self.lock:
            self.silent = True
            self.dead.update(range(self.next_id))

    def relay(self):
        with self.lock:
            self.silent = False

    def close(self):
        self.closed = True
        self.listener.close()


class Env:
    """A broker, a subscriber on everything, qxsim and the gateway on them."""

    def __init__(self, case, extra="", through_proxy=False, periods=None):
        self.tmp = tempfile.mkdtemp(prefix="trivexd-trust-")
        case.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.broker = Broker(self.tmp)
        case.addCleanup(self.broker.stop)
        self.proxy = None
        port = self.broker.port
        if through_proxy:
            self.proxy = Proxy(self.broker.port)
            case.addCleanup(self.proxy.close)
            port = self.proxy.port
        self.sub = Subscriber(self.broker.port)
        case.addCleanup(self.sub.close)
        self.sim = Sim()
        case.addCleanup(self.sim.stop)
        ini = mqtt_ini(self.sim.udp_port, port, extra)
        if periods:
            ini = ini.replace("counters-period = 200", periods)
        self.gw = Gateway(ini)
        case.addCleanup(self.gw.stop)
        self.gw.wait_online("a")
        assert self.sub.wait("trivex/a/inputs"), "no inputs published"


class RetainedCommands(unittest.TestCase):
    def test_a_retained_command_is_ignored_when_it_arrives_live(self):
        # Brokers clear the retain flag on live delivery unless the subscription asks for Retain As
        # Published (MQTT 5.0, 3.8.3.1); an empty retained publish is how clients delete a retained
        # message (3.3.1.3), and must not clear a counter.
        env = Env(self)
        port = env.broker.port
        start = env.sub.mark()
        self.assertTrue(pub(port, "trivex/a/set/counter/0/preset", "-m", '{"value": 500000, "id": "p0"}'))
        m = env.sub.wait("trivex/a/result", lambda p: result(p).get("id") == "p0", start=start)
        self.assertEqual(result(m["payload"])["result"], "done", m)
        start = env.sub.mark()
        for args in (["-r", "-n"], ["-r", "-m", "{}"], ["-r", "-m", '{"id": "r1"}']):
            self.assertTrue(pub(port, "trivex/a/set/counter/0/clear", *args), args)
        # A command after them on the same line: once it is answered, they would have run.
        self.assertTrue(pub(port, "trivex/a/set/counter/1/preset", "-m", '{"value": 7, "id": "after"}'))
        m = env.sub.wait("trivex/a/result", lambda p: result(p).get("id") == "after", start=start)
        self.assertEqual(result(m["payload"])["result"], "done", m)
        answered = [result(x["payload"])["command"] for x in since(env.sub, start, "trivex/a/result")]
        self.assertNotIn("counter/0/clear", answered)
        c = env.gw.client()
        try:
            value = gw_e2e.u32(c.read_holding_registers(gw_e2e.HR_PRESETS, 2, slave=1).registers)
            self.assertEqual(value, 500000)
            time.sleep(0.4)  # two counter periods: a clear would show in the module's value
            counted = gw_e2e.u32(c.read_input_registers(gw_e2e.IR_COUNTERS, 2, slave=1).registers)
            self.assertGreaterEqual(counted, 500000, "counter 0 was cleared")
        finally:
            c.close()
        pub(port, "trivex/a/set/counter/0/clear", "-r", "-n")


class ResponseTopics(unittest.TestCase):
    def test_only_the_modules_result_subtree_takes_answers(self):
        env = Env(self)
        port = env.broker.port
        cases = [("trivex/a/result/me", True), ("elsewhere/reply", False), ("", False),
                 ("trivex/a/result/+", False), ("trivex/#", False), ("trivex/gateway/availability", False),
                 ("trivex/a/availability", False), ("trivex/a/inputs", False),
                 ("homeassistant/binary_sensor/e2e_a/din0/config", False)]
        for n, (topic, used) in enumerate(cases):
            ident = f"rt{n}"
            start = env.sub.mark()
            # mosquitto_pub 2.0.11 crashes on an empty response topic at QoS 1.
            self.assertTrue(pub(port, "trivex/a/set/negation", "-m", json.dumps({"value": 0, "id": ident}),
                                "-D", "publish", "response-topic", topic, qos=1 if topic else 0), topic)
            where = topic if used else "trivex/a/result"
            m = env.sub.wait(where, lambda p: p.startswith("{") and result(p).get("id") == ident, start=start)
            self.assertIsNotNone(m, topic)
            doc = result(m["payload"])
            self.assertEqual(doc["result"], "done", doc)
            self.assertEqual("response_topic_ignored" in doc, not used, doc)
            if not used and topic and "+" not in topic and "#" not in topic:
                self.assertEqual(since(env.sub, start, topic), [], topic)
        # The gateway's own retained topics still hold what the gateway put there.
        late = Subscriber(port)
        try:
            self.assertIsNotNone(late.wait("trivex/gateway/availability", lambda p: p == "online"))
            self.assertIsNotNone(late.wait("trivex/a/availability", lambda p: p == "online"))
            self.assertIn("raw", json.loads(late.wait("trivex/a/inputs")["payload"]))
            doc = late.wait("homeassistant/binary_sensor/e2e_a/din0/config")
            self.assertIn("unique_id", json.loads(doc["payload"]))
        finally:
            late.close()


class Staleness(unittest.TestCase):
    def test_every_value_carries_the_time_of_its_read_and_its_age(self):
        env = Env(self)
        before = datetime.datetime.now(datetime.timezone.utc)
        for topic in ("trivex/a/inputs", "trivex/a/counters", "trivex/a/status"):
            m = env.sub.wait(topic)
            doc = json.loads(m["payload"])
            self.assertRegex(doc["read_at"], ISO_UTC, topic)
            read = datetime.datetime.strptime(doc["read_at"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc)
            self.assertLess(abs((read - before).total_seconds()), 30, topic)
            self.assertIsInstance(doc["age_ms"], int, topic)
            self.assertGreaterEqual(doc["age_ms"], 0, topic)

    def test_no_heartbeat_while_the_module_is_offline(self):
        env = Env(self, "heartbeat = 1\n")
        self.assertIsNotNone(env.sub.wait("trivex/a/inputs", start=env.sub.mark(), timeout=3), "heartbeat")
        start = env.sub.mark()
        env.sim.stop()
        m = env.sub.wait("trivex/a/availability", lambda p: p == "offline", timeout=5, start=start)
        self.assertIsNotNone(m)
        after = env.sub.mark()
        time.sleep(3.5)  # three heartbeats' time
        self.assertEqual(since(env.sub, after, "trivex/a/inputs"), [])

    def test_after_a_hung_link_only_the_newest_state_goes_out(self):
        # The link goes silent: the gateway notices only by its keep-alive, meanwhile publishing
        # into the void; states that change while it knows the link is down wait as the newest.
        env = Env(self, "keepalive = 5\n", through_proxy=True)
        self.assertEqual(env.sim.control("inputs 0x1"), "ok")
        self.assertIsNotNone(env.sub.wait("trivex/a/inputs", raw_is(0x1)))
        env.proxy.go_silent()
        start = env.sub.mark()
        stale = [0x11, 0x22, 0x33]
        for v in stale:
            self.assertEqual(env.sim.control(f"inputs {v:#x}"), "ok")
            time.sleep(0.3)
        env.gw.wait_log(r"MQTT: spojení s brokerem .* ztraceno", timeout=20)
        for v in (0x44, 0x55):
            self.assertEqual(env.sim.control(f"inputs {v:#x}"), "ok")
            time.sleep(0.3)
        stale.append(0x44)
        env.proxy.relay()
        # An attempt made before the relay is swallowed too and takes another keep-alive to give up.
        env.gw.wait_log(r"MQTT: připojeno", timeout=40)
        self.assertIsNotNone(env.sub.wait("trivex/a/inputs", raw_is(0x55), start=start))
        time.sleep(1)  # whatever the old client still held would come right behind
        raws = [json.loads(m["payload"])["raw"] for m in since(env.sub, start, "trivex/a/inputs")]
        self.assertEqual([r for r in raws if r in stale], [], raws)


class Publishing(unittest.TestCase):
    def test_discovery_once_when_the_module_is_known(self):
        env = Env(self)
        time.sleep(1)  # time for a second round of documents, should there be one
        docs = since(env.sub, 0, "homeassistant/binary_sensor/e2e_a/din0/config")
        self.assertEqual(len(docs), 1, docs)
        self.assertEqual(json.loads(docs[0]["payload"])["device"]["model"], "QX-7146C")
        # Module ro never answered: nothing to announce yet.
        with env.sub.cv:
            ro = [m["topic"] for m in env.sub.messages if "/e2e_ro/" in m["topic"]]
        self.assertEqual(ro, [])

    def test_counters_once_per_counter_cycle_during_a_flood_of_presets(self):
        # Presets one after another, each carried out: one counters message per counter cycle (one
        # every 5 s here), not one per write.
        env = Env(self, periods="counters-period = 5000")
        start = env.sub.mark()
        feed = spawn(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(env.broker.port), "-V", "mqttv5",
                      "-q", "1", "-t", "trivex/a/set/counter/5/preset", "-l"], stdin=subprocess.PIPE, text=True)
        try:
            for v in range(1000, 1060):
                feed.stdin.write(f'{{"value": {v}, "id": {v}}}\n')
                feed.stdin.flush()
                m = env.sub.wait("trivex/a/result", lambda p, v=v: result(p).get("id") == v, start=start)
                self.assertEqual(result(m["payload"])["result"], "done", m)
        finally:
            # The end of its input is its end.
            feed.stdin.close()
            try:
                feed.wait(10)
            finally:
                end(feed)
        self.assertIsNotNone(env.sub.wait("trivex/a/counters", lambda p: json.loads(p)["counters"][5] == 1059,
                                          start=start, timeout=15))
        sent = [json.loads(m["payload"]) for m in since(env.sub, start, "trivex/a/counters")]
        self.assertLess(len(sent), 10, [doc["counters"][5] for doc in sent])
        cycles = [doc["read_at"] for doc in sent]
        self.assertEqual(len(cycles), len(set(cycles)), cycles)


class Identity(unittest.TestCase):
    def test_default_client_and_gateway_id_from_the_machine_id(self):
        try:
            with open("/etc/machine-id") as f:
                machine = f.read().strip()
        except OSError:
            machine = ""
        if len(machine) == 32:
            expected = "trivexd-" + hmac.new(machine.encode(), b"trivexd-mqtt-client-id",
                                             hashlib.sha256).hexdigest()[:12]
        else:
            expected = "trivexd-" + socket.gethostname()
        tmp = tempfile.mkdtemp(prefix="trivexd-trust-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        broker = Broker(tmp)
        self.addCleanup(broker.stop)
        sub = Subscriber(broker.port)
        self.addCleanup(sub.close)
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(mqtt_ini(sim.udp_port, broker.port).replace("client-id = e2e\n", "").replace(
            "gateway-id = e2e\n", ""))
        self.addCleanup(gw.stop)
        node = re.sub(r"[^A-Za-z0-9_-]", "_", expected) + "_a"
        self.assertIsNotNone(sub.wait(f"homeassistant/binary_sensor/{node}/din0/config"), node)
        self.assertNotIn(machine or "\0", json.dumps(sub.messages))

    def test_a_second_client_with_the_gateways_id_is_named_in_the_log(self):
        # Mosquitto 2.0 closes the older of two connections with one client id without a reason
        # code: the gateway names the likely cause when a connection ends so soon.
        env = Env(self)
        # A client that connects once with the id, stays a second and goes, without coming back.
        clone = mqtt.Client(client_id="e2e", protocol=mqtt.MQTTv5)
        clone.on_connect = lambda *args: setattr(clone, "connected", True)
        clone.connect("127.0.0.1", env.broker.port)
        try:
            deadline = time.monotonic() + 1
            while time.monotonic() < deadline and clone.loop(0.1) == mqtt.MQTT_ERR_SUCCESS:
                pass
            self.assertTrue(getattr(clone, "connected", False), "the clone was not let in")
        finally:
            clone.disconnect()
        env.gw.wait_log(r"MQTT: spojení s brokerem .* ztraceno krátce po připojení; .*jiný klient se stejným "
                        r"identifikátorem „e2e“")
        env.gw.wait_log(r"MQTT: připojeno")

    def fake_broker(self, answer):
        """A listener on a free loopback port that accepts MQTT connections and hands each, after
        its CONNECT and a CONNACK (success, MQTT 5, no properties), to answer(index, connection);
        the accept times are returned in a list."""
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(8)
        self.addCleanup(server.close)
        accepted = []

        def serve():
            while True:
                try:
                    conn, _ = server.accept()
                except OSError:
                    return
                accepted.append(time.monotonic())
                self.addCleanup(conn.close)
                try:
                    conn.recv(4096)
                    conn.sendall(bytes([0x20, 0x03, 0x00, 0x00, 0x00]))
                    answer(len(accepted) - 1, conn)
                except OSError:
                    pass

        threading.Thread(target=serve, daemon=True).start()
        return server.getsockname()[1], accepted

    def test_session_taken_over_said_plainly(self):
        # A broker that says why ends the session with DISCONNECT, reason 0x8E "Session taken over"
        # (MQTT 5.0, 3.14.2.1); Mosquitto 2.0 sends none, so a few lines play that broker.
        def answer(index, conn):
            if index == 0:
                time.sleep(0.3)
                conn.sendall(bytes([0xE0, 0x02, 0x8E, 0x00]))

        port, _ = self.fake_broker(answer)
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(mqtt_ini(sim.udp_port, port))
        self.addCleanup(gw.stop)
        gw.wait_log(r"MQTT: broker .* předal relaci jinému klientovi se stejným identifikátorem „e2e“ \(kód 0x8E\)")
        gw.wait_log(r"MQTT: připojeno")

    def test_connections_dropped_at_once_do_not_reset_the_back_off(self):
        # Every connection accepted and dropped 0.2 s later, as two clients with one id do to each
        # other: the waits grow 1, 2, 4 s (each at least half of that), so at most four connections
        # in the first 6 s; with the back-off reset on every connect it would be one a second.
        def answer(index, conn):
            time.sleep(0.2)
            conn.shutdown(socket.SHUT_RDWR)

        port, accepted = self.fake_broker(answer)
        sim = Sim()
        self.addCleanup(sim.stop)
        gw = Gateway(mqtt_ini(sim.udp_port, port).replace("reconnect-max = 1\n", "reconnect-max = 30\n"))
        self.addCleanup(gw.stop)
        self.assertTrue(eventually(lambda: accepted, timeout=10))
        time.sleep(6 - (time.monotonic() - accepted[0]))
        early = [t for t in accepted if t - accepted[0] <= 6]
        self.assertGreaterEqual(len(early), 2, "the gateway tries again")
        self.assertLessEqual(len(early), 4, [round(t - accepted[0], 2) for t in early])


class TlsFiles(unittest.TestCase):
    def check(self, files, modes):
        with tempfile.TemporaryDirectory() as d:
            paths = {}
            for key, text in files.items():
                paths[key] = os.path.join(d, key)
                with open(paths[key], "w") as f:
                    f.write(text)
                os.chmod(paths[key], modes.get(key, 0o600))
            extra = "".join(f"{key} = {path}\n" for key, path in paths.items())
            ini = os.path.join(d, "trivexd.ini")
            with open(ini, "w") as f:
                f.write(mqtt_ini(5000, 1883, extra))
            return subprocess.run([os.path.join(gw_e2e.BIN, "trivexd"), "--config", ini, "--check-config"],
                                  capture_output=True, text=True, timeout=20)

    def test_check_config_reads_the_tls_files(self):
        cert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
        key = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n"
        good = {"ca-file": cert, "cert-file": cert, "key-file": key}
        r = self.check(good, {"ca-file": 0o644, "cert-file": 0o644})
        self.assertEqual(r.returncode, 0, r.stderr)
        cases = [({**good, "key-file": key}, {"key-file": 0o640}, "key-file", "chmod 600"),
                 ({**good, "key-file": key}, {"key-file": 0o644}, "key-file", "chmod 600"),
                 ({**good, "ca-file": "not a certificate\n"}, {}, "ca-file", "PEM"),
                 ({**good, "cert-file": key}, {}, "cert-file", "PEM"),
                 ({**good, "key-file": cert}, {}, "key-file", "PEM")]
        for files, modes, bad, says in cases:
            r = self.check(files, modes)
            self.assertEqual(r.returncode, 2, (bad, r.stderr))
            self.assertIn(f"klíč „{bad}“", r.stderr)
            self.assertIn(says, r.stderr)


if __name__ == "__main__":
    gw_e2e.BIN = sys.argv.pop(1)
    unittest.main(verbosity=2)
