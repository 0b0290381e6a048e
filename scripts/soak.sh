#!/usr/bin/env bash
# The seeded fault soak of trivexd (bench/soak.py; what it checks: docs/performance.md). Its options
# are passed on: --duration S (default 1800), --seed N, --trivexd PATH, --cpu-limit PCT, --keep.
# Without --trivexd it takes build/bin/trivexd, and builds what is missing there first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ " $* " != *" --trivexd"* ]]; then
    for f in trivexd qxsim libKSER410.so libKNX1410.so libKMSER410.so; do
        if [[ ! -e build/bin/$f ]]; then
            [[ -f build/build.ninja ]] || cmake --preset default
            cmake --build build -j 2 --target trivexd qxsim KSER410 KNX1410 KMSER410
            break
        fi
    done
fi
exec /usr/bin/python3 bench/soak.py "$@"
