#!/usr/bin/env bash
# The desktop program on Windows, proven under wine: builds Qt for Windows when it is not built
# yet (scripts/windows-qt.sh), the windows64 (or windows) preset with trivex.exe and the window
# suites, and the installer trivex-<version>-win64.exe (or -win32.exe); installs it silently into a scratch wine prefix,
# starts the installed trivex.exe on a private Xvfb display, connects through KNX1410.DLL to qxsim
# over loopback UDP and through KSER410.DLL on a COM port that stands for qxsim's pseudo-terminal,
# opens the communication settings and the input monitor, takes screenshots into docs/, connects
# once more with the program's folder read-only (the settings then go to %APPDATA%\trivex), runs the
# window suites under wine, uninstalls silently and checks that only the settings are left. The
# installer and the uninstaller run with their windows too: their captions prove them Czech.
#
# Usage: scripts/windows-desktop-check.sh [--arch x86_64|i686] [--qt-dir DIR] [--jobs N] [--shots DIR]
#   --arch    x86_64 (default: preset windows64, wine64) or i686 (preset windows, wine32; needs a
#             processor and kernel that run 32-bit code)
#   --qt-dir  the folder of scripts/windows-qt.sh (default build-qt-win64, or build-qt-win32)
#   --jobs    parallel jobs for the Qt and the program builds (default: nproc)
#   --shots   where the screenshots go (default docs/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

arch=x86_64
qt_dir=
jobs=$(nproc)
shots=docs/screenshots
while (($#)); do
    case $1 in
    --arch) arch=$2; shift 2 ;;
    --qt-dir) qt_dir=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --shots) shots=$2; shift 2 ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "windows-desktop-check: unknown option $1" >&2; exit 2 ;;
    esac
done

case $arch in
x86_64)
    bits=64 preset=windows64 compiler_pkg=g++-mingw-w64-x86-64-posix wine_pkgs=(wine64)
    wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver64
    program_files='Program Files' gcc_dll=libgcc_s_seh-1.dll reg_view=/reg:64
    ;;
i686)
    bits=32 preset=windows compiler_pkg=g++-mingw-w64-i686-posix wine_pkgs=(wine wine32)
    wine=wine wineserver=wineserver
    program_files='Program Files (x86)' gcc_dll=libgcc_s_dw2-1.dll reg_view=/reg:32
    ;;
*) echo "windows-desktop-check: --arch is x86_64 or i686" >&2; exit 2 ;;
esac
qt_dir=${qt_dir:-build-qt-win$bits}

t0=$(date +%s)
say() { printf '== windows-desktop-check (%ss): %s\n' "$(($(date +%s) - t0))" "$*"; }
fail() { say "FAILED: $*"; exit 1; }

source scripts/packages.sh
if [[ $arch == i686 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
fi
install_packages "$compiler_pkg" libgtest-dev ninja-build cmake qt6-base-dev-tools nsis "${wine_pkgs[@]}" xvfb \
    xdotool imagemagick locales
export WINESERVER=$wineserver

scripts/windows-qt.sh --arch "$arch" --dir "$qt_dir" --jobs "$jobs"
qt_prefix=$(cd "$qt_dir" && pwd)/prefix

# The help document's renderer and the simulator run on the build machine.
say "native helppdf and qxsim"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target helppdf qxsim >/dev/null

say "$preset with trivex.exe against $qt_prefix"
t_build=$(date +%s)
cmake --preset "$preset" -DTRIVEX_QT_WIN_PREFIX="$qt_prefix" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
build=build-$preset
[[ -f $build/bin/trivex.exe ]] || fail "no trivex.exe: $qt_prefix holds no Qt the build found"
(cd "$build" && cpack -G NSIS >/dev/null)
installer=$(ls "$build"/trivex-*-win$bits.exe)
say "built in $(($(date +%s) - t_build)) s: $installer ($(du -k "$installer" | cut -f1) KiB)"

# Everything started here ends with the script.
export WINEDEBUG=-all
export WINEDLLOVERRIDES=winemenubuilder.exe=d
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/trivex-desktop-wine.XXXXXX)
work=$(mktemp -d /tmp/trivex-desktop.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    "$WINESERVER" -k 2>/dev/null || true
    rm -rf "$WINEPREFIX" "$work"
}
trap cleanup EXIT

# A display of our own: -displayfd picks a free number.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=:$(cat "$work/display")
say "Xvfb on $DISPLAY, wine prefix $WINEPREFIX"
t_prefix=$(date +%s)
"$wine" wineboot -i >/dev/null 2>&1 || true
"$WINESERVER" -w
say "wine prefix ready in $(($(date +%s) - t_prefix)) s"

c_drive=$WINEPREFIX/drive_c
install_dir="$c_drive/$program_files/Trivex"
start_menu="$c_drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Trivex"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Trivex'

stamp=$(date -u +%F)
mkdir -p "$shots"
shot() { # name: the whole screen
    local file=$shots/windows$bits-$stamp-$1.png
    import -window root "$file"
    say "screenshot $file"
}
# Waits for a top-level window whose title matches the pattern; prints its id.
wait_window() { # title, seconds
    local id
    for _ in $(seq $(($2 * 4))); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
        if [[ -n $id ]]; then
            echo "$id"
            return 0
        fi
        sleep 0.25
    done
    return 1
}
wait_gone() { # title, seconds
    for _ in $(seq $(($2 * 4))); do
        xdotool search --onlyvisible --name "$1" >/dev/null 2>&1 || return 0
        sleep 0.25
    done
    return 1
}
wait_exit() { # pid, seconds
    for _ in $(seq $(($2 * 4))); do
        kill -0 "$1" 2>/dev/null || { wait "$1" || true; return 0; }
        sleep 0.25
    done
    return 1
}
window_titles() {
    local id
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        printf '"%s" ' "$(xdotool getwindowname "$id")"
    done
}
# A click at x, y inside the window (its client area under wine without a window manager).
click_in() { # window, x, y
    xdotool mousemove --window "$1" "$2" "$3" click 1
}
keys() { # window, keys...
    local w=$1
    shift
    xdotool windowfocus --sync "$w" 2>/dev/null || xdotool windowfocus "$w"
    xdotool key --delay 150 "$@"
}

# wine draws the buttons of a message box in the locale's language: a Czech locale of our own, so
# that they read as on a Czech Windows.
mkdir -p "$work/locale"
localedef -i cs_CZ -f UTF-8 "$work/locale/cs_CZ.UTF-8" >"$work/localedef.log" 2>&1 ||
    fail "no Czech locale: $(cat "$work/localedef.log")"
czech=(env LOCPATH="$work/locale" LC_ALL=cs_CZ.UTF-8)

# The installer's caption is its language's: "Instalace Trivex" in Czech, "Trivex Setup" in English.
installer_title='^Instalace Trivex$'
start_installer() { # its log, how a failure names it; sets pid and window
    "${czech[@]}" "$wine" "$installer" >"$work/$1" 2>&1 &
    pid=$!
    pids+=("$pid")
    window=$(wait_window "$installer_title" 60) ||
        fail "$2 showed no window \"Instalace Trivex\"; the windows: $(window_titles)"
    sleep 2
}
say "the installer's welcome page"
start_installer installer-1.log "the installer"
shot installer-1-uvod
# Další: the licence page, in Czech too.
keys "$window" Return
sleep 2
shot installer-1b-licence
# Storno, and Ano to the question whether to end the installation.
keys "$window" Escape
sleep 1
xdotool key Return
wait_exit "$pid" 30 || fail "the installer did not end on Storno and Ano"
"$WINESERVER" -w
[[ ! -e $install_dir ]] || fail "the cancelled installer left $install_dir"

say "silent install"
t_install=$(date +%s)
"$wine" "$installer" /S
"$WINESERVER" -w
say "installed in $(($(date +%s) - t_install)) s"
for f in trivex.exe KNX1410.DLL KSER410.DLL Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll \
    libstdc++-6.dll "$gcc_dll" libwinpthread-1.dll trivex_Napoveda.pdf Uninstall.exe; do
    [[ -f $install_dir/$f ]] || fail "not installed: $f"
done
ls "$install_dir"/styles/*.dll >/dev/null 2>&1 || fail "no style plugin installed"
[[ -f $start_menu/Trivex.lnk ]] || fail "no Start-menu entry in $start_menu"
[[ -f $start_menu/Odinstalovat.lnk ]] || fail "no Start-menu entry Odinstalovat in $start_menu"
"$wine" reg query "$uninstall_key" "$reg_view" >/dev/null 2>&1 || fail "no uninstall entry $uninstall_key"
(cd "$install_dir" && find . -type f | sort) >"$work/installed.txt"
say "$(wc -l <"$work/installed.txt") files in C:\\$program_files\\Trivex, Start-menu entries, uninstall entry"

# Over an installed copy the installer first asks whether to uninstall it, and Storno to that ends
# it; its wizard would stay and ask whether to end instead.
say "the installer over the installed copy"
start_installer installer-2.log "the second installer"
shot installer-2-jiz-nainstalovano
keys "$window" Escape
wait_exit "$pid" 30 || fail "the second installer did not end on Storno: it asked no question first"
"$WINESERVER" -w
(cd "$install_dir" && find . -type f | sort) | cmp -s "$work/installed.txt" - ||
    fail "the cancelled second installer changed the program's folder"

# The module: Quilink-2 over loopback UDP and on a pseudo-terminal, its inputs walking.
build/bin/qxsim --udp-port 0 </dev/null >"$work/qxsim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/qxsim.log" && break; sleep 0.05; done
grep -q '^ready' "$work/qxsim.log" || fail "qxsim did not start: $(cat "$work/qxsim.log")"
udp_port=$(sed -n 's/^udp 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/qxsim.log")
pty=$(sed -n 's/^pty //p' "$work/qxsim.log")
say "qxsim: udp 127.0.0.1:$udp_port, pty $pty"
# COM1 of the wine prefix is the simulator's pseudo-terminal; the program asks for COM3, which the
# driver libraries' mapping file beside them turns into COM1 (docs/drivers.md).
"$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /t REG_SZ /d "$pty" /f >/dev/null
"$WINESERVER" -k || true
"$WINESERVER" -p5 >/dev/null 2>&1 || true
printf '# written by windows-desktop-check.sh\r\nCOM3 = \\\\.\\COM1\r\n' >"$install_dir/kdrvports.conf"

# trivex.ini in Windows-1250 with CRLF, as the program writes it.
write_ini() { # interface name, extra lines...
    local kind=$1
    shift
    {
        printf '[Připojení]\r\nRozhraní=%s\r\nAdresa=1\r\nRychlost=9600\r\n' "$kind"
        printf '%s\r\n' "$@"
    } | iconv -f UTF-8 -t CP1250 >"$install_dir/trivex.ini"
}

main_title='nastavení modulu'
# Wine's GDI draws no text into line edits (labels and lists are fine): the program draws its text
# with Qt's own FreeType engine here, the one thing that differs from a start from the Start menu.
program_args=(-platform windows:fontengine=freetype)
# One session of the installed program: connect with the settings that trivex.ini holds, read the
# communication settings from the module, watch the inputs, end the program.
# Within a session: opens a dialog with the keys given, presses the button at x, y in it, keeps its
# picture and closes it again.
dialog_button() { # title, what a failure calls it, x, y, screenshot, keys...
    local title=$1 what=$2 x=$3 y=$4 picture=$5 dialog
    shift 5
    keys "$main" "$@"
    dialog=$(wait_window "$title" 30) || fail "$tag: $what did not open"
    sleep 1
    click_in "$dialog" "$x" "$y"
    sleep 4
    [[ $shots_kept == yes ]] && shot "$tag-$picture"
    keys "$dialog" Escape
    wait_gone "$title" 20 || fail "$tag: $what did not close"
    sleep 1
}
# launcher: what the program is started through; shots: whether the session's pages are kept.
launcher=()
shots_kept=yes
session() { # tag
    local tag=$1 main dialog
    (cd "$install_dir" && exec "${launcher[@]}" "$wine" "C:\\$program_files\\Trivex\\trivex.exe" "${program_args[@]}") \
        >"$work/trivex-$tag.log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    main=$(wait_window "$main_title" 120) || fail "$tag: the main window did not appear"
    sleep 1
    # "Inicializace připojení"
    dialog_button 'Připojení modulu' "the connection dialog" 96 316 1-pripojeni alt+p
    # "Přečíst"
    dialog_button 'Nastavení komunikační' "the communication settings" 149 188 2-adresa-rychlost alt+n Return
    # Okamžité hodnoty, second item: Digitální vstupy.
    keys "$main" alt+o Down Return
    dialog=$(wait_window 'digitálních vstupů' 30) || fail "$tag: the input monitor did not open"
    sleep 3
    [[ $shots_kept == yes ]] && shot "$tag-3-vstupy"
    # The simulator walks one input bit every 500 ms: a live monitor shows a new picture.
    import -window "$dialog" "$work/inputs-a.png"
    sleep 1.5
    import -window "$dialog" "$work/inputs-b.png"
    local changed
    changed=$(compare -metric AE "$work/inputs-a.png" "$work/inputs-b.png" null: 2>&1 >/dev/null || true)
    changed=${changed%% *}
    [[ $changed =~ ^[0-9]+$ && $changed -gt 0 ]] ||
        fail "$tag: the input monitor showed the same picture 1.5 s apart"
    say "$tag: connected, settings read, the input monitor live ($changed pixels changed in 1.5 s)"
    keys "$dialog" Escape
    wait_gone 'digitálních vstupů' 20 || fail "$tag: the input monitor did not close"
    sleep 1
    keys "$main" alt+k
    for _ in $(seq 120); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    kill -0 "$pid" 2>/dev/null && fail "$tag: the program did not end"
    wait "$pid" || true
}

say "session 1: KNX1410.DLL to udp 127.0.0.1:$udp_port"
write_ini NX-1410 '[NX-1410]' 'IP adresa=127.0.0.1' "UDP port=$udp_port" 'UDP timeout=1000'
session lan
say "session 2: KSER410.DLL on COM3 (kdrvports.conf: COM1, the pseudo-terminal $pty)"
write_ini COMx '[COMx]' 'Číslo portu=3'
session com
"$WINESERVER" -w || true

# A program folder that the user may not write to, as Program Files on Windows: the settings move
# to %APPDATA%\trivex, starting from a copy of those beside the program, which stay as they are.
# Wine runs as root here, so the folder is made read-only by a mount of its own in a private
# namespace, with its own wineserver (the server opens the files).
say "session 3: a read-only program folder, the settings in %APPDATA%\\trivex"
write_ini NX-1410 '[NX-1410]' 'IP adresa=127.0.0.1' "UDP port=$udp_port" 'UDP timeout=1000'
cp "$install_dir/trivex.ini" "$work/beside.ini"
(cd "$install_dir" && find . -type f -exec md5sum {} + | sort) >"$work/folder-before.txt"
launcher=(unshare -m bash -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && exec "$@"'
    read-only "$install_dir")
shots_kept=no
session appdata
launcher=()
shots_kept=yes
"$WINESERVER" -w || true
appdata_ini=$(find "$c_drive/users" -path '*/AppData/Roaming/trivex/trivex.ini' -print -quit)
[[ -n $appdata_ini ]] || fail "read-only program folder: no trivex.ini in %APPDATA%\\trivex; $(find "$c_drive/users" -ipath '*trivex*')"
iconv -f CP1250 -t UTF-8 "$appdata_ini" | grep -q "^UDP port=$udp_port" ||
    fail "read-only program folder: %APPDATA%\\trivex\\trivex.ini does not start from the settings beside the program"
(cd "$install_dir" && find . -type f -exec md5sum {} + | sort) | cmp -s "$work/folder-before.txt" - ||
    fail "read-only program folder: its files changed"
say "read-only program folder: connected with the settings copied to ${appdata_ini#"$c_drive"/}"

# Three suites measure their labels and menu items against the window in the fonts that wine
# substitutes for the Windows ones; they run and their result is reported, the others must pass.
wine_font_suites='^tst_(about|hlavni|okamcnt)$'
say "window suites under wine ($preset, offscreen)"
t_suites=$(date +%s)
ctest --preset "$preset" -R '^tst_' -E "$wine_font_suites" -j 2 --output-on-failure
say "window suites passed in $(($(date +%s) - t_suites)) s"
if ctest --preset "$preset" -R "$wine_font_suites" -j 2 >"$work/font-suites.log" 2>&1; then
    say "tst_about, tst_hlavni, tst_okamcnt passed too"
else
    say "with wine's substitute fonts: $(grep -Eo 'tst_[a-z]+ \(Failed\)' "$work/font-suites.log" | tr '\n' ' ')"
fi

# The uninstaller's first page; it copies itself away and runs from there, so its window is
# waited for, not its process.
say "the uninstaller's first page"
"${czech[@]}" "$wine" "$install_dir/Uninstall.exe" >"$work/uninstaller.log" 2>&1 &
pids+=($!)
window=$(wait_window '^Odinstalace Trivex' 60) ||
    fail "no uninstaller window \"Odinstalace Trivex\"; the windows: $(window_titles)"
sleep 2
shot installer-3-odinstalace
keys "$window" Escape
wait_gone '^Odinstalace Trivex' 30 || fail "the uninstaller did not end on Storno"
"$WINESERVER" -w
[[ -f $install_dir/Uninstall.exe ]] || fail "the cancelled uninstaller removed Uninstall.exe"

say "silent uninstall"
"$wine" "$install_dir/Uninstall.exe" /S
"$WINESERVER" -w
# The uninstaller copies itself away and runs from there: wait for its work, not its start.
for _ in $(seq 120); do [[ -f $install_dir/Uninstall.exe ]] || break; sleep 0.5; done
"$WINESERVER" -w
left=$(cd "$install_dir" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $left == './kdrvports.conf ./trivex.ini ' ]] || fail "left in the program's folder: $left"
[[ ! -e $start_menu ]] || fail "the Start-menu entry is still there"
"$wine" reg query "$uninstall_key" "$reg_view" >/dev/null 2>&1 && fail "the uninstall entry is still there"
"$wine" reg query 'HKLM\Software\Trivex' "$reg_view" >/dev/null 2>&1 && fail "the installer's registry key HKLM\Software\Trivex is still there"
say "uninstalled: only the settings are left (${left% })"
say "all passed in $(($(date +%s) - t0)) s"
