#!/usr/bin/env bash
# Renews docs/console-overview.png and docs/console-module.png: the browser tests of the gateway's
# console take them against trivexd and qxsim and, asked by TRIVEX_DOCS_SCREENSHOTS, copy them
# into docs/. The test command leaves docs/ alone.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
[ -f build/build.ninja ] || cmake --preset default
cmake --build build -j 2 --target trivexd qxsim KNX1410
TRIVEX_DOCS_SCREENSHOTS=1 ctest --test-dir build -R '^gateway\.console$' --output-on-failure
ls -l docs/console-overview.png docs/console-module.png
