#!/usr/bin/env python3
"""Every command that README.md shows, and every command that the demo scripts print as a hint, is
run here against qxsim, trivexd (and a Mosquitto broker) on loopback, with ports and paths put in
for this machine, or is named below with the reason it cannot run here. A command added to the
README or to a script's hints that is neither run nor named fails this test, and so does a name
below that the README no longer shows: the commands a newcomer copies cannot go stale.

Usage: readme_commands_test.py <bin folder holding trivexctl, trivexd, qxsim and the driver libraries>
"""
import os
import queue
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BIN = None

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from e2e_support import end, next_match, read_lines, spawn  # noqa: E402

# Programs by which a README span or a script's hint is known as a command.
COMMAND_START = re.compile(
    r"^(build/|scripts/|/usr/|sudo |mbpoll |mosquitto_sub |mosquitto_pub |cmake |ctest |cpack |journalctl |"
    r"systemctl |\(cd |trivexctl |trivexd |qxsim |C:\\)")

SKIPPED = {
    "scripts/run.sh": "opens the desktop window and builds the whole program first",
    "scripts/run.sh --port 5001": "opens the desktop window and builds the whole program first",
    "scripts/test.sh": "the whole test command, of which this test is a part",
    "scripts/install-deps.sh": "installs packages with apt",
    "cmake --preset default && cmake --build --preset default": "a build: this test runs on one",
    "cmake --preset default": "a build: this test runs on one",
    "cmake --build --preset default": "a build: this test runs on one",
    "ctest --preset default": "every suite, this one included",
    "cmake --build build --target format": "rewrites the sources; scripts/test.sh checks the form",
    "scripts/format.sh": "scripts/test.sh runs it",
    "scripts/fuzz.sh": "scripts/test.sh runs it",
    "scripts/soak.sh": "30 minutes by default; the suites run 3 minutes of it (soak.short)",
    "(cd build && cpack -G DEB)": "builds the package: scripts/package-check.sh, part of scripts/test.sh",
    "scripts/package-check.sh": "installs the package with apt; part of scripts/test.sh",
    "sudo apt install ./build/trivex_1.01_amd64.deb": "installs the package (scripts/package-check.sh)",
    "sudo apt purge trivex": "removes the installed package (scripts/package-check.sh)",
    "sudo systemctl enable --now trivexd": "systemd of an installed machine",
    "journalctl -u trivexd": "the journal of an installed machine",
    "scripts/gateway-demo.sh": "installs packages and builds into build/; the commands it prints run here",
    "scripts/gateway-demo.sh --wait": "installs packages and builds into build/; the commands it prints run here",
    "scripts/gateway-mqtt-demo.sh": "installs packages and builds into build/; the commands it prints run here",
    "scripts/windows-check.sh": "cross build and wine, minutes; part of scripts/test.sh",
    "scripts/i386-check.sh": "cross build under qemu-i386, minutes; part of scripts/test.sh",
    "scripts/i386-check.sh --cdecl": "cross build under qemu-i386, minutes; the control of the check above",
    "scripts/windows32-check.sh": "wine32 under qemu-i386, 7 to 20 minutes, by hand",
    "scripts/windows-qt.sh": "cross-builds Qt for Windows from Debian's source, minutes; by hand",
    "scripts/windows-qt.sh [--dir DIR] [--jobs N] [--arch x86_64|i686]": "the usage of the script above",
    "scripts/windows-desktop-check.sh": "Qt, the program and its installer under wine and Xvfb, minutes; by hand",
    "scripts/windows-desktop-check.sh [--arch x86_64|i686] [--qt-dir DIR] [--jobs N] [--shots DIR]":
        "the usage of the script above",
    "scripts/windows-qt.sh --arch i686 && scripts/windows-desktop-check.sh --arch i686":
        "the two scripts above for 32 bits, under wine32",
    "qxsim --wire-time": "an option named in the text; the simulator suites test what it does",
    "sudo apt-get": "named in the text: how the scripts install what is missing",
}


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(Trivex VERSION ([0-9.]+)", f.read()).group(1)


def readme_commands():
    """The README's commands: each line of a sh or bat block without its comment, and each inline
    code span that starts with a program and takes arguments (or is a script)."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    commands = []
    for block in re.finditer(r"```(sh|bat)\n(.*?)```", text, re.S):
        for line in block.group(2).splitlines():
            line = re.sub(r"(^|\s+)#\s.*$", "", line).strip()
            if line:
                commands.append(line)
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    for span in re.findall(r"`([^`\n]+)`", prose):
        if COMMAND_START.match(span) and (" " in span or span.endswith(".sh")):
            commands.append(span)
    return commands


def script_hints():
    """Commands that the scripts print for the operator: the end of an echo'd text, from the program
    on, with the script's variables as they are written."""
    hints = []
    for name in sorted(os.listdir(os.path.join(ROOT, "scripts"))):
        if not name.endswith(".sh"):
            continue
        with open(os.path.join(ROOT, "scripts", name), encoding="utf-8") as f:
            for line in f:
                m = re.match(r'\s*echo "(.*)"(\s*>&2)?\s*$', line)
                if not m:
                    continue
                said = m.group(1).replace('\\"', '"')
                start = re.search(r"(mbpoll |mosquitto_sub |mosquitto_pub |scripts/\S+\.sh|build/bin/)", said)
                if start:
                    hints.append((name, said[start.start():]))
    return hints


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child whose standard output and error, as one stream, are read line by line by a thread."""

    def __init__(self, argv, cwd=None):
        self.proc = spawn(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.said = queue.Queue()
        self.lines = []
        self.reader = read_lines(self.proc.stdout, self.said)

    def wait_for(self, pattern, seconds=15):
        return next_match(self.said, self.lines, pattern, seconds, self.proc.args)

    def stop(self, sig=signal.SIGTERM, grace=10):
        code = end(self.proc, sig, grace, readers=[self.reader])
        while not self.said.empty():
            line = self.said.get()
            if line is not None:
                self.lines.append(line)
        return code


class Qxsim(Process):
    def __init__(self, *args):
        super().__init__([os.path.join(BIN, "qxsim"), *args])
        self.udp_port = None
        try:
            while True:
                m = self.wait_for(r"^(udp 127\.0\.0\.1:(\d+)|pty (\S+)|ready)$")
                if m.group(2):
                    self.udp_port = int(m.group(2))
                if m.group(1) == "ready":
                    return
        except BaseException:
            self.stop()
            raise


class ReadmeCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="trivex-readme-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # The demo's folder as scripts/run.sh makes it: the program's copy, its libraries, a
        # Windows-1250 trivex.ini for the LAN converter at 127.0.0.1.
        cls.lan = cls.child(Qxsim("--udp-port", "0", "--no-pty"))
        cls.demo = os.path.join(cls.tmp, "demo")
        os.mkdir(cls.demo)
        for name in os.listdir(BIN):
            if name == "trivexctl" or re.match(r"lib[A-Z0-9]+\.so$", name):
                shutil.copy2(os.path.join(BIN, name), cls.demo)
        with open(os.path.join(cls.demo, "trivex.ini"), "wb") as f:
            f.write(("[Připojení]\r\nRozhraní=NX-1410\r\nAdresa=1\r\nRychlost=9600\r\n[NX-1410]\r\n"
                     f"IP adresa=127.0.0.1\r\nUDP port={cls.lan.udp_port}\r\nUDP timeout=1000\r\n"
                     "[COMx]\r\nČíslo portu=1\r\n").encode("cp1250"))
        # The gateway of the README's examples: one LAN line to the simulator, the module as unit 1.
        cls.gateway_ini = os.path.join(cls.tmp, "trivexd.ini")
        with open(cls.gateway_ini, "w", encoding="utf-8") as f:
            f.write(f"[server]\nlisten = 127.0.0.1\nport = 0\n[line sim]\nkind = lan\nip = 127.0.0.1\n"
                    f"port = {cls.lan.udp_port}\n[module demo]\nline = sim\naddress = 1\nunit = 1\n")

    @classmethod
    def child(cls, process):
        """process, stopped after the last test of the class (or a failed setUpClass)."""
        cls.addClassCleanup(process.stop)
        return process

    # --- what runs where ------------------------------------------------------------------------

    def local(self, command, folder=None):
        """The command as argv, with the built programs for the README's and the package's paths."""
        argv = shlex.split(command)
        program = argv[0]
        for prefix in ("build/bin/", "build/demo/", "/usr/lib/trivex/"):
            if program.startswith(prefix):
                name = program[len(prefix):]
                argv[0] = os.path.join(folder or (self.demo if name == "trivexctl" else BIN), name)
        return argv

    def run_ok(self, argv, cwd=None, timeout=60):
        r = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        self.assertEqual(r.returncode, 0, f"{argv}: {r.stdout}{r.stderr}")
        return r

    def map_com1(self, device):
        with open(os.path.join(self.demo, "kdrvports.conf"), "w") as f:
            f.write(f"COM1 = {device}\n")

    def gateway(self, ini=None):
        trivexd = self.child(Process([os.path.join(BIN, "trivexd"), "--config", ini or self.gateway_ini]))
        port = int(trivexd.wait_for(r"naslouchá na 127\.0\.0\.1:(\d+)").group(1))
        trivexd.wait_for(r"online")
        return trivexd, port

    def check_mbpoll(self, command, port):
        argv = shlex.split(command.replace("$modbus_port", str(port)).replace("PORT", str(port)))
        r = self.run_ok(["timeout", "10", *argv])
        self.assertNotIn("Illegal", r.stdout + r.stderr)
        m = re.search(r"-c (\d+)", command)
        first = int(re.search(r"-r (\d+)", command).group(1))
        values = re.findall(r"^\[(\d+)\]:\s+(\S+)", r.stdout, re.M)
        self.assertEqual([int(i) for i, _ in values], list(range(first, first + int(m.group(1)))), r.stdout)
        return values

    def broker(self):
        port = free_port()
        conf = os.path.join(self.tmp, "broker.conf")
        with open(conf, "w") as f:
            f.write(f"persistence false\nlistener {port} 127.0.0.1\nallow_anonymous true\n")
        broker = self.child(Process(["mosquitto", "-c", conf]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                time.sleep(0.1)
        self.fail(f"mosquitto did not listen: {broker.stop()} {broker.lines}")

    def mqtt_gateway(self):
        if getattr(self, "_mqtt", None):
            return self._mqtt
        broker_port = self.broker()
        ini = os.path.join(self.tmp, "trivexd-mqtt.ini")
        with open(ini, "w", encoding="utf-8") as f:
            f.write(f"[server]\nlisten = 127.0.0.1\nport = 0\n[mqtt]\nhost = 127.0.0.1\nport = {broker_port}\n"
                    f"[line lan]\nkind = lan\nip = 127.0.0.1\nport = {self.lan.udp_port}\n"
                    "[module kotelna]\nline = lan\naddress = 1\nunit = 1\nwrites = yes\n")
        self.gateway(ini)
        type(self)._mqtt = broker_port
        return broker_port

    def mosquitto(self, command):
        """A client of the README or of the demo against the test's broker: -h and -p put in."""
        port = self.mqtt_gateway()
        argv = shlex.split(command)
        return [argv[0], "-h", "127.0.0.1", "-p", str(port), *argv[1:]]

    # --- the runners, by the command as printed -------------------------------------------------

    def version(self, command):
        argv = shlex.split(command)
        r = self.run_ok([os.path.join(BIN, argv[0]), *argv[1:]])
        self.assertEqual(r.stdout, f"{argv[0]} (Trivex) {project_version()}\n")

    def qxsim_help(self, command):
        r = self.run_ok(self.local(command))
        self.assertIn("--speed", r.stdout)

    def qxsim_listens(self, command):
        link = os.path.join(self.tmp, "qx-tty")
        argv = self.local(command.replace("--udp-port 5000", "--udp-port 0").replace("/tmp/qx-tty", link))
        sim = Process(argv)
        self.addCleanup(sim.stop)
        sim.wait_for(r"^udp 127\.0\.0\.1:\d+$")
        if "--pty-link" in command:
            pty = sim.wait_for(r"^pty (\S+)$").group(1)
            self.assertEqual(os.path.realpath(link), pty)
        sim.wait_for(r"^ready$")
        self.assertEqual(sim.stop(signal.SIGINT), 0, sim.lines)

    def ctl_help(self, command):
        r = self.run_ok(self.local(command))
        self.assertIn("Návratové kódy", r.stdout)

    def ctl_identify(self, command):
        r = self.run_ok(self.local(command))
        self.assertIn("Modul: QX-7146C", r.stdout)

    def ctl_full_scan(self, command):
        # Every speed, protocol and parity takes minutes: the first module is enough, then Ctrl+C.
        sim = self.child(Qxsim("--no-udp", "--address", "3"))
        self.map_com1(sim.lines[0].split()[1])
        scan = Process(self.local(command))
        self.addCleanup(scan.stop)
        scan.wait_for(r"^Nalezen modul: adresa 3, 9600 Bd, Quilink-2", seconds=60)
        self.assertEqual(scan.stop(signal.SIGINT), 130, scan.lines)

    def ctl_config_set(self, command):
        # A module left at address 200, 19200 Bd, Modbus RTU, as the README's example has it.
        if not getattr(type(self), "_at200", None):
            sim = self.child(Qxsim("--no-udp", "--address", "200", "--speed", "19200", "--protocol", "modbus"))
            type(self)._at200 = sim.lines[0].split()[1]
        self.map_com1(type(self)._at200)
        r = self.run_ok(self.local(command))
        self.assertIn("Konfigurace zapsána.", r.stdout)

    def ctl_restart(self, command):
        self.ctl_config_set("build/bin/trivexctl --address 200 --speed 19200 --kind modbus config set --address 5 "
                            "--speed 9600")
        r = self.run_ok(self.local(command))
        self.assertIn("Modul restartován.", r.stdout)
        # At its new address and speed from now on.
        r = self.run_ok(self.local("build/bin/trivexctl --address 5 --speed 9600 --kind modbus identify"))
        self.assertIn("Adresa: 5", r.stdout)

    def ctl_watch_counters(self, command):
        # 100 rows at 500 ms would take 50 s: three rows at 100 ms show the same.
        self.assertIn("--count 100 --period 500", command)
        r = self.run_ok(self.local(command.replace("--count 100 --period 500", "--count 3 --period 100")),
                        cwd=self.tmp)
        with open(os.path.join(self.tmp, "counters.csv"), encoding="utf-8") as f:
            rows = f.read().splitlines()
        self.assertEqual(len(rows), 4, rows)
        self.assertTrue(rows[0].startswith("čas,CNT0,"), rows[0])

    def ctl_demo_scan(self, command):
        # One whole pass over the addresses at the demo's speed; the time it took is printed.
        started = time.monotonic()
        r = self.run_ok(self.local(command), timeout=120)
        print(f"\n{command}: one pass of 256 addresses in {time.monotonic() - started:.1f} s", file=sys.stderr)
        self.assertIn("Nalezen modul: adresa 1, 9600 Bd, Quilink-2, QX-7146C", r.stdout)

    def trivexd_check(self, command):
        r = self.run_ok(self.local(command.replace("FILE", self.gateway_ini)))
        self.assertIn("konfigurace v pořádku (1 linka, 1 modul)", r.stdout)

    def trivexd_installed_check(self, command):
        # The package's example configuration, checked by the built gateway without sudo.
        argv = self.local(command.replace("sudo ", "").replace("/etc/trivex/trivexd.ini",
                                                               os.path.join(ROOT, "packaging", "trivexd.ini")))
        argv[0] = os.path.join(BIN, "trivexd")
        r = self.run_ok(argv)
        self.assertIn("konfigurace v pořádku", r.stdout)

    def trivexd_default_check(self, command):
        # Without --config the gateway reads the installed /etc/trivex/trivexd.ini: the package's file.
        self.trivexd_installed_check(command + " --config /etc/trivex/trivexd.ini")

    def trivexd_runs(self, command):
        trivexd = Process(self.local(command.replace("FILE", self.gateway_ini)))
        self.addCleanup(trivexd.stop)
        trivexd.wait_for(r"online")
        self.assertEqual(trivexd.stop(signal.SIGTERM), 0, trivexd.lines)

    def mbpoll_inputs(self, command):
        if not getattr(type(self), "_modbus_port", None):
            type(self)._modbus_port = self.gateway()[1]
        values = self.check_mbpoll(command, type(self)._modbus_port)
        self.assertTrue(all(v in ("0", "1") or v.startswith("0x") or v.isdigit() for _, v in values), values)

    # mosquitto_sub may hang in its own signal handler when the signal comes while a message is
    # being handled: its stop waits briefly before it kills.
    def mqtt_sub(self, command):
        sub = Process(self.mosquitto(command))
        self.addCleanup(sub.stop, grace=2)
        sub.wait_for(r"^trivex/kotelna/inputs \{")
        sub.stop(grace=2)

    def mqtt_pub(self, command):
        # The result of this very command (a result of an earlier one may be retained).
        request = re.search(r'"id": "(\w+)"', command).group(1)
        result = Process(self.mosquitto("mosquitto_sub -t trivex/kotelna/result -v"))
        self.addCleanup(result.stop, grace=2)
        time.sleep(0.5)  # subscribed before the command goes out
        self.run_ok(self.mosquitto(command))
        result.wait_for(rf'^trivex/kotelna/result (?=.*"id":\s*"{request}")(?=.*"result":\s*"done")')
        result.stop(grace=2)

    RUN = {
        "build/bin/qxsim --help": qxsim_help,
        "trivexctl --version": version,
        "trivexd --version": version,
        "qxsim --version": version,
        "build/bin/qxsim --model QX-7140C --udp-port 5000 --pty-link /tmp/qx-tty": qxsim_listens,
        "/usr/lib/trivex/qxsim --udp-port 5000": qxsim_listens,
        "build/bin/trivexctl --help": ctl_help,
        "build/bin/trivexctl identify": ctl_identify,
        "build/bin/trivexctl --kind com --com 1 scan --speeds all --protocols all": ctl_full_scan,
        "build/bin/trivexctl --address 200 --speed 19200 --kind modbus config set --address 5 --speed 9600":
            ctl_config_set,
        "build/bin/trivexctl --address 200 --speed 19200 --kind modbus restart": ctl_restart,
        "build/bin/trivexctl watch counters --count 100 --period 500 --csv counters.csv": ctl_watch_counters,
        "build/demo/trivexctl scan": ctl_demo_scan,
        "build/bin/trivexd --config FILE --check-config": trivexd_check,
        "sudo trivexd --config /etc/trivex/trivexd.ini --check-config": trivexd_installed_check,
        "build/bin/trivexd --config FILE": trivexd_runs,
        "trivexd --check-config": trivexd_default_check,
        "mbpoll -m tcp -p PORT -a 1 -0 -r 0 -t 1 -c 32 -1 127.0.0.1": mbpoll_inputs,
        "mosquitto_sub -t 'trivex/#' -v": mqtt_sub,
        "mosquitto_pub -t trivex/kotelna/set/counter/3/preset -m '{\"value\": 1000, \"id\": \"x1\"}'": mqtt_pub,
        # Printed by scripts/gateway-demo.sh and scripts/gateway-mqtt-demo.sh.
        "mbpoll -m tcp -p $modbus_port -a 1 -0 -r 0 -t 3:hex -c 2 -1 127.0.0.1": mbpoll_inputs,
        "mbpoll -m tcp -p $modbus_port -a 1 -0 -r 0 -t 1 -c 32 -1 127.0.0.1": mbpoll_inputs,
        "mosquitto_sub -t 'trivex/kotelna/#' -v": mqtt_sub,
        "mosquitto_pub -t trivex/kotelna/set/counter/3/preset -m '{\"value\": 1000, \"id\": \"demo\"}'": mqtt_pub,
    }

    def test_every_command_runs_or_is_named(self):
        shown = readme_commands() + [hint for _, hint in script_hints()]
        unknown = [c for c in shown if c not in self.RUN and c not in SKIPPED]
        self.assertEqual(unknown, [], "commands neither run here nor named with a reason")
        stale = [c for c in list(self.RUN) + list(SKIPPED) if c not in shown]
        self.assertEqual(stale, [], "named here but no longer shown")
        for command in dict.fromkeys(shown):
            if command in self.RUN:
                with self.subTest(command=command):
                    self.RUN[command](self, command)

    def test_hints_of_the_demo_scripts_are_found(self):
        # The extraction itself: the gateway demo prints its two mbpoll lines.
        hints = [h for name, h in script_hints() if name == "gateway-demo.sh"]
        self.assertEqual(len([h for h in hints if h.startswith("mbpoll ")]), 2, hints)

    def test_versions_are_the_projects(self):
        version = project_version()
        for program in ("trivexctl", "trivexd", "qxsim"):
            r = self.run_ok([os.path.join(BIN, program), "--version"])
            self.assertEqual(r.stdout, f"{program} (Trivex) {version}\n")
        # The package file name that the README shows carries the same version.
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            self.assertEqual(set(re.findall(r"trivex_([0-9.]+)_amd64\.deb", f.read())), {version})


if __name__ == "__main__":
    BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
