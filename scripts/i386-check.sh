#!/usr/bin/env bash
# The driver libraries as 32-bit x86 code, run under qemu-i386 (the kernel here need not run 32-bit
# programs itself).
#
# Proves: the seven libraries' own code works with 32-bit pointers, long and time_t (the
# driver-library suite against its UDP and pseudo-terminal peers), and every export removes exactly
# its own arguments from the stack (stdcall), measured by hand and checked by a caller that watches its
# stack pointer over thousands of calls through every entry point (i386_abi_tests).
# Does not prove: anything of the Windows loader or the PE32 files; scripts/windows32-check.sh runs
# those under wine32.
#
# `scripts/i386-check.sh --cdecl` builds the same with the caller-removes convention (preset
# i386-cdecl), a control on which the calling-convention suite must fail.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=i386
if [[ ${1:-} == --cdecl ]]; then preset=i386-cdecl; fi
sysroot=$PWD/build-i386-sysroot

t0=$(date +%s)
say() { printf '== i386-check (%ss): %s\n' "$(($(date +%s) - t0))" "$*"; }

# The machine's own i386 C and C++ runtime (no multilib compiler: it would upgrade the C library).
source scripts/packages.sh
install_packages qemu-user g++-i686-linux-gnu libc6-i386 lib32stdc++6 libgtest-dev ninja-build cmake pkg-config ccache

# libserialport for i386 is not part of the cross toolchain: its two packages, unpacked, not installed.
if [[ ! -f $sysroot/usr/lib/i386-linux-gnu/pkgconfig/libserialport.pc ]]; then
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        say "adding the i386 architecture to apt's package lists (installs nothing)"
        "${sudo[@]}" dpkg --add-architecture i386
        "${sudo[@]}" apt-get update -q >/dev/null
    fi
    say "unpacking libserialport for i386 into $sysroot"
    mkdir -p "$sysroot/debs"
    (cd "$sysroot/debs" && apt-get download -q libserialport0:i386 libserialport-dev:i386 >/dev/null 2>&1)
    for deb in "$sysroot/debs"/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
fi

say "build (preset $preset)"
cmake --preset "$preset" -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build --preset "$preset" --target driverlib_tests i386_abi_tests

# Each suite is one CTest test started through qemu-i386 with CTest's own time-out; the outer one
# ends a qemu that CTest could not.
say "calling convention and driver-library suite under qemu-i386"
timeout --kill-after=30 900 ctest --preset "$preset" -R '^(abi\.i386_abi_tests|driverlibs\.driverlib_tests)$' \
    --output-on-failure
say "passed in $(($(date +%s) - t0)) s"
