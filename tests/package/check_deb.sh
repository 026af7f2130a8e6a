#!/bin/bash
# Takes a Debian package (tools/build-deb makes it), installs it with
# dpkg -i, checks what it installed (files, the manual page, the systemd unit
# and its sandbox rating), runs the installed server against one client, and
# removes the package. lintian is not run here: the release check that
# makes the package (check_release.sh) holds every package to it.
#
# The install happens for real, against the machine's own package database
# (so the computed dependencies must be met), but inside a private mount
# namespace whose /usr, /etc and /var are copy-on-write overlays, and a
# private network namespace: nothing of it is left on the machine, even if
# the test is killed half-way.
#
# Usage: check_deb.sh PACKAGE.deb VERSION [MAX_EXPOSURE]
# Exit status 77 (a skip) where it cannot run: not root, or no namespaces.
set -euo pipefail

readonly PACKAGE=tcpsink
readonly MAX_EXPOSURE_DEFAULT=1.4

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"
# shellcheck source=tests/package/serve_one_client.sh
source "$HERE/serve_one_client.sh"

# ---------------------------------------------------------------------------
# Inside the namespaces.
# ---------------------------------------------------------------------------

scratch=

field() { dpkg-query -W -f="\${$2}" "$1" 2>/dev/null || true; }

check_installed_files() {
    local version=$1
    [[ $(field "$PACKAGE" db:Status-Status) == installed ]] || fail "dpkg does not list $PACKAGE as installed"
    [[ $(field "$PACKAGE" Version) == "$version" ]] || fail "installed version is not $version"
    [[ -x /usr/bin/tcpsink ]] || fail "/usr/bin/tcpsink is missing or not executable"
    local doc
    for doc in README.md copyright changelog.gz; do
        [[ -s /usr/share/doc/$PACKAGE/$doc ]] || fail "/usr/share/doc/$PACKAGE/$doc is missing"
    done
    grep -qx 'License: Expat' "/usr/share/doc/$PACKAGE/copyright" || fail "the copyright file is not the MIT (Expat) licence"
    [[ $(zcat "/usr/share/doc/$PACKAGE/changelog.gz" | head -n 1) == "$PACKAGE ($version) "* ]] ||
        fail "the changelog does not begin with version $version"
}

readonly MAN_PAGE=/usr/share/man/man1/tcpsink.1.gz

# The installed page renders without a warning, and man finds it.
check_man_page() {
    [[ -s $MAN_PAGE ]] || fail "$MAN_PAGE is missing"
    local warnings
    warnings=$(zcat "$MAN_PAGE" | groff -man -ww -z 2>&1) || fail "groff could not render $MAN_PAGE: $warnings"
    [[ -z $warnings ]] || fail "groff -man -ww warns about $MAN_PAGE: $warnings"
    [[ $(man -w tcpsink 2>&1) == "$MAN_PAGE" ]] || fail "man -w tcpsink gives '$(man -w tcpsink 2>&1)'"
}

# The lines of the page's displays (.EX to .EE) in one section, roff
# escapes undone and each italic placeholder left as @@.
man_displays() {
    zcat "$MAN_PAGE" | awk -v section="$1" '
        /^\.SH / { in_section = ($0 == ".SH " section) }
        /^\.EE/ { in_display = 0 }
        in_section && in_display { print }
        /^\.EX/ { in_display = 1 }' |
        sed -e 's/\\fI[^\\]*\\fP/@@/g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/\\e/\\/g'
}

# The page's log texts as whole-line patterns, a placeholder matching any
# value.
man_log_patterns() {
    # shellcheck disable=SC2016 # a regular expression, not an expansion
    man_displays "LOG FORMAT" | sed -e 's/[][\\.*^$(){}+?|]/\\&/g' -e 's/@@/.*/g' -e 's/^/^/' -e 's/$/$/'
}

# Every log text the page quotes is one the installed server printed, and
# every line it printed is one of them; the examples' log lines are too
# (each log text begins with a capital letter, each command there does not).
check_man_texts() {
    local scratch=$1 log=$1/stdout.log
    man_log_patterns >"$scratch/man-patterns"
    [[ -s $scratch/man-patterns ]] || fail "the manual page quotes no log texts"
    tr -d '\r' <"$log" >"$scratch/printed.log"
    local pattern
    while IFS= read -r pattern; do
        grep -E -q -- "$pattern" "$scratch/printed.log" ||
            fail "the manual page quotes a text the server did not print: $pattern"
    done <"$scratch/man-patterns"
    man_displays EXAMPLES | grep -q '^[[:upper:]]' || fail "the manual page's EXAMPLES show no log"
    local unquoted
    unquoted=$(grep -E -v -f "$scratch/man-patterns" "$scratch/printed.log") &&
        fail "the server printed lines the manual page does not quote: $unquoted"
    unquoted=$(man_displays EXAMPLES | grep '^[[:upper:]]' | grep -E -v -f "$scratch/man-patterns") &&
        fail "the manual page's example has lines the server would not print: $unquoted"
    echo "manual page: renders without warnings; its $(wc -l <"$scratch/man-patterns") log texts are the server's own"
}

installed_unit() {
    dpkg-query -L "$PACKAGE" | grep '/systemd/system/tcpsink\.service$' || true
}

# systemd-analyze works on unit files alone; no running systemd is needed.
check_unit() {
    local unit=$1 max_exposure=$2
    grep -qx 'ExecStart=/usr/bin/tcpsink' "$unit" || fail "$unit does not start /usr/bin/tcpsink"

    local verify
    verify=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze verify: $verify"
    # Unknown or misspelt settings are only warnings, with status 0.
    [[ -z $verify ]] || fail "systemd-analyze verify complained: $verify"

    # The threshold counts tenths of the 0-10 scale that is shown.
    local threshold
    threshold=$(awk -v e="$max_exposure" 'BEGIN { printf "%d", e * 10 + 0.5 }')
    local rating exposure
    rating=$(systemd-analyze security --offline=true --threshold="$threshold" "$unit" 2>&1) ||
        fail "exposure above $max_exposure or rating failed: $(tail -n 3 <<<"$rating")"
    exposure=$(sed -n 's/.*Overall exposure level for tcpsink\.service: \([0-9.]*\).*/\1/p' <<<"$rating")
    [[ -n $exposure ]] || fail "no exposure figure in: $(tail -n 3 <<<"$rating")"
    echo "systemd-analyze security: exposure $exposure (at most $max_exposure allowed)"
}


# The unit is where this system's systemd looks for packaged units, as its
# pkg-config data says, and dpkg knows it by that path.
check_unit_place() {
    local unit=$1 folder
    folder=$(pkg-config --variable=systemdsystemunitdir systemd) || folder=""
    [[ -n $folder ]] || fail "pkg-config --variable=systemdsystemunitdir systemd gives no folder"
    [[ $unit == "$folder/tcpsink.service" ]] || fail "the unit is $unit, not in $folder"
    [[ $(dpkg-query -S "$unit" 2>/dev/null) == "$PACKAGE: $unit" ]] || fail "dpkg -S $unit does not name $PACKAGE"
}

# dpkg says nothing but what it does: a warning (a folder it could not
# remove, say) fails.
check_dpkg_quiet() {
    local what=$1 log=$2
    if grep -i 'warning' "$log"; then
        fail "$what warned: $(grep -i 'warning' "$log")"
    fi
}

check_removal() {
    local unit=$1
    dpkg -r "$PACKAGE" >"$2/dpkg-remove.log" 2>&1 || fail "dpkg -r: $(cat "$2/dpkg-remove.log")"
    check_dpkg_quiet "dpkg -r" "$2/dpkg-remove.log"
    [[ ! -e /usr/bin/tcpsink ]] || fail "/usr/bin/tcpsink is still there after dpkg -r"
    [[ ! -e $unit ]] || fail "$unit is still there after dpkg -r"
    [[ ! -e /usr/share/doc/$PACKAGE ]] || fail "/usr/share/doc/$PACKAGE is still there after dpkg -r"
    [[ ! -e $MAN_PAGE ]] || fail "$MAN_PAGE is still there after dpkg -r"
    dpkg --purge "$PACKAGE" >"$2/dpkg-purge.log" 2>&1 || fail "dpkg --purge: $(cat "$2/dpkg-purge.log")"
    check_dpkg_quiet "dpkg --purge" "$2/dpkg-purge.log"
    [[ $(field "$PACKAGE" db:Status-Status) != installed ]] || fail "$PACKAGE still installed"
}

inside() {
    local deb=$1 scratch=$2 version=$3 max_exposure=$4
    trap stop_server EXIT
    overlay_system_folders "$scratch/layers"
    ip link set lo up

    dpkg -i "$deb" >"$scratch/dpkg-install.log" 2>&1 || fail "dpkg -i: $(cat "$scratch/dpkg-install.log")"
    check_dpkg_quiet "dpkg -i" "$scratch/dpkg-install.log"
    check_installed_files "$version"
    local unit
    unit=$(installed_unit)
    [[ -n $unit && -f $unit ]] || fail "the package installed no tcpsink.service"
    check_unit_place "$unit"
    check_unit "$unit" "$max_exposure"
    check_man_page
    check_serves_a_client "$scratch" /usr/bin/tcpsink
    check_man_texts "$scratch"
    check_removal "$unit" "$scratch"
    echo "PASS: $deb installs, serves a client from /usr/bin/tcpsink, and removes cleanly"
}

# ---------------------------------------------------------------------------
# Outside: build the package, look at its control data, enter namespaces.
# ---------------------------------------------------------------------------

check_control() {
    local deb=$1 version=$2
    local value
    [[ $(dpkg-deb -f "$deb" Package) == "$PACKAGE" ]] || fail "package name is not $PACKAGE"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
    value=$(dpkg-deb -f "$deb" Maintainer)
    [[ $value =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer field is not 'Name <address>': '$value'"
    # Computed by dpkg-shlibdeps: the C and C++ runtime libraries with
    # versions, never an empty or hand-written list.
    value=$(dpkg-deb -f "$deb" Depends)
    [[ $value =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libc6: '$value'"
    [[ $value =~ libstdc\+\+6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libstdc++6: '$value'"
    local contents
    contents=$(dpkg-deb -c "$deb") || fail "dpkg-deb -c failed"
    grep -q ' \./usr/bin/tcpsink$' <<<"$contents" || fail "the package has no ./usr/bin/tcpsink"
}

# The maintainer scripts are debhelper's: the service is stopped once, on
# removal only, and never where dpkg installs into another root
# (DPKG_ROOT); its enablement is dropped on purge only.
check_maintainer_scripts() {
    local deb=$1 scripts=$2/control
    dpkg-deb -e "$deb" "$scripts" || fail "dpkg-deb -e failed"
    local stops
    stops=$(grep -c 'deb-systemd-invoke stop' "$scripts/prerm" 2>/dev/null || true)
    [[ $stops == 1 ]] || fail "the prerm stops the service ${stops:-0} times, not once"
    # shellcheck disable=SC2016 # the scripts' own text, not expansions
    grep -B 1 'deb-systemd-invoke stop' "$scripts/prerm" | head -n 1 |
        grep -E '\[ -z "\$\{?DPKG_ROOT(:-\})?" \] && \[ "\$1" = remove \]' >/dev/null ||
        fail "the prerm's stop is not for a removal outside DPKG_ROOT: $(cat "$scripts/prerm")"
    ! grep -h 'deb-systemd-helper disable' "$scripts"/p* || fail "a maintainer script disables the unit"
    # shellcheck disable=SC2016 # the script's own text
    grep -B 2 'deb-systemd-helper purge' "$scripts/postrm" | grep -F '[ "$1" = "purge" ]' >/dev/null ||
        fail "the postrm does not forget the unit's enablement on purge: $(cat "$scripts/postrm")"
}

main() {
    if [[ ${1:-} == --inside ]]; then
        shift
        inside "$@"
        return
    fi
    local usage="usage: check_deb.sh PACKAGE.deb VERSION [MAX_EXPOSURE]"
    local deb=${1:?$usage}
    local version=${2:?$usage}
    local max_exposure=${3:-$MAX_EXPOSURE_DEFAULT}

    local tool
    for tool in dpkg dpkg-deb groff man systemd-analyze pkg-config unshare ip ss timeout; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    [[ $(id -u) -eq 0 ]] || skip "dpkg -i and namespaces need root"
    unshare --mount --net true 2>/dev/null || skip "cannot create mount and network namespaces here"
    [[ -f $deb ]] || fail "no package $deb"
    deb=$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/layers"
    check_control "$deb" "$version"
    check_maintainer_scripts "$deb" "$scratch"

    timeout -k 5 120 unshare --mount --propagation private --net \
        bash "${BASH_SOURCE[0]}" --inside "$deb" "$scratch" "$version" "$max_exposure"
}

main "$@"
