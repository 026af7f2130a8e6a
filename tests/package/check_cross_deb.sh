#!/bin/bash
# Checks a cross-built Debian package without installing it (lintian is
# its maker's: check_release.sh, or the release roots' checks): its
# architecture, that its dependencies are packages of that architecture (the
# target's own runtime, installed here as multiarch packages, meets them), its
# files, that /usr/bin/tcpsink is a program for the target's machine, and
# that the unpacked program, run in a private network namespace under
# qemu-user or natively (tools/linux-targets), serves one client.
#
# Usage: check_cross_deb.sh ARCH PACKAGE.deb VERSION
# Exit status 77 (a skip) where the server cannot be run: not root, or no
# namespaces; or where this release cannot build the package (the reason is
# tools/linux-targets').
set -euo pipefail

readonly PACKAGE=tcpsink

# What each Debian architecture's program is comes from tools/linux-targets:
# readelf's class and machine, the ARM architecture readelf -A must show
# ("-" for none; Debian's armhf is ARMv7, Thumb-2 and hard float: what the
# README promises for 32-bit boards), how it runs here (qemu-user and its
# runtime, or natively) and whether this release can build its package.
readonly TARGETS=$(dirname "${BASH_SOURCE[0]}")/../../tools/linux-targets
target_field() { bash "$TARGETS" get "$ARCH" "$1"; }

# fail, wait_until and the expected log come with it (common.sh).
# shellcheck source=tests/package/serve_one_client.sh
source "$(dirname "${BASH_SOURCE[0]}")/serve_one_client.sh"

# Inside a private network namespace: the unpacked server, under qemu-user
# or natively.
inside() {
    local binary=$1 scratch=$2
    trap stop_server EXIT
    ip link set lo up
    local -a run
    read -r -a run <<<"$(target_field run)"
    check_serves_a_client "$scratch" "${run[@]}" "$binary"
    local how=natively
    ((${#run[@]} == 0)) || how="under ${run[0]}"
    echo "PASS: the packaged $ARCH tcpsink serves a client $how"
}

# ---------------------------------------------------------------------------
# Outside: build the package and look at it.
# ---------------------------------------------------------------------------

# Each dependency must name a package that is installed here for the
# target's architecture at a version that meets it; a host package or a
# cross-compiler's copy (libc6-arm64-cross) would not. Where the tests run
# against the cross toolchain's runtime, that copy (its version without the
# "cross1") is what must meet it.
check_depends() {
    local depends=$1
    [[ $depends =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libc6: '$depends'"
    [[ $depends =~ libstdc\+\+6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libstdc++6: '$depends'"
    local relation name op version installed
    local -a relations
    IFS=',' read -ra relations <<<"$depends"
    for relation in "${relations[@]}"; do
        [[ $relation =~ ^\ *([a-z0-9][a-z0-9.+-]+)\ *(\((<<|<=|=|>=|>>)\ *([^\)\ ]+)\))?\ *$ ]] ||
            fail "unexpected dependency '$relation' in '$depends'"
        name=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]} version=${BASH_REMATCH[4]}
        if [[ $RUNTIME == cross ]]; then
            installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name-$ARCH-cross" 2>/dev/null || true)
            installed=$(sed -E 's/cross[0-9]+$//' <<<"$installed")
        else
            installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name:$ARCH" 2>/dev/null || true)
        fi
        [[ $installed == installed\ * ]] || fail "dependency $name is no $ARCH package installed here: '$depends'"
        if [[ -n $op ]]; then
            dpkg --compare-versions "${installed#installed }" "$op" "$version" ||
                fail "$name:$ARCH ${installed#installed } does not meet '$relation'"
        fi
    done
}

check_files() {
    local root=$1
    local want
    # The same documents and manual page as the native package.
    for want in usr/bin/tcpsink usr/share/doc/$PACKAGE/README.md usr/share/doc/$PACKAGE/copyright \
        usr/share/doc/$PACKAGE/changelog.gz usr/share/man/man1/tcpsink.1.gz; do
        [[ -s $root/$want ]] || fail "the package has no /$want"
    done
    local units
    units=$(find "$root" -path '*/systemd/system/tcpsink.service')
    [[ -n $units ]] || fail "the package has no tcpsink.service"
    grep -qx 'ExecStart=/usr/bin/tcpsink' "$units" || fail "$units does not start /usr/bin/tcpsink"
}

check_elf() {
    local binary=$1 cpu=$2 header
    header=$(readelf -h "$binary") || fail "readelf cannot read /usr/bin/tcpsink"
    grep -Eq "^ *Class: +$ELF_CLASS\$" <<<"$header" || fail "/usr/bin/tcpsink is not an $ELF_CLASS file: $header"
    grep -Eq "^ *Machine: +$ELF_MACHINE\$" <<<"$header" || fail "/usr/bin/tcpsink is not for $ELF_MACHINE: $header"
    if [[ $cpu != - ]]; then
        header=$(readelf -A "$binary") || fail "readelf cannot read the attributes of /usr/bin/tcpsink"
        grep -Eq "^ *Tag_CPU_arch: +$cpu\$" <<<"$header" || fail "/usr/bin/tcpsink is not built for ARM $cpu: $header"
    fi
}

main() {
    if [[ ${1:-} == --inside ]]; then
        ARCH=$2
        shift 2
        inside "$@"
        return
    fi
    local usage="usage: check_cross_deb.sh ARCH PACKAGE.deb VERSION"
    ARCH=${1:?$usage}
    local deb=${2:?$usage} version=${3:?$usage}
    target_field arch >/dev/null || fail "no target $ARCH in tools/linux-targets"
    [[ $(target_field deb) == yes ]] || skip "$(target_field no_deb_reason)"
    ELF_CLASS=ELF$(target_field bits) ELF_MACHINE=$(target_field machine) RUNTIME=$(target_field runtime)
    local cpu
    cpu=$(target_field cpu)
    local -a run
    read -r -a run <<<"$(target_field run)"

    local tool
    for tool in dpkg dpkg-deb dpkg-query readelf "${run[@]:0:1}" unshare ip ss timeout; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    [[ -f $deb ]] || fail "no package $deb"

    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/$ARCH-package-test.XXXXXX")
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$scratch'" EXIT
    mkdir "$scratch/root"

    local arch
    arch=$(dpkg-deb -f "$deb" Architecture)
    [[ $arch == "$ARCH" ]] || fail "Architecture is '$arch', not $ARCH"
    [[ ${deb##*/} == "${PACKAGE}_${version}_$ARCH.deb" ]] || fail "the package file is ${deb##*/}"
    [[ $(dpkg-deb -f "$deb" Package) == "$PACKAGE" ]] || fail "package name is not $PACKAGE"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
    check_depends "$(dpkg-deb -f "$deb" Depends)"

    dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x failed"
    check_files "$scratch/root"
    check_elf "$scratch/root/usr/bin/tcpsink" "$cpu"
    echo "PASS: ${deb##*/}: Architecture $ARCH, Depends on $ARCH packages, an $ELF_MACHINE /usr/bin/tcpsink"

    [[ $(id -u) -eq 0 ]] || skip "the server on port 33 needs a network namespace, and so root"
    unshare --net true 2>/dev/null || skip "cannot create a network namespace here"
    timeout -k 5 120 unshare --net bash "${BASH_SOURCE[0]}" --inside "$ARCH" "$scratch/root/usr/bin/tcpsink" "$scratch"
}

ARCH='' ELF_CLASS='' ELF_MACHINE='' RUNTIME=''
main "$@"
