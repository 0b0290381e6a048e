#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds Trivex and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Every C and C++ source in the form of .clang-format (cmake --build build --target format fixes it).
scripts/format.sh --check

cmake --preset default
cmake --build --preset default -j 2
ctest --preset default
# A short run of the module command benchmark against the simulator, so that CI logs show the figures.
build/bin/bench_module_command --benchmark_min_time=0.5

# Every fuzz target for a short, bounded time (clang, libFuzzer, ASan and UBSan); docs/fuzzing.md
# tells how to run longer campaigns.
scripts/fuzz.sh

# The Debian package: lintian, installed with apt, the installed program started as an operator.
scripts/package-check.sh

# The same suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan
cmake --build --preset asan -j 2
ctest --preset asan

# The threaded suites (label `threaded`) under ThreadSanitizer; the preset builds only their programs.
cmake --preset tsan
cmake --build --preset tsan -j 2
ctest --preset tsan

# The Windows build under wine: export tables, core and binding suites, end to end against qxsim.
scripts/windows-check.sh

# The driver libraries as 32-bit x86 code under qemu-i386: their own code on 32 bits and the bytes
# every export removes from the stack. The PE32 files under wine32 (scripts/windows32-check.sh) take
# too long for this command; README.md says how to run them.
scripts/i386-check.sh
