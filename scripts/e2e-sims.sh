# Sourced by the wine checks: the module simulator twice, running natively beside wine (Quilink-2
# over loopback UDP and a pseudo-terminal, Modbus RTU on a pseudo-terminal), for wine_e2e_tests.exe.
e2e_sims=()
e2e_sim_logs=

# Exports where the two listen: TRIVEX_E2E_UDP_PORT, TRIVEX_E2E_QUILINK_PTY, TRIVEX_E2E_MODBUS_PTY.
start_e2e_sims() {
    # Built here when the native build has not.
    if [[ ! -x build/bin/qxsim ]]; then
        cmake --preset default >/dev/null
        cmake --build --preset default --target qxsim
    fi
    e2e_sim_logs=$(mktemp -d)
    start_e2e_sim "$e2e_sim_logs/quilink.log" --protocol quilink --udp-port 0
    start_e2e_sim "$e2e_sim_logs/modbus.log" --protocol modbus --no-udp
    export TRIVEX_E2E_UDP_PORT TRIVEX_E2E_QUILINK_PTY TRIVEX_E2E_MODBUS_PTY
    TRIVEX_E2E_UDP_PORT=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$e2e_sim_logs/quilink.log")
    TRIVEX_E2E_QUILINK_PTY=$(sed -n 's/^pty //p' "$e2e_sim_logs/quilink.log")
    TRIVEX_E2E_MODBUS_PTY=$(sed -n 's/^pty //p' "$e2e_sim_logs/modbus.log")
}

start_e2e_sim() { # log, args...
    local log=$1
    shift
    build/bin/qxsim --freeze "$@" </dev/null >"$log" 2>&1 &
    e2e_sims+=($!)
    for _ in $(seq 100); do
        grep -q '^ready' "$log" && return 0
        sleep 0.05
    done
    echo "qxsim did not start: $(cat "$log")" >&2
    return 1
}

# SIGTERM, at most 5 s for the exit, SIGKILL after that; each reaped.
stop_e2e_sims() {
    local pid
    for pid in "${e2e_sims[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${e2e_sims[@]}"; do
        for _ in $(seq 50); do
            # Ended once it is gone or a zombie waiting to be reaped.
            [[ $(sed -n 's/^[0-9]* (.*) \(.\) .*/\1/p' "/proc/$pid/stat" 2>/dev/null) =~ ^[^Z]$ ]] || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    e2e_sims=()
    if [[ -n $e2e_sim_logs ]]; then rm -rf "$e2e_sim_logs"; fi
}
