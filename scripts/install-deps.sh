#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Trivex need.
# Does nothing when they are all present already.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    qt6-base-dev libxkbcommon-dev fonts-dejavu-core
    libgtest-dev libgmock-dev libbenchmark-dev
    libsimpleini-dev libserialport-dev
    libmosquitto-dev mosquitto mosquitto-clients openssl libssl-dev
    libcli11-dev nlohmann-json3-dev
    python3 python3-paho-mqtt
    libmodbus-dev libsystemd-dev libcivetweb-dev libcrypt-dev
    python3-pymodbus python3-serial-asyncio mbpoll
    # The gateway's web console in a real browser (tests/gateway/console_browser_test.py).
    chromium chromium-driver python3-selenium
    clang libclang-rt-14-dev clang-format-14
    # The driver libraries as 32-bit x86 code under qemu-i386 (scripts/i386-check.sh).
    qemu-user g++-i686-linux-gnu libc6-i386 lib32stdc++6 ccache
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
