#!/usr/bin/env bash
# The real 32-bit Windows build under wine32, on a machine whose kernel runs no 32-bit x86 code.
#
# Proves what only the PE32 files themselves can show: the DLLs of preset `windows` load through the
# Windows loader, export what the program looks up, and pop their own arguments (stdcall) on every
# entry point (windows_abi_tests.exe); and, against qxsim over loopback UDP and pseudo-terminals, that
# KNX1410, KSER410 and KMSER410 exchange real frames (wine_e2e_tests.exe).
#
# How, without changing the machine: wine32's i386 packages are unpacked into a private root under
# build-wine32/ (installing them would upgrade installed 64-bit packages to equal versions), and
# qemu-i386 runs every i386 program of wine in user mode. Wine starts each process by executing its
# i386 loader, which the kernel refuses; a binfmt_misc registration for qemu-i386 inside a private
# user and mount namespace (Linux 6.7 or later) makes that work, and ends with the namespace.
#
# Slow: making the wine prefix takes about 9 minutes and starts the session the tests then use;
# with a prefix kept from an earlier run, the session's start takes about 7 minutes instead. Each
# program needs about a minute more to start under qemu than its tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
state=${TRIVEX_WINE32_DIR:-$src/build-wine32}
root=$state/root
wine_session_timeout=${TRIVEX_WINE32_TIMEOUT:-5400}

t0=${TRIVEX_WINE32_T0:-$(date +%s)}
export TRIVEX_WINE32_T0=$t0
say() { printf '== windows32-check (%ss): %s\n' "$(($(date +%s) - t0))" "$*"; }

if [[ ${1:-} == --inside ]]; then
    # Inside the private namespace: register qemu-i386 for i386 programs, then one wine session.
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    echo ':trivex-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386:F' \
        >/proc/sys/fs/binfmt_misc/register
    export QEMU_LD_PREFIX=$root
    export WINESERVER=/usr/lib/wine/wineserver64
    export WINEARCH=win32
    export WINEPREFIX=$state/prefix
    export WINEDEBUG=-all
    # No menu entries in the user's desktop folders; no .NET and HTML engines, whose installers
    # would ask to download them.
    export WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree,mshtml='
    wine=$root/usr/lib/wine/wine
    trap '"$WINESERVER" -k 2>/dev/null || true' EXIT
    # The time-out's signal: the server would outlive the session otherwise.
    trap 'exit 143' TERM INT

    # wineboot starts the session's services (the mount manager among them) once per wine session,
    # which under qemu takes minutes; a prefix made here keeps its session for the tests.
    if [[ ! -f $WINEPREFIX/.trivex-ready ]]; then
        rm -rf "$WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        say "making the wine prefix $WINEPREFIX"
        "$WINESERVER" -p
        "$wine" wineboot -i >"$state/wineboot.log" 2>&1 || true
        [[ -f $WINEPREFIX/system.reg ]] || { echo "wineboot made no prefix:" >&2; tail "$state/wineboot.log" >&2; exit 1; }
        touch "$WINEPREFIX/.trivex-ready"
        say "wine prefix ready"
    else
        # The mount manager links the COM ports from the Ports key when the services start; written
        # into the registry file before the session begins, as the server holds it while it runs.
        awk -v com1="$TRIVEX_E2E_QUILINK_PTY" -v com2="$TRIVEX_E2E_MODBUS_PTY" '
            /^\[Software\\\\Wine\\\\Ports\]/ { skip = 1; next }
            skip && /^$/ { skip = 0; next }
            !skip { print }
            END { printf "\n[Software\\\\Wine\\\\Ports] 1700000000\n\"COM1\"=\"%s\"\n\"COM2\"=\"%s\"\n", com1, com2 }
        ' "$WINEPREFIX/system.reg" >"$WINEPREFIX/system.reg.new"
        mv "$WINEPREFIX/system.reg.new" "$WINEPREFIX/system.reg"
        "$WINESERVER" -p
    fi

    failed=0
    say "calling-convention suite (windows_abi_tests.exe)"
    s=$(date +%s)
    "$wine" build-windows/bin/windows_abi_tests.exe || failed=1
    say "windows_abi_tests.exe took $(($(date +%s) - s)) s"
    # The mount manager has linked the COM ports by now (its services start with the session); linked
    # again here, they stand for the simulators' pseudo-terminals whatever it made of the key.
    ln -sfn "$TRIVEX_E2E_QUILINK_PTY" "$WINEPREFIX/dosdevices/com1"
    ln -sfn "$TRIVEX_E2E_MODBUS_PTY" "$WINEPREFIX/dosdevices/com2"
    say "COM ports: $(cd "$WINEPREFIX/dosdevices" && for c in com*; do printf '%s -> %s  ' "$c" "$(readlink "$c")"; done)"
    say "end to end: KNX1410 to udp 127.0.0.1:$TRIVEX_E2E_UDP_PORT, KSER410 on COM1, KMSER410 on COM2"
    s=$(date +%s)
    TRIVEX_E2E_QUILINK_COM=1 TRIVEX_E2E_MODBUS_COM=2 "$wine" build-windows/bin/wine_e2e_tests.exe || failed=1
    say "wine_e2e_tests.exe took $(($(date +%s) - s)) s"
    exit $failed
fi

source scripts/packages.sh
install_packages qemu-user wine64 libz-mingw-w64 g++-mingw-w64-i686-posix libgtest-dev ninja-build cmake

# wine32 and the i386 libraries it needs, at the versions apt would install, unpacked and not
# installed.
if [[ ! -f $root/.trivex-ready ]]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        "${sudo[@]}" dpkg --add-architecture i386
        "${sudo[@]}" apt-get update -q >/dev/null
    fi
    mkdir -p "$state/debs"
    mapfile -t wanted < <(apt-get install -s --no-install-recommends wine32:i386 |
        sed -nE 's/^Inst ([^ :]+)(:i386)? (\[[^]]*\] )?\([^ ]+ .*\[i386\]\).*/\1:i386/p')
    mapfile -t -O ${#wanted[@]} wanted < <(dpkg-query -W -f='${Package}:${Architecture}\n' | grep ':i386$' || true)
    ((${#wanted[@]} > 50)) || { echo "apt offers too few i386 packages for wine32: ${wanted[*]}" >&2; exit 1; }
    say "downloading ${#wanted[@]} i386 packages"
    (cd "$state/debs" && apt-get download -q "${wanted[@]}" >/dev/null)
    rm -rf "$root"
    mkdir -p "$root"
    say "unpacking them into $root"
    for deb in "$state/debs"/*_i386.deb; do dpkg-deb -x "$deb" "$root"; done
    # What libwine's install script does: zlib from the cross toolchain, marked as wine's own DLL.
    zin=/usr/i686-w64-mingw32/lib/zlib1.dll
    zout=$root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll
    { head -c 64 "$zin"; printf 'Wine builtin DLL'; head -c 16 /dev/zero; tail -c +97 "$zin"; } >"$zout"
    ldconfig -r "$root"
    touch "$root/.trivex-ready"
fi

say "32-bit build (preset windows): driver libraries, calling-convention and end-to-end programs"
cmake --preset windows >/dev/null
cmake --build --preset windows --target windows_abi_tests wine_e2e_tests

# The simulators run natively beside wine.
source scripts/e2e-sims.sh
trap stop_e2e_sims EXIT
start_e2e_sims

say "one wine session under qemu-i386 (time-out ${wine_session_timeout} s)"
export TRIVEX_WINE32_DIR=$state
timeout --kill-after=30 "$wine_session_timeout" \
    unshare --user --map-root-user --mount --fork "$0" --inside
say "passed in $(($(date +%s) - t0)) s"
