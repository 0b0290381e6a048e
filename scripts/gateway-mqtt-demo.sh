#!/usr/bin/env bash
# The gateway on MQTT in one command: a simulated module, a Mosquitto broker on 127.0.0.1, trivexd
# publishing the module into it, and mosquitto_sub printing what arrives. After a few seconds of
# inputs a mosquitto_pub command presets counter 3 and its result is printed; then everything
# started here is stopped again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-6}

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target trivexd qxsim KNX1410 >/dev/null

bin=$root/build/bin
demo=$(mktemp -d /tmp/trivexd-mqtt-demo.XXXXXX)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    rm -rf "$demo"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
broker_port=$(free_port)

printf 'user %s\npersistence false\nlistener %s 127.0.0.1\nallow_anonymous true\n' "$(id -un)" "$broker_port" \
    >"$demo/broker.conf"
mosquitto -c "$demo/broker.conf" >"$demo/broker.log" 2>&1 &
pids+=($!)

"$bin/qxsim" --bind 127.0.0.1 --udp-port 0 --no-pty >"$demo/qxsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$demo/qxsim.out" && break; sleep 0.1; done
udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$demo/qxsim.out")

cp "$bin/trivexd" "$bin/libKNX1410.so" "$demo/"
cat >"$demo/trivexd.ini" <<INI
[server]
port = 0

[mqtt]
host = 127.0.0.1
port = $broker_port

[line lan]
kind = lan
ip = 127.0.0.1
port = $udp_port

[module kotelna]
line = lan
address = 1
unit = 1
writes = yes
INI
"$demo/trivexd" --config "$demo/trivexd.ini" 2>"$demo/trivexd.log" &
pids+=($!)

echo "== ${seconds} s of: mosquitto_sub -t 'trivex/kotelna/#' -v"
timeout "$seconds" mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'trivex/kotelna/#' -v || true

echo "== mosquitto_pub -t trivex/kotelna/set/counter/3/preset -m '{\"value\": 1000, \"id\": \"demo\"}'"
timeout 10 mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t trivex/kotelna/result -v -C 1 &
sub=$!
sleep 0.5
mosquitto_pub -h 127.0.0.1 -p "$broker_port" -t trivex/kotelna/set/counter/3/preset -m '{"value": 1000, "id": "demo"}'
wait "$sub" || true
echo "== trivexd log"
cat "$demo/trivexd.log"
