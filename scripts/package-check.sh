#!/usr/bin/env bash
# Builds the Debian package of Trivex and checks it: lintian finds no error, it installs with apt,
# and the installed program, started as its menu entry starts it (offscreen, as an operator without
# root), finds its driver libraries and its help document, connects to the installed simulator, and
# keeps its settings in the operator's configuration folder across a restart. The gateway: its
# system user, its example configuration, and its unit's ExecStart run as that user (systemd itself
# does not run here) serving the installed simulator to a standard Modbus TCP client, reloading its
# configuration with the unit's ExecReload; the unit's sandbox rated by systemd-analyze at 2.0 or
# less. The package is purged again at the end.
#
# It installs on this machine (root or sudo), so it refuses to run where trivex is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
fail() { echo "package check: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

tools=()
for p in lintian desktop-file-utils python3-pymodbus; do
    installed "$p" || tools+=("$p")
done
if [ ${#tools[@]} -gt 0 ]; then
    echo "Installing: ${tools[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${tools[@]}" ||
        { "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q && "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${tools[@]}"; }
fi
installed trivex && fail "trivex is installed on this machine; remove it first (apt-get purge trivex)"

cmake --preset default >/dev/null
cmake --build --preset default -j 2
rm -f build/trivex_*.deb
(cd build && cpack -G DEB)
debs=(build/trivex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in build/, found: ${debs[*]}"
deb=${debs[0]}

echo "== lintian $deb"
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

scratch=$(mktemp -d)
sim_pid=
gw_pid=
cleanup() {
    if [ -n "$gw_pid" ]; then
        kill "$gw_pid" 2>/dev/null || true
        wait "$gw_pid" 2>/dev/null || true
    fi
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if installed trivex; then
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 purge -y -q trivex >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== contents"
dpkg-deb -x "$deb" "$scratch/unpacked"
(cd "$scratch/unpacked" && find . ! -type d | sort) | tee "$scratch/contents"
for f in usr/lib/trivex/trivex usr/lib/trivex/qxsim usr/lib/trivex/trivex_Napoveda.pdf usr/bin/trivex \
    usr/share/applications/trivex.desktop usr/share/icons/hicolor/48x48/apps/trivex.png \
    usr/share/doc/trivex/copyright usr/lib/trivex/trivexd usr/lib/trivex/trivexctl usr/bin/trivexd \
    usr/bin/trivexctl lib/systemd/system/trivexd.service etc/trivex/trivexd.ini etc/trivex/kdrvports.conf \
    usr/share/man/man8/trivexd.8.gz usr/share/man/man1/trivexctl.1.gz usr/share/man/man1/qxsim.1.gz \
    usr/share/doc/trivex/gateway.md usr/share/doc/trivex/drivers.md usr/lib/trivex/civetweb-tls/libssl.so \
    usr/lib/trivex/civetweb-tls/libcrypto.so; do
    grep -qx "./$f" "$scratch/contents" || fail "the package lacks /$f"
done
for lib in KSER410 KDX410 KDX1410 KUX1410 KNX1410 KMSER410 KDX1440Q; do
    grep -qx "./usr/lib/trivex/lib$lib.so" "$scratch/contents" || fail "the package lacks lib$lib.so"
done
# The gateway's console, in the folder where trivexd looks for it by default.
for f in index.html module.html console.css console.js overview.js module.js; do
    grep -qx "./usr/lib/trivex/web/$f" "$scratch/contents" || fail "the package lacks /usr/lib/trivex/web/$f"
done
# Only the program's own files: no test, test driver library, benchmark or build tool.
[ "$(grep -c '^\./usr/lib/trivex/[^/]*$' "$scratch/contents")" -eq 12 ] || fail "unexpected files in /usr/lib/trivex"
grep -Ei 'test|bench|testdrv|helppdf|appicon|stand_in' "$scratch/contents" && fail "the package holds test or build files"
desktop-file-validate "$scratch/unpacked/usr/share/applications/trivex.desktop" || fail "the menu entry is not valid"

echo "== apt-get install ./$deb"
# Without the recommended packages: the check needs no PDF viewer, and leaves less behind.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "./$deb"

# The operator: without root, whose rights would let the program write into /usr/lib/trivex.
operator=()
if [ "$(id -u)" -eq 0 ]; then
    operator=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 755 "$scratch"
home="$scratch/home"
mkdir -p "$home/.config/trivex" "$scratch/run"
mkdir -m 700 "$scratch/run/xdg"
cp build/tests/package/liboperator_stand_in.so "$scratch/"
chmod 644 "$scratch/liboperator_stand_in.so"
# COM1 of this operator is the simulator's pseudo-terminal: the libraries find the mapping in the
# operator's folder, as theirs is not writable.
printf 'COM1 = %s\n' "$scratch/run/qx-tty" >"$home/.config/trivex/kdrvports.conf"
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$home" "$scratch/run"
fi

# A module version of its own, so that the identification is seen to come from this simulator.
"${operator[@]}" /usr/lib/trivex/qxsim --module-version 1.07 --udp-port 0 --pty-link "$scratch/run/qx-tty" >"$scratch/run/qxsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready' "$scratch/run/qxsim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready' "$scratch/run/qxsim.log" || { cat "$scratch/run/qxsim.log" >&2; fail "qxsim did not start"; }
udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/run/qxsim.log")
[ -n "$udp_port" ] || fail "qxsim reported no UDP port"

# Started as the menu starts it: the command of Exec= in the folder of Path=.
entry=/usr/share/applications/trivex.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
work_dir=$(sed -n 's/^Path=//p' "$entry")
start_program() { # $1: what the stand-in does; output to $scratch/run.out
    (cd "$work_dir" && "${operator[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" \
        XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$scratch/run/xdg" QT_QPA_PLATFORM=offscreen TRIVEX_CHECK="$1" \
        LD_PRELOAD="$scratch/liboperator_stand_in.so" timeout 120 $exec_line) >"$scratch/run.out" 2>&1 ||
        { cat "$scratch/run.out" >&2; fail "the installed program did not end normally"; }
    cat "$scratch/run.out"
}
expect() { grep -qxF "check: $1" "$scratch/run.out" || fail "the installed program did not report: $1"; }

echo "== $exec_line in $work_dir: connect over COM1 and UDP port $udp_port, open the help, close"
start_program "connect:1:$udp_port"
expect "kind 0: Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.1.07"
expect "library /usr/lib/trivex/libKSER410.so"
expect "kind 4: Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.1.07"
expect "library /usr/lib/trivex/libKNX1410.so"
expect "status bar  Modul  QX-7146C v.1.07"
expect "help /usr/lib/trivex/trivex_Napoveda.pdf"
expect "closed"
[ ! -e /usr/lib/trivex/trivex.ini ] || fail "the program wrote its settings into /usr/lib/trivex"
ini="$home/.config/trivex/trivex.ini"
[ -f "$ini" ] || fail "no settings in $ini"
LC_ALL=C grep -aq "^Rozhran.=NX-1410" "$ini" && grep -aq "^UDP port=$udp_port" "$ini" ||
    { cat -v "$ini" >&2; fail "$ini does not hold the connection"; }

echo "== restarted: the connection dialog shows the saved connection"
start_program show
expect "shown kind 4, 127.0.0.1, UDP port $udp_port"

echo "== /usr/bin/trivexctl as the operator: identify over UDP port $udp_port"
"${operator[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    timeout 60 /usr/bin/trivexctl --kind lan --ip 127.0.0.1 --port "$udp_port" identify >"$scratch/ctl.out" 2>&1 ||
    { cat "$scratch/ctl.out" >&2; fail "the installed trivexctl did not identify the module"; }
cat "$scratch/ctl.out"
grep -qx "Modul: QX-7146C v.1.07" "$scratch/ctl.out" || fail "the installed trivexctl did not reach the simulator"

echo "== the gateway: user, configuration, unit"
unit=/lib/systemd/system/trivexd.service
unit_key() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
gw_user=$(unit_key User)
gw_group=$(unit_key Group)
gw_groups=$(unit_key SupplementaryGroups)
[ -n "$gw_user" ] && [ "$gw_user" != root ] || fail "the unit runs as root"
id "$gw_user" >/dev/null 2>&1 || fail "no user $gw_user"
[ "$(id -u "$gw_user")" -lt 1000 ] || fail "$gw_user is not a system user"
id -nG "$gw_user" | tr ' ' '\n' | grep -qx dialout || fail "$gw_user is not in dialout"
# Configuring again changes nothing and fails on nothing.
"${sudo[@]}" /var/lib/dpkg/info/trivex.postinst configure 1.01 || fail "postinst is not idempotent"
[ "$(getent passwd "$gw_user" | wc -l)" -eq 1 ] || fail "$gw_user twice"
[ "$(stat -c '%U:%G %a' /etc/trivex/trivexd.ini)" = "root:$gw_group 640" ] ||
    fail "/etc/trivex/trivexd.ini: $(stat -c '%U:%G %a' /etc/trivex/trivexd.ini)"
if command -v systemd-analyze >/dev/null; then
    # Without systemd running the manual pages are the only thing it cannot look up here.
    systemd-analyze verify --man=no "$unit" || fail "systemd-analyze verify $unit"
    # The sandbox as systemd rates it, from the unit file alone: 2.0 at most (the scale is 0 to 10).
    systemd-analyze security --offline=yes --no-pager "$unit" >"$scratch/security" 2>&1 || true
    exposure=$(sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*$/\1/p' "$scratch/security")
    [ -n "$exposure" ] || { cat "$scratch/security" >&2; fail "systemd-analyze security rated nothing"; }
    echo "exposure of $unit: $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
        { grep '✗' "$scratch/security" >&2; fail "exposure $exposure is above 2.0"; }
fi

# The unit's own command line, user, groups, environment and capabilities.
exec_start=$(unit_key ExecStart)
read -r -a gw_command <<<"$exec_start"
config=$(printf '%s\n' "${gw_command[@]}" | sed -n '/^--config$/{n;p}')
[ "$config" = /etc/trivex/trivexd.ini ] || fail "ExecStart takes no /etc/trivex/trivexd.ini: $exec_start"
read -r -a gw_env <<<"$(unit_key Environment)"
caps=()
for cap in $(unit_key AmbientCapabilities); do
    c=$(echo "${cap#CAP_}" | tr 'A-Z' 'a-z')
    caps+=(--inh-caps="+$c" --ambient-caps="+$c")
done
as_unit=(setpriv --reuid="$gw_user" --regid="$gw_group" --groups="$gw_groups" "${caps[@]}" --no-new-privs
    env -i PATH=/usr/local/bin:/usr/bin:/bin "${gw_env[@]}")

echo "== ${gw_command[0]} --check-config as $gw_user: the example configuration"
"${as_unit[@]}" "${gw_command[@]}" --check-config || fail "the example configuration is refused"

# The example with the simulator's UDP port, and port 502 unless another server holds it.
modbus_port=502
if ! "${sudo[@]}" /usr/bin/python3 -c 'import socket; socket.socket().bind(("127.0.0.1", 502))' 2>/dev/null; then
    modbus_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
"${sudo[@]}" sed -i -e "/^\[line lan\]/,/^\[/s/^port = .*/port = $udp_port/" \
    -e "/^\[server\]/,/^\[/s/^port = .*/port = $modbus_port/" "$config"
grep -q "^port = $udp_port" "$config" && grep -q "^port = $modbus_port" "$config" ||
    fail "the example configuration no longer has the ports this check sets"

echo "== $exec_start as $gw_user: Modbus TCP on 127.0.0.1:$modbus_port, module on UDP port $udp_port"
"${as_unit[@]}" "${gw_command[@]}" 2>"$scratch/trivexd.log" &
gw_pid=$!
for _ in $(seq 1 100); do
    grep -q 'online' "$scratch/trivexd.log" && break
    kill -0 "$gw_pid" 2>/dev/null || break
    sleep 0.1
done
cat "$scratch/trivexd.log"
grep -q "online: *QX-7146C v.1.07" "$scratch/trivexd.log" || fail "the gateway did not reach the simulator"
# Unit 1: online, and its inputs walking as the simulator walks them.
/usr/bin/python3 - "$modbus_port" <<'PY' || fail "a Modbus TCP client did not read the module through the gateway"
import sys, time
from pymodbus.client import ModbusTcpClient
client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=2)
assert client.connect(), "no connection"
online = client.read_input_registers(68, 1, slave=1)
assert not online.isError() and online.registers == [1], online
seen = set()
for _ in range(20):
    bits = client.read_discrete_inputs(0, 32, slave=1)
    assert not bits.isError(), bits
    word = sum(1 << i for i, b in enumerate(bits.bits[:32]) if b)
    assert bin(word).count("1") == 1, hex(word)  # one walking input
    seen.add(word)
    time.sleep(0.1)
print("inputs read:", " ".join(hex(w) for w in sorted(seen)))
assert len(seen) > 1, "the inputs did not change"
absent = client.read_input_registers(0, 2, slave=2)
assert absent.isError() and absent.exception_code == 0x0A, absent
client.close()
PY
# Reload with the unit's own command: a line and a module added appear as unit 2 while unit 1 is
# served on; a faulty file is logged, fault by fault, and changes nothing.
reload=$(unit_key ExecReload)
reload=${reload//\$MAINPID/$gw_pid}
[ -n "$reload" ] || fail "the unit has no ExecReload"
read_unit() { # $1: unit id; succeeds when the module there is online
    /usr/bin/python3 - "$modbus_port" "$1" <<'PY'
import sys
from pymodbus.client import ModbusTcpClient
client = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=2)
assert client.connect(), "no connection"
online = client.read_input_registers(68, 1, slave=int(sys.argv[2]))
client.close()
assert not online.isError() and online.registers == [1], online
PY
}
wait_log() { # $1: pattern
    for _ in $(seq 1 100); do
        grep -q "$1" "$scratch/trivexd.log" && return 0
        sleep 0.1
    done
    cat "$scratch/trivexd.log" >&2
    return 1
}
echo "== $reload: a line and a module added"
printf '\n[line lan2]\nkind = lan\nip = 127.0.0.1\nport = %s\n[module added]\nline = lan2\naddress = 1\nunit = 2\n' \
    "$udp_port" | "${sudo[@]}" tee -a "$config" >/dev/null
# The console as installed, on a free port of loopback.
printf '[http]\nport = 0\n' | "${sudo[@]}" tee -a "$config" >/dev/null
"${sudo[@]}" $reload
wait_log 'modul „added“ online' || fail "the module added did not come online after the reload"
wait_log 'HTTP: konzole ze složky /usr/lib/trivex/web$' || fail "the gateway does not take the console from the package"
http_port=$(sed -n 's/.*HTTP (metriky a API) naslouchá na 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/trivexd.log" | tail -1)
/usr/bin/python3 - "$http_port" <<'PY' || fail "the installed console's page is not served"
import sys, urllib.request
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/", timeout=5) as r:
    assert r.status == 200 and r.headers["Content-Type"] == "text/html; charset=utf-8", r.headers
    assert b'<script src="console.js"' in r.read()
with urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/console.js", timeout=5) as r:
    assert r.status == 200
PY
read_unit 2 || fail "unit 2 is not served after the reload"
read_unit 1 || fail "unit 1 is not served after the reload"
echo "== $reload: a faulty file"
printf '[module bad]\nline = lan\naddress = 300\nunit = 9\n' | "${sudo[@]}" tee -a "$config" >/dev/null
bad_line=$(grep -n '^address = 300$' "$config" | cut -d: -f1)
"${sudo[@]}" $reload
wait_log "$config:$bad_line: klíč „address“" || fail "the fault of the file is not logged"
wait_log 'běží dál s dosavadní' || fail "the gateway did not say it runs on"
kill -0 "$gw_pid" 2>/dev/null || fail "the gateway ended on a faulty file"
read_unit 1 && read_unit 2 || fail "the gateway no longer serves its units after a faulty file"
cat "$scratch/trivexd.log"

kill -TERM "$gw_pid"
rc=0
wait "$gw_pid" || rc=$?
gw_pid=
[ "$rc" -eq 0 ] || fail "the gateway ended with $rc on SIGTERM"

echo "== purge"
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 purge -y -q trivex >/dev/null
[ ! -e /etc/trivex ] && [ ! -e "$unit" ] && [ ! -e /usr/bin/trivexd ] || fail "the purge left files behind"

echo "package check: passed ($deb)"
