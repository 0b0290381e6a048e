# Sourced by the scripts that install what they need: the Debian packages named and not yet
# installed are installed in one go, through sudo when not run as root. The sourcing script's say
# reports them.
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"; }
install_packages() {
    local p missing=()
    for p in "$@"; do
        have_pkg "$p" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    say "installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q >/dev/null
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
}
