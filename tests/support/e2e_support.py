"""What the end-to-end tests share about the programs they start and the MQTT traffic they watch.

Every child is started through spawn() and ended through end(): a signal, a bounded wait, SIGKILL
after it, reaped, its pipes closed. A child a test failed to end is ended when the test program
exits, and named on its standard error. The MQTT subscriber is a client inside the test process
(paho-mqtt), so no subscriber process can be left behind or hang in its own signal handler.
"""
import atexit
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import paho.mqtt.client as mqtt

_running = set()
_running_lock = threading.Lock()


def spawn(argv, **popen):
    """subprocess.Popen(argv, **popen), remembered until end() has ended it."""
    proc = subprocess.Popen(argv, **popen)
    with _running_lock:
        _running.add(proc)
    return proc


def end(proc, sig=signal.SIGTERM, grace=5.0, readers=()):
    """Ends proc: sig unless it has ended, at most grace seconds for its exit, SIGKILL after that;
    reaped, then its reader threads joined (at most grace each) and its pipes closed. Returns the
    exit code (negative: the signal that ended it). Safe to call again."""
    if proc.poll() is None:
        try:
            proc.send_signal(sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for t in readers:
        t.join(grace)
    # A reader still blocked holds its pipe's lock: closing would wait for it.
    if all(not t.is_alive() for t in readers):
        for pipe in (proc.stdin, proc.stdout, proc.stderr):
            if pipe:
                try:
                    pipe.close()
                except OSError:
                    pass  # unwritten input to a program that is gone
    with _running_lock:
        _running.discard(proc)
    return proc.returncode


@atexit.register
def _end_the_forgotten():
    with _running_lock:
        left = list(_running)
    for proc in left:
        if proc.poll() is None:
            print(f"e2e_support: ending pid {proc.pid} that a test left running: {proc.args}", file=sys.stderr)
        end(proc, grace=2)


def read_lines(pipe, into):
    """A thread that puts each line of the text pipe into the queue into, and None at its end."""
    def run():
        for line in pipe:
            into.put(line.rstrip("\n"))
        into.put(None)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def next_match(lines, seen, pattern, timeout, what):
    """The match of the first line from the queue lines that matches pattern within timeout; each
    line taken is appended to seen. AssertionError when the lines end or time runs out first."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"no line matching {pattern!r} from {what}; it said: {seen}")
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            continue
        if line is None:
            lines.put(None)  # the end stays the end for the next one who waits
            raise AssertionError(f"{what} ended waiting for {pattern!r}; it said: {seen}")
        seen.append(line)
        m = re.search(pattern, line)
        if m:
            return m


def eventually(check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return check()


# Names of the MQTT 5 properties as the tests read them.
_PROPERTY_NAMES = {"CorrelationData": "correlation-data", "ResponseTopic": "response-topic",
                   "ContentType": "content-type", "PayloadFormatIndicator": "payload-format-indicator",
                   "MessageExpiryInterval": "message-expiry-interval", "UserProperty": "user-properties"}


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, (bytes, bytearray)) else value


class Subscriber:
    """An MQTT 5 client on 127.0.0.1:port subscribed to topic at QoS 1, kept for the test. Each
    message becomes a dict: topic, payload (text), qos, retain, properties, arrived (monotonic)."""

    def __init__(self, port, topic="#", timeout=10):
        self.port = port
        self.topic = topic
        self.messages = []
        self.cv = threading.Condition()
        self._subscribed = threading.Event()
        self._sync = 0
        self.client = mqtt.Client(protocol=mqtt.MQTTv5)
        self.client.on_connect = self._on_connect
        self.client.on_subscribe = lambda *args: self._subscribed.set()
        self.client.on_message = self._on_message
        self.client.connect("127.0.0.1", port, keepalive=30)
        self.client.loop_start()
        if not self._subscribed.wait(timeout):
            self.close()
            raise AssertionError(f"no subscription to {topic!r} on port {port} within {timeout} s")

    def _on_connect(self, client, userdata, flags, rc, properties=None):
        # Again after a reconnect: the session starts clean each time.
        client.subscribe(self.topic, qos=1)

    def _on_message(self, client, userdata, msg):
        m = {"topic": msg.topic, "payload": msg.payload.decode("utf-8", "replace"), "qos": msg.qos,
             "retain": int(msg.retain), "arrived": time.monotonic()}
        props = {}
        for name, key in _PROPERTY_NAMES.items():
            if msg.properties is not None and hasattr(msg.properties, name):
                value = getattr(msg.properties, name)
                props[key] = [[_text(k), _text(v)] for k, v in value] if name == "UserProperty" else _text(value)
        if props:
            m["properties"] = props
        with self.cv:
            self.messages.append(m)
            self.cv.notify_all()

    def wait(self, topic, match=None, timeout=10, start=0):
        """The first message on topic from index start on whose payload satisfies match."""
        deadline = time.monotonic() + timeout
        seen = start
        with self.cv:
            while True:
                for m in self.messages[seen:]:
                    if m["topic"] == topic and (match is None or match(m["payload"])):
                        return m
                seen = len(self.messages)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cv.wait(left)

    def mark(self):
        with self.cv:
            return len(self.messages)

    def sync(self, timeout=10):
        """The number of messages that came before a probe of its own, published now, came back:
        all that the broker had queued for this client at the call, the retained ones included.
        Only for a subscription that takes the probe's topic (such as "#")."""
        self._sync += 1
        probe = f"probe/{id(self)}/{self._sync}"
        start = self.mark()
        self.client.publish(probe, "x", qos=1)
        m = self.wait(probe, timeout=timeout, start=start)
        assert m is not None, f"probe {probe} did not come back"
        with self.cv:
            return self.messages.index(m)

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()

