#!/usr/bin/env bash
# Builds the Debian package of Trivex and checks it: lintian finds no error, it installs with apt,
# and the installed program, started as its menu entry starts it (offscreen, as an operator without
# root), finds its driver libraries and its help document, connects to the installed simulator, and
# keeps its settings in the operator's configuration folder across a restart. The package is
# removed again at the end.
#
# It installs on this machine (root or sudo), so it refuses to run where trivex is installed already.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi
fail() { echo "package check: $*" >&2; exit 1; }
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

tools=()
for p in lintian desktop-file-utils; do
    installed "$p" || tools+=("$p")
done
if [ ${#tools[@]} -gt 0 ]; then
    echo "Installing: ${tools[*]}"
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${tools[@]}" ||
        { "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q && "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "${tools[@]}"; }
fi
installed trivex && fail "trivex is installed on this machine; remove it first (apt-get purge trivex)"

cmake --preset default >/dev/null
cmake --build --preset default -j 2
rm -f build/trivex_*.deb
(cd build && cpack -G DEB)
debs=(build/trivex_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one package in build/, found: ${debs[*]}"
deb=${debs[0]}

echo "== lintian $deb"
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

scratch=$(mktemp -d)
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
    fi
    if installed trivex; then
        "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 purge -y -q trivex >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

echo "== contents"
dpkg-deb -x "$deb" "$scratch/unpacked"
(cd "$scratch/unpacked" && find . ! -type d | sort) | tee "$scratch/contents"
for f in usr/lib/trivex/trivex usr/lib/trivex/qxsim usr/lib/trivex/trivex_Napoveda.pdf usr/bin/trivex \
    usr/share/applications/trivex.desktop usr/share/icons/hicolor/48x48/apps/trivex.png \
    usr/share/doc/trivex/copyright; do
    grep -qx "./$f" "$scratch/contents" || fail "the package lacks /$f"
done
for lib in KSER410 KDX410 KDX1410 KUX1410 KNX1410 KMSER410 KDX1440Q; do
    grep -qx "./usr/lib/trivex/lib$lib.so" "$scratch/contents" || fail "the package lacks lib$lib.so"
done
# Only the program's own files: no test, test driver library, benchmark or build tool.
[ "$(grep -c '^\./usr/lib/trivex/' "$scratch/contents")" -eq 10 ] || fail "unexpected files in /usr/lib/trivex"
grep -Ei 'test|bench|testdrv|helppdf|appicon|stand_in' "$scratch/contents" && fail "the package holds test or build files"
desktop-file-validate "$scratch/unpacked/usr/share/applications/trivex.desktop" || fail "the menu entry is not valid"

echo "== apt-get install ./$deb"
# Without the recommended packages: the check needs no PDF viewer, and leaves less behind.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends "./$deb"

# The operator: without root, whose rights would let the program write into /usr/lib/trivex.
operator=()
if [ "$(id -u)" -eq 0 ]; then
    operator=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
chmod 755 "$scratch"
home="$scratch/home"
mkdir -p "$home/.config/trivex" "$scratch/run"
mkdir -m 700 "$scratch/run/xdg"
cp build/tests/package/liboperator_stand_in.so "$scratch/"
chmod 644 "$scratch/liboperator_stand_in.so"
# COM1 of this operator is the simulator's pseudo-terminal: the libraries find the mapping in the
# operator's folder, as theirs is not writable.
printf 'COM1 = %s\n' "$scratch/run/qx-tty" >"$home/.config/trivex/kdrvports.conf"
if [ "$(id -u)" -eq 0 ]; then
    chown -R 65534:65534 "$home" "$scratch/run"
fi

# A module version of its own, so that the identification is seen to come from this simulator.
"${operator[@]}" /usr/lib/trivex/qxsim --module-version 1.07 --udp-port 0 --pty-link "$scratch/run/qx-tty" >"$scratch/run/qxsim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
    grep -q '^ready' "$scratch/run/qxsim.log" && break
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q '^ready' "$scratch/run/qxsim.log" || { cat "$scratch/run/qxsim.log" >&2; fail "qxsim did not start"; }
udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$scratch/run/qxsim.log")
[ -n "$udp_port" ] || fail "qxsim reported no UDP port"

# Started as the menu starts it: the command of Exec= in the folder of Path=.
entry=/usr/share/applications/trivex.desktop
exec_line=$(sed -n 's/^Exec=//p' "$entry")
work_dir=$(sed -n 's/^Path=//p' "$entry")
start_program() { # $1: what the stand-in does; output to $scratch/run.out
    (cd "$work_dir" && "${operator[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" \
        XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$scratch/run/xdg" QT_QPA_PLATFORM=offscreen TRIVEX_CHECK="$1" \
        LD_PRELOAD="$scratch/liboperator_stand_in.so" timeout 120 $exec_line) >"$scratch/run.out" 2>&1 ||
        { cat "$scratch/run.out" >&2; fail "the installed program did not end normally"; }
    cat "$scratch/run.out"
}
expect() { grep -qxF "check: $1" "$scratch/run.out" || fail "the installed program did not report: $1"; }

echo "== $exec_line in $work_dir: connect over COM1 and UDP port $udp_port, open the help, close"
start_program "connect:1:$udp_port"
expect "kind 0: Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.1.07"
expect "library /usr/lib/trivex/libKSER410.so"
expect "kind 4: Připojení úspěšně inicializováno. Připojen modul   QX-7146C v.1.07"
expect "library /usr/lib/trivex/libKNX1410.so"
expect "status bar  Modul  QX-7146C v.1.07"
expect "help /usr/lib/trivex/trivex_Napoveda.pdf"
expect "closed"
[ ! -e /usr/lib/trivex/trivex.ini ] || fail "the program wrote its settings into /usr/lib/trivex"
ini="$home/.config/trivex/trivex.ini"
[ -f "$ini" ] || fail "no settings in $ini"
LC_ALL=C grep -aq "^Rozhran.=NX-1410" "$ini" && grep -aq "^UDP port=$udp_port" "$ini" ||
    { cat -v "$ini" >&2; fail "$ini does not hold the connection"; }

echo "== restarted: the connection dialog shows the saved connection"
start_program show
expect "shown kind 4, 127.0.0.1, UDP port $udp_port"

echo "package check: passed ($deb)"
