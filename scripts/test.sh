#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds Trivex and runs every test suite.
# Each stage's time is printed at the end (and after a failure), so that the whole stays measured.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "=== stage: $name"
    "$@"
    timings+=("$(printf '%-34s %5d s' "$name" $((SECONDS - start)))")
}
report() {
    local status=$?
    echo "=== stage times"
    printf '%s\n' "${timings[@]}"
    printf '%-34s %5d s\n' "all" "$SECONDS"
    rm -f "${leftovers_baseline:-}"
    exit "$status"
}
trap report EXIT

# What the suites leave running fails their stage (scripts/leftovers.py): every program the tests
# start carries this mark, and what ran before the suites is recorded so that it is never named.
export TRIVEX_TEST_RUN="$$.$(date +%s%N)"
leftovers_baseline=
run_suites() { # ctest arguments
    local status=0
    ctest "$@" || status=$?
    scripts/leftovers.py check "$leftovers_baseline" || status=1
    return $status
}

default_suites() {
    cmake --preset default
    cmake --build --preset default -j 2
    run_suites --preset default
    # A short run of the module command benchmark against the simulator, so that CI logs show the figures.
    build/bin/bench_module_command --benchmark_min_time=0.5
}
sanitizer_suites() {
    cmake --preset "$1"
    cmake --build --preset "$1" -j 2
    run_suites --preset "$1"
}

stage "packages" scripts/install-deps.sh
leftovers_baseline=$(mktemp)
scripts/leftovers.py start "$leftovers_baseline"
# Every C and C++ source in the form of .clang-format (cmake --build build --target format fixes it).
stage "format check" scripts/format.sh --check
stage "build, suites, benchmark" default_suites
# Every fuzz target for a short, bounded time (clang, libFuzzer, ASan and UBSan); docs/fuzzing.md
# tells how to run longer campaigns.
stage "fuzz" scripts/fuzz.sh
# The Debian package: lintian, installed with apt, the installed program and gateway started as an
# operator and as the gateway's own user.
stage "package" scripts/package-check.sh
# The same suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
stage "asan" sanitizer_suites asan
# The threaded suites (label `threaded`) under ThreadSanitizer; the preset builds only their programs.
stage "tsan" sanitizer_suites tsan
# The Windows build under wine: export tables, core and binding suites, end to end against qxsim.
stage "windows" scripts/windows-check.sh
# The driver libraries as 32-bit x86 code under qemu-i386: their own code on 32 bits and the bytes
# every export removes from the stack. The PE32 files under wine32 on qemu-i386
# (scripts/windows32-check.sh) take 12 to 20 minutes, more than this command's budget has left; README.md
# says how to run them.
stage "i386" scripts/i386-check.sh
