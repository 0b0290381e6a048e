#!/usr/bin/env bash
# The gateway in one command: the simulated module (qxsim on a UDP port of 127.0.0.1), trivexd
# serving it as Modbus TCP unit 1 and its web console on 127.0.0.1, and mbpoll, a standard Modbus TCP client, reading
# the module's inputs through the gateway a few times. Everything it starts is stopped again on
# exit and on Ctrl+C. With --wait it leaves both running until Ctrl+C, for a client of your own.
#
# Builds what is missing into build/ and works in build/demo-gateway/.
set -euo pipefail
cd "$(dirname "$0")/.."

wait_for_ctrl_c=false
case "${1:-}" in
    --wait) wait_for_ctrl_c=true ;;
    "") ;;
    *) echo "usage: $0 [--wait]" >&2; exit 2 ;;
esac

scripts/install-deps.sh
if [ ! -x build/bin/trivexd ] || [ ! -x build/bin/qxsim ] || [ ! -f build/bin/libKNX1410.so ]; then
    [ -f build/build.ninja ] || cmake --preset default
    cmake --build build -j 2 --target trivexd qxsim KNX1410
fi

demo=build/demo-gateway
mkdir -p "$demo"
pids=()
stop() {
    # Newest first: the gateway before the module it polls.
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    pids=()
}
trap stop EXIT
trap 'exit 130' INT TERM

wait_for() { # $1: file, $2: pattern, $3: pid
    for _ in $(seq 1 100); do
        grep -q "$2" "$1" && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    cat "$1" >&2
    return 1
}

build/bin/qxsim --udp-port 0 --no-pty >"$demo/qxsim.log" 2>&1 &
pids+=($!)
wait_for "$demo/qxsim.log" '^ready' "${pids[-1]}" || { echo "qxsim did not start" >&2; exit 1; }
udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/qxsim.log")

# Port 0: the gateway takes a free port and names it in its log.
cat >"$demo/trivexd.ini" <<EOF
; Written by scripts/gateway-demo.sh on every run.
[server]
listen = 127.0.0.1
port = 0

; The console's pages from the source folder; only this machine reaches them.
[http]
listen = 127.0.0.1
port = 0
web-root = $PWD/tools/trivexd/web

[line sim]
kind = lan
ip = 127.0.0.1
port = $udp_port

[module demo]
line = sim
address = 1
unit = 1
inputs-period = 100
writes = yes
EOF
build/bin/trivexd --config "$demo/trivexd.ini" 2>"$demo/trivexd.log" &
pids+=($!)
wait_for "$demo/trivexd.log" 'online' "${pids[-1]}" || { echo "trivexd did not reach qxsim" >&2; exit 1; }
modbus_port=$(sed -n 's/.*Modbus TCP server naslouchá na 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/trivexd.log")
http_port=$(sed -n 's/.*HTTP (metriky a API) naslouchá na 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/trivexd.log")
cat "$demo/trivexd.log"
echo
echo "qxsim: UDP 127.0.0.1:$udp_port; trivexd: Modbus TCP 127.0.0.1:$modbus_port, unit 1"
echo "Console: http://127.0.0.1:$http_port/ (module: http://127.0.0.1:$http_port/module.html?module=demo)"
echo

# Input registers 0 and 1: the 32 inputs, high word first; 68: online flag; 69 and 70: age in ms.
read_registers() { # $1: first, $2: count, $3: type
    timeout 5 mbpoll -q -m tcp -p "$modbus_port" -a 1 -0 -r "$1" -c "$2" -t "$3" -1 127.0.0.1 |
        awk '/^\[/ { printf "%s ", $2 }'
}
# mbpoll counts references from 1 even with -0 unless -r says where to start.
echo "Five times the inputs, with: mbpoll -m tcp -p $modbus_port -a 1 -0 -r 0 -t 3:hex -c 2 -1 127.0.0.1"
for i in 1 2 3 4 5; do
    read -r high low <<<"$(read_registers 0 2 3:hex)"
    read -r online <<<"$(read_registers 68 1 3)"
    read -r age_high age_low <<<"$(read_registers 69 2 3)"
    printf '  inputs 0x%04x%04x   online %s   age %d ms\n' "$high" "$low" "$online" $((age_high * 65536 + age_low))
    sleep 0.5
done

if $wait_for_ctrl_c; then
    echo
    echo "Console: http://127.0.0.1:$http_port/"
    echo "Both keep running; Ctrl+C stops them. Try: mbpoll -m tcp -p $modbus_port -a 1 -0 -r 0 -t 1 -c 32 -1 127.0.0.1"
    wait "${pids[@]}"
fi
