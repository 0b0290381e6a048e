#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds Trivex and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset default
cmake --build --preset default -j 2
ctest --preset default
