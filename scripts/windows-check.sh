#!/usr/bin/env bash
# The Windows build, proven under wine: cross-builds everything without Qt for 32-bit Windows,
# checks the driver libraries' export tables, runs the core, binding and calling-convention suites
# under wine, and the end-to-end test of KNX1410, KSER410 and KMSER410 against the simulator
# running natively beside wine (loopback UDP; COM ports linked to its pseudo-terminals).
#
# Wine runs 32-bit programs only where the processor and kernel run 32-bit code; there the suites
# and the end-to-end test run on the 32-bit build under wine32. Where they do not (some virtual
# machines), they run on the 64-bit build instead, and the script says so and what that leaves
# unproven; the 32-bit build and its export check run everywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$(date +%s)
say() { printf '== windows-check (%ss): %s\n' "$(($(date +%s) - t0))" "$*"; }

source scripts/packages.sh

if scripts/runs-32bit-code.sh; then runs32=1; else runs32=0; fi

packages=(g++-mingw-w64-i686-posix libgtest-dev ninja-build cmake)
if ((runs32)); then
    preset=windows
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo[@]}" dpkg --add-architecture i386
    fi
    packages+=(wine wine32)
    wine_cmd=wine
    wineserver_cmd=wineserver
else
    preset=windows64
    packages+=(g++-mingw-w64-x86-64-posix wine64)
    wine_cmd=/usr/lib/wine/wine64
    wineserver_cmd=/usr/lib/wine/wineserver64
fi
install_packages "${packages[@]}"


say "32-bit build (preset windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows
say "export tables of the 32-bit driver libraries"
ctest --preset windows -R '^windows\.exports\.' --verbose 2>&1 | grep -E '\.DLL: |tests passed|Failed'

if ((runs32)); then
    path="wine32 on the 32-bit build: the PE32 DLLs through the Windows loader, stdcall on every entry point, end to end"
    say "this machine runs 32-bit programs: the suites run on the 32-bit build"
else
    path="wine64 on the 64-bit build: the Windows code of core, binding, loader and libraries, end to end; not 32-bit pointers nor stdcall (scripts/i386-check.sh proves the libraries' code and convention on 32 bits, scripts/windows32-check.sh the PE32 files under wine32 on qemu-i386)"
    say "this machine runs no 32-bit code (wine32 cannot start here): the suites run on the 64-bit build"
    cmake --preset windows64 >/dev/null
    cmake --build --preset windows64
fi
build_dir=build-$preset

# A scratch wine prefix, removed at the end with everything started here.
export WINEDEBUG=-all
# No menu entries in the user's desktop folders.
export WINEDLLOVERRIDES=winemenubuilder.exe=d
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/trivex-wine.XXXXXX)
export WINESERVER=$wineserver_cmd
source scripts/e2e-sims.sh
cleanup() {
    stop_e2e_sims
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
say "wine prefix $WINEPREFIX"
"$wine_cmd" wineboot -i >/dev/null 2>&1 || true
say "wine prefix ready"

say "core, binding and calling-convention suites under wine ($preset)"
# Where a Qt for Windows is built, the preset has the window suites too:
# scripts/windows-desktop-check.sh runs those.
ctest --preset "$preset" -E '^windows\.exports\.|^tst_'

start_e2e_sims
# Wine links COM ports to the machine's serial devices itself (COM1 to /dev/ttyS0) and renews the
# links when it starts; its Ports key names the device a COM port stands for instead.
"$wine_cmd" reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$TRIVEX_E2E_QUILINK_PTY" /f >/dev/null
"$wine_cmd" reg add 'HKLM\Software\Wine\Ports' /v COM2 /t REG_SZ /d "$TRIVEX_E2E_MODBUS_PTY" /f >/dev/null
"$WINESERVER" -k || true
# Started here with its output discarded: a server started by the test would dump its state into
# the log when it is stopped at the end.
"$WINESERVER" -p5 >/dev/null 2>&1 || true
say "end to end under wine: KNX1410 to udp 127.0.0.1:$TRIVEX_E2E_UDP_PORT, KSER410 on COM1 ($TRIVEX_E2E_QUILINK_PTY), KMSER410 on COM2 ($TRIVEX_E2E_MODBUS_PTY)"
TRIVEX_E2E_QUILINK_COM=1 TRIVEX_E2E_MODBUS_COM=2 "$wine_cmd" "$build_dir/bin/wine_e2e_tests.exe"

say "export tables of the 32-bit DLLs checked; suites and end to end under $path"
say "done in $(($(date +%s) - t0)) s"
