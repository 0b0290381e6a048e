#!/usr/bin/env bash
# Qt for Windows from Debian's own qtbase source, cross-built with Debian's mingw-w64 compiler:
# Core, Gui, Widgets and Test with the windows platform plugin and the styles, for the desktop
# program and its window suites. Debian packages no Qt for the cross compiler; the source it ships
# is the same version as the host tools (moc, uic, rcc from qt6-base-dev-tools) that the build and
# the program's build use, and that version match is what Qt's cross build requires.
#
# Usage: scripts/windows-qt.sh [--arch x86_64|i686] [--dir DIR] [--jobs N]
#   --arch  target processor (default x86_64)
#   --dir   folder for the source, the build tree and the installed Qt (default build-qt-win64,
#           or build-qt-win32 for i686, in the work tree; ignored by git). The installed Qt is
#           DIR/prefix: pass it to the presets as TRIVEX_QT_WIN_PREFIX.
#   --jobs  parallel build jobs (default: nproc)
#
# The build is skipped when DIR/prefix already holds a Qt of the same version built with the same
# options (DIR/prefix/trivex-qt-build.txt records both).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

arch=x86_64
dir=
jobs=$(nproc)
while (($#)); do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "windows-qt: unknown option $1" >&2; exit 2 ;;
    esac
done
case $arch in
x86_64) triple=x86_64-w64-mingw32; compiler_pkg=g++-mingw-w64-x86-64-posix; bits=64 ;;
i686) triple=i686-w64-mingw32; compiler_pkg=g++-mingw-w64-i686-posix; bits=32 ;;
*) echo "windows-qt: --arch is x86_64 or i686" >&2; exit 2 ;;
esac
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "windows-qt: --jobs needs a positive number" >&2; exit 2; }
dir=${dir:-build-qt-win$bits}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
prefix=$dir/prefix

t0=$(date +%s)
say() { printf '== windows-qt %s (%ss): %s\n' "$arch" "$(($(date +%s) - t0))" "$*"; }

source scripts/packages.sh
install_packages "$compiler_pkg" qt6-base-dev-tools cmake ninja-build xz-utils dpkg-dev

# The source package whose binaries provide the host tools: the same Debian version, so that the
# cross-built libraries and the host moc/rcc agree.
host_version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools)
qt_version=${host_version%%+*}
qt_version=${qt_version#*:}

configure_opts=(
    -DCMAKE_BUILD_TYPE=Release
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_opengl=OFF
    # With OpenGL off, 6.4's windows platform plugin still compiles its dynamic-GL branch.
    -DFEATURE_dynamicgl=OFF
    # Debian's tarball has no src/3rdparty/wintab, which tablet events on Windows need.
    -DFEATURE_tabletevent=OFF
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib=ON
    # The host rcc compresses with zstd by default; the program's build turns that off instead of
    # linking zstd into QtCore here.
    -DFEATURE_zstd=OFF
)
marker_text="qtbase $host_version for $triple
${configure_opts[*]}"
marker=$prefix/trivex-qt-build.txt
if [[ -f $marker && $(cat "$marker") == "$marker_text" ]]; then
    say "$prefix already holds qtbase $host_version for $triple with these options: nothing to do"
    exit 0
fi

# The source through apt, with a private sources list: the system's apt configuration stays as it
# is. The deb-src entries name the same archives and suites as the system's binary entries.
src_dir=$dir/source
mkdir -p "$src_dir/lists/partial" "$src_dir/parts" "$src_dir/cache"
: >"$src_dir/parts/debsrc.sources"
for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$src_dir/parts/debsrc.sources"
    echo >>"$src_dir/parts/debsrc.sources"
done
: >"$src_dir/debsrc.list"
if [[ -f /etc/apt/sources.list ]]; then
    { grep -E '^deb ' /etc/apt/sources.list || true; } | sed 's/^deb /deb-src /' >"$src_dir/debsrc.list"
fi
apt_src=(-o Dir::Etc::SourceParts="$src_dir/parts" -o Dir::Etc::SourceList="$src_dir/debsrc.list"
    -o Dir::State::Lists="$src_dir/lists" -o Dir::Cache="$src_dir/cache")
qt_src=$src_dir/qtbase-everywhere-src-$qt_version
if [[ ! -f $qt_src/CMakeLists.txt ]]; then
    say "fetching the source of qt6-base $host_version"
    apt-get "${apt_src[@]}" update -q >/dev/null
    (cd "$src_dir" && apt-get "${apt_src[@]}" source --download-only -q "qt6-base=$host_version" >/dev/null)
    orig=$(ls "$src_dir"/qt6-base_"${host_version%-*}".orig.tar.* | head -1)
    rm -rf "$qt_src.tmp"
    mkdir -p "$qt_src.tmp"
    tar -xf "$orig" -C "$qt_src.tmp" --strip-components=1
    mv "$qt_src.tmp" "$qt_src"
fi

# Qt's own toolchain file: the cross compiler with its shared runtime (the program ships the
# runtime DLLs beside it), unlike the project's toolchain, which links the runtime statically into
# each driver library.
toolchain=$dir/toolchain-$triple.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $triple-gcc-posix)
set(CMAKE_CXX_COMPILER $triple-g++-posix)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

build=$dir/build
say "configuring qtbase $qt_version for $triple into $prefix"
rm -rf "$build" "$prefix"
t_conf=$(date +%s)
cmake -S "$qt_src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${configure_opts[@]}" >"$dir/configure.log" 2>&1 || {
    tail -40 "$dir/configure.log" >&2
    say "configure failed (whole log: $dir/configure.log)"
    exit 1
}
say "configured in $(($(date +%s) - t_conf)) s; building with $jobs jobs"
t_build=$(date +%s)
cmake --build "$build" -j"$jobs"
say "built in $(($(date +%s) - t_build)) s; installing"
cmake --install "$build" >/dev/null
printf '%s\n' "$marker_text" >"$marker"
say "done in $(($(date +%s) - t0)) s: $prefix (pass -DTRIVEX_QT_WIN_PREFIX=$prefix)"
