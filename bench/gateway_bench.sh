#!/usr/bin/env bash
# The gateway's figures in one run (docs/performance.md), everything on loopback and pseudo-terminals:
#  a) Modbus TCP reads of the 64 counter registers by 1, 10 and 100 concurrent clients, trivexd
#     against a bare libmodbus server answering the same request from a static mapping;
#  b) the poll cycle of 4 modules on one 9600 Bd line (qxsim --wire-time, joined into one bus by
#     bench_gateway hub) against the wire time of the exchanges it carried;
#  c) trivexd's CPU share with 4 modules at the default periods and no client, on that line and
#     on 4 UDP lines.
# Usage: bench/gateway_bench.sh [SECONDS_PER_LOAD [PARTS [ROUNDS]]] (defaults 3, abc, 3): PARTS picks
# the parts to run (a alone: the reads); in a) each client count is loaded ROUNDS times, the two
# servers taking turns, and the median of each is shown, so that a moment of load on the machine
# counts against neither. Needs build/bin from the default build.
# Where it may (root), it runs every process it starts at a real-time priority, so that builds
# running beside it on the machine delay the timings less; the output says which.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$PWD/build/bin
load_seconds=${1:-3}
parts=${2:-abc}
rounds=${3:-3}
work=$PWD/build/bench-gateway
rm -rf "$work"
mkdir -p "$work"

pids=()
stop_all() {
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
    pids=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM
wait_for() { # $1: file, $2: pattern, $3: pid, $4: how many lines (default 1)
    for _ in $(seq 1 300); do
        [ "$(grep -c "$2" "$1")" -ge "${4:-1}" ] && return 0
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done
    cat "$1" >&2
    echo "gateway bench: no \"$2\" in $1" >&2
    exit 1
}
rt=()
if chrt -f 10 true 2>/dev/null; then
    rt=(chrt -f 10)
fi
start() { # $1: log; the rest: the command
    local log=$1
    shift
    "${rt[@]}" "$@" >"$log" 2>&1 &
    pids+=($!)
}
gateway_port() { sed -n 's/.*naslouchá na 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

echo "gateway bench: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $(loadavg)," \
    "$([ ${#rt[@]} -gt 0 ] && echo "real-time priority (${rt[*]})" || echo "ordinary priority")"
echo

# a) ------------------------------------------------------------------------------------------
field() { sed -n "s/.* $1 \([0-9.]*\).*/\1/p" <<<"$2"; }
if [[ $parts == *a* ]]; then
    start "$work/qxsim-a.log" "$bin/qxsim" --udp-port 0 --no-pty
    wait_for "$work/qxsim-a.log" '^ready' "${pids[-1]}"
    udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/qxsim-a.log")
    cat >"$work/a.ini" <<EOF
[server]
listen = 127.0.0.1
port = 0
max-clients = 200
[line lan]
kind = lan
ip = 127.0.0.1
port = $udp_port
[module m1]
line = lan
address = 1
unit = 1
EOF
    start "$work/trivexd-a.log" "$bin/trivexd" --config "$work/a.ini"
    wait_for "$work/trivexd-a.log" 'online' "${pids[-1]}"
    gw_port=$(gateway_port "$work/trivexd-a.log")
    start "$work/bare.log" "$bin/bench_gateway" bare
    wait_for "$work/bare.log" '^port' "${pids[-1]}"
    bare_port=$(sed -n 's/^port //p' "$work/bare.log")

    echo "a) reads of input registers 2..65 (32 counters), closed loop, $load_seconds s per load," \
        "$rounds rounds per row (medians; the ratio is the median of the rounds' ratios)"
    echo
    echo "| clients | bare req/s | trivexd req/s | ratio | ratios of the rounds | bare p99 | trivexd p99 | trivexd p50 | load avg |"
    echo "|---:|---:|---:|---:|---|---:|---:|---:|---|"
    median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
    for clients in 1 10 100; do
        brs="" grs="" ratios="" bp99="" gp99="" gp50=""
        for ((r = 0; r < rounds; r++)); do
            bare=$("${rt[@]}" "$bin/bench_gateway" load "$bare_port" 1 "$clients" "$load_seconds")
            gw=$("${rt[@]}" "$bin/bench_gateway" load "$gw_port" 1 "$clients" "$load_seconds")
            br=$(field rate "$bare")
            gr=$(field rate "$gw")
            brs+=" $br" grs+=" $gr" bp99+=" $(field p99_us "$bare")" gp99+=" $(field p99_us "$gw")" gp50+=" $(field p50_us "$gw")"
            ratios+=" $(awk -v g="$gr" -v b="$br" 'BEGIN { printf "%.2f", g / b }')"
        done
        printf '| %d | %s | %s | %s | %s | %s µs | %s µs | %s µs | %s |\n' "$clients" "$(median <<<"$brs")" \
            "$(median <<<"$grs")" "$(median <<<"$ratios")" "${ratios# }" "$(median <<<"$bp99")" \
            "$(median <<<"$gp99")" "$(median <<<"$gp50")" "$(loadavg)"
    done
    echo
    stop_all
fi

if [[ $parts != *[bc]* ]]; then
    exit 0
fi
# b) and c) on one line ----------------------------------------------------------------------
# A folder of its own for trivexd and its serial library, whose kdrvports.conf makes COM1 the bus.
mkdir -p "$work/gw"
cp "$bin/trivexd" "$bin/libKSER410.so" "$work/gw/"
printf 'COM1 = %s\n' "$work/bus" >"$work/gw/kdrvports.conf"
for a in 1 2 3 4; do
    start "$work/qxsim-m$a.log" "$bin/qxsim" --no-udp --wire-time --address "$a" --pty-link "$work/m$a"
    wait_for "$work/qxsim-m$a.log" '^ready' "${pids[-1]}"
done
warmup=6
window=20
start "$work/hub.log" "$bin/bench_gateway" hub "$work/bus" "$warmup" "$window" "$work/m1" "$work/m2" "$work/m3" "$work/m4"
hub_pid=${pids[-1]}
wait_for "$work/hub.log" '^ready' "$hub_pid"
{
    echo "[server]"
    echo "listen = 127.0.0.1"
    echo "port = 0"
    echo "[line bus]"
    echo "kind = com"
    echo "com = 1"
    echo "speed = 9600"
    for a in 1 2 3 4; do
        printf '[module m%d]\nline = bus\naddress = %d\nunit = %d\n' "$a" "$a" "$a"
    done
} >"$work/b.ini"
hub_start=$(date +%s.%N)
start "$work/trivexd-b.log" "$work/gw/trivexd" --config "$work/b.ini"
gw_pid=${pids[-1]}
wait_for "$work/trivexd-b.log" 'online' "$gw_pid" 4
# The hub's window starts $warmup s after it did; the CPU share is taken over the same window.
sleep "$(awk -v s="$hub_start" -v w="$warmup" -v n="$(date +%s.%N)" 'BEGIN { d = s + w - n; print (d > 0 ? d : 0) }')"
t0=$(cpu_ticks "$gw_pid")
sleep "$window"
t1=$(cpu_ticks "$gw_pid")
wait_for "$work/hub.log" '^window_s' "$hub_pid"
# A module that missed a reply (a starved process on a loaded machine) costs the line its time-out.
offline=$(grep -c offline "$work/trivexd-b.log" || true)
hub=$(grep '^window_s' "$work/hub.log")
requests=$(field request_bytes "$hub")
replies=$(field reply_bytes "$hub")
tck=$(getconf CLK_TCK)
awk -v w="$window" -v q="$requests" -v r="$replies" 'BEGIN {
    bits = 10; baud = 9600                      # Quilink-2: 8N1; request 10 bytes, reply 9
    n = r / 9
    floor = (q + r) * bits / baud               # the characters of these exchanges on the wire
    silence = n * 0.002                         # the 2 ms the master must leave before each request
    printf "b) 4 modules on one line at 9600 Bd, default periods (the counters keep the line busy), %d s window\n\n", w
    printf "| exchanges | bytes (req + reply) | wire floor | floor + 2 ms silences | measured | measured / floor | measured / (floor + silences) | per exchange |\n"
    printf "|---:|---:|---:|---:|---:|---:|---:|---:|\n"
    printf "| %d | %d + %d | %.2f s | %.2f s | %.2f s | %.3f | %.3f | %.2f ms (floor %.2f ms) |\n\n", \
        n, q, r, floor, floor + silence, w, w / floor, w / (floor + silence), 1000 * w / n, 1000 * floor / n
}'
printf 'Mean time a request waits for its reply (module side, through the hub; the wire floor %s): %s ms; mean gap from a reply to the next request (the gateway and its driver; the protocol asks 2 ms): %s ms\n' \
    "19.79 ms" "$(field module_ms "$hub")" "$(field master_gap_ms "$hub")"
[ "$offline" -eq 0 ] || echo "($offline times a module went offline during the run: $(grep offline "$work/trivexd-b.log" | tr '\n' ' '))"
echo
echo "c) trivexd CPU, 4 modules at the default periods, no client"
echo
echo "| line | CPU over the window | share of one core | load avg |"
echo "|---|---:|---:|---|"
awk -v a="$t0" -v b="$t1" -v t="$tck" -v w="$window" -v l="$(loadavg)" \
    'BEGIN { printf "| 4 modules on one 9600 Bd line | %.2f s in %d s | %.2f %% | %s |\n", (b - a) / t, w, 100 * (b - a) / t / w, l }'
stop_all

# c) on 4 UDP lines: the exchanges take microseconds, so every period is kept ------------------
{
    echo "[server]"
    echo "listen = 127.0.0.1"
    echo "port = 0"
} >"$work/c.ini"
for a in 1 2 3 4; do
    start "$work/qxsim-u$a.log" "$bin/qxsim" --udp-port 0 --no-pty
    wait_for "$work/qxsim-u$a.log" '^ready' "${pids[-1]}"
    port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/qxsim-u$a.log")
    printf '[line lan%d]\nkind = lan\nip = 127.0.0.1\nport = %s\n[module u%d]\nline = lan%d\naddress = 1\nunit = %d\n' \
        "$a" "$port" "$a" "$a" "$a" >>"$work/c.ini"
done
start "$work/trivexd-c.log" "$bin/trivexd" --config "$work/c.ini"
gw_pid=${pids[-1]}
wait_for "$work/trivexd-c.log" 'online' "$gw_pid" 4
sleep 2
t0=$(cpu_ticks "$gw_pid")
sleep "$window"
t1=$(cpu_ticks "$gw_pid")
awk -v a="$t0" -v b="$t1" -v t="$tck" -v w="$window" -v l="$(loadavg)" \
    'BEGIN { printf "| 4 modules on 4 UDP lines | %.2f s in %d s | %.2f %% | %s |\n", (b - a) / t, w, 100 * (b - a) / t / w, l }'
