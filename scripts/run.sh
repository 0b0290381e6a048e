#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds Trivex, starts the simulated module and
# runs Trivex against it. Closing Trivex stops the simulator.
#
# Usage: scripts/run.sh [--port N]   (the simulator's UDP port, 5000 unless given)
#
# The demo runs from a folder of its own (build/demo) with its own trivex.ini, so the settings of
# a Trivex that runs from build/bin are never touched. The demo's settings file is written only
# where none exists: what the operator changes in the demo stays.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The LAN converter's usual port, or another one where that is taken; the simulator answers on
# 127.0.0.1 only.
udp_port=5000
port_given=false
while [ $# -gt 0 ]; do
    case "$1" in
        --port)
            [ $# -ge 2 ] || { echo "usage: $0 [--port N]" >&2; exit 2; }
            udp_port=$2; port_given=true; shift 2 ;;
        --port=*) udp_port=${1#--port=}; port_given=true; shift ;;
        *) echo "usage: $0 [--port N]" >&2; exit 2 ;;
    esac
done
case "$udp_port" in
    '' | *[!0-9]*) echo "--port takes a UDP port number 1 to 65535: $udp_port" >&2; exit 2 ;;
esac
if [ "$udp_port" -lt 1 ] || [ "$udp_port" -gt 65535 ]; then
    echo "--port takes a UDP port number 1 to 65535: $udp_port" >&2
    exit 2
fi

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target trivex trivexctl qxsim help_document \
    KSER410 KDX410 KDX1410 KUX1410 KNX1410 KMSER410 KDX1440Q

bin=build/bin
demo=build/demo
mkdir -p "$demo"
cp -f "$bin/trivex" "$bin/trivexctl" "$bin"/lib*.so "$bin/trivex_Napoveda.pdf" "$demo/"
tty_link="$root/$demo/qxsim-tty"

# Windows-1250 names, as the program stores them: [Připojení] Rozhraní=..., [COMx] Číslo portu=...
if [ ! -e "$demo/trivex.ini" ]; then
    printf '[P\xf8ipojen\xed]\r\nRozhran\xed=NX-1410\r\nAdresa=1\r\nRychlost=9600\r\n' >"$demo/trivex.ini"
    printf '[NX-1410]\r\nIP adresa=127.0.0.1\r\nUDP port=%s\r\nUDP timeout=1000\r\n' "$udp_port" >>"$demo/trivex.ini"
    printf '[COMx]\r\n\xc8\xedslo portu=1\r\n' >>"$demo/trivex.ini"
fi
# A port asked for replaces the one the demo's file holds (the key line is ASCII in either encoding).
if $port_given; then
    sed -i "s/^UDP port=[0-9]*\r\?\$/UDP port=$udp_port\r/" "$demo/trivex.ini"
fi
# COM1 of the demo is the simulator's pseudo-terminal, so the serial kinds can be tried too.
if [ ! -e "$demo/kdrvports.conf" ]; then
    printf '# COM numbers of the demo; see docs/drivers.md\nCOM1=%s\n' "$tty_link" >"$demo/kdrvports.conf"
fi

log="$demo/qxsim.log"
"$bin/qxsim" --bind 127.0.0.1 --udp-port "$udp_port" --pty-link "$tty_link" >"$log" 2>&1 &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT

for _ in $(seq 1 100); do
    grep -q '^ready' "$log" && break
    if ! kill -0 "$sim_pid" 2>/dev/null; then
        echo "The simulator did not start:" >&2
        cat "$log" >&2
        if grep -q "Address already in use" "$log"; then
            echo "UDP port $udp_port of 127.0.0.1 is taken; choose another with: scripts/run.sh --port 5001" >&2
        fi
        exit 1
    fi
    sleep 0.1
done
grep -q '^ready' "$log" || { echo "The simulator did not report ready:" >&2; cat "$log" >&2; exit 1; }
echo "Simulated module QX-7146C, address 1:"
grep -v '^ready' "$log" | sed 's/^/  /'
echo "In Trivex: Připojení -> Inicializace připojení (LAN konvertor NX-1410, 127.0.0.1:$udp_port)."

cd "$demo"
./trivex
