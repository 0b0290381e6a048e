#!/usr/bin/env bash
# Builds the libFuzzer targets (cmake --preset fuzz) and runs each fuzz_* for a short, bounded time,
# starting from its seed corpus in fuzz/corpus/<name>/. The corpus in the repository is only read:
# every run works on a scratch copy. Exits non-zero when a target found a fault; the input that
# shows it is kept in build-fuzz/fuzz-faults/.
#
#   scripts/fuzz.sh                  every target, 20 s each
#   FUZZ_SECONDS=600 scripts/fuzz.sh private_profile cp1250
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

scratch=$(mktemp -d "${TMPDIR:-/tmp}/trivex-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
faults=build-fuzz/fuzz-faults

if [ $# -gt 0 ]; then
    targets=()
    for name in "$@"; do targets+=("build-fuzz/fuzz/fuzz_$name"); done
else
    targets=(build-fuzz/fuzz/fuzz_*)
fi

failed=()
for exe in "${targets[@]}"; do
    [ -f "$exe" ] && [ -x "$exe" ] || { echo "no fuzz target $exe" >&2; failed+=("$exe"); continue; }
    name=${exe##*/fuzz_}
    work=$scratch/$name
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ -d "fuzz/corpus/$name" ]; then
        cp -R "fuzz/corpus/$name/." "$work/corpus/"
    fi
    # A single input that takes more than 10 s counts as a fault, as does one that needs 2 GB.
    if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
        echo "fuzz_$name: ${runs:-?} inputs in ${seconds} s, no fault"
    else
        echo "fuzz_$name: FAULT"
        tail -n 40 "$work/log"
        mkdir -p "$faults"
        cp "$work/artifacts/"* "$faults/" 2>/dev/null || true
        failed+=("fuzz_$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "Faults found by: ${failed[*]} (inputs in $faults)" >&2
    exit 1
fi
