#!/bin/bash
# Builds the Debian package from the build tree of an ARM Linux target
# (arm64 or armhf) and checks it without installing it: its architecture,
# that its dependencies are packages of that architecture (the target's own
# runtime, installed here as multiarch packages, meets them), its files,
# that /usr/bin/tcpsink is a program for that machine, and that the unpacked
# program, run under qemu-user in a private network namespace, serves one
# client.
#
# Usage: check_cross_deb.sh BUILD_DIR VERSION ARCH
# Exit status 77 (a skip) where the server cannot be run: not root, or no
# namespaces.
set -euo pipefail

readonly SKIP=77
readonly PACKAGE=tcpsink
readonly USAGE="usage: check_cross_deb.sh BUILD_DIR VERSION ARCH"

# What each target's /usr/bin/tcpsink is, as readelf -h and -A say, and
# the qemu-user program that runs it. Debian's armhf is ARMv7 (Thumb-2,
# hard float): what the README promises for 32-bit boards.
declare -A ELF_CLASS=([arm64]=ELF64 [armhf]=ELF32)
declare -A ELF_MACHINE=([arm64]=AArch64 [armhf]=ARM)
declare -A ELF_CPU_ARCH=([arm64]="" [armhf]=v7)
declare -A QEMU=([arm64]=qemu-aarch64 [armhf]=qemu-arm)

skip() {
    echo "SKIP: $*"
    exit "$SKIP"
}

# fail, wait_until and the expected log come with it (common.sh).
# shellcheck source=tests/package/serve_one_client.sh
source "$(dirname "${BASH_SOURCE[0]}")/serve_one_client.sh"

# Inside a private network namespace: the unpacked server under qemu-user.
inside() {
    local binary=$1 scratch=$2 arch=$3
    trap stop_server EXIT
    ip link set lo up
    check_serves_a_client "$scratch" "${QEMU[$arch]}" -L / "$binary"
    echo "PASS: the packaged ${ELF_MACHINE[$arch]} tcpsink serves a client under qemu-user"
}

# ---------------------------------------------------------------------------
# Outside: build the package and look at it.
# ---------------------------------------------------------------------------

# Each dependency must name a package that is installed here for the
# target's architecture at a version that meets it; a host package or a
# cross-compiler's copy (libc6-arm64-cross) would not.
check_depends() {
    local depends=$1 arch=$2
    [[ $depends =~ libc6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libc6: '$depends'"
    [[ $depends =~ libstdc\+\+6\ \(\>=\ [0-9] ]] || fail "Depends lacks a versioned libstdc++6: '$depends'"
    local relation name op version installed
    local -a relations
    IFS=',' read -ra relations <<<"$depends"
    for relation in "${relations[@]}"; do
        [[ $relation =~ ^\ *([a-z0-9][a-z0-9.+-]+)\ *(\((<<|<=|=|>=|>>)\ *([^\)\ ]+)\))?\ *$ ]] ||
            fail "unexpected dependency '$relation' in '$depends'"
        name=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]} version=${BASH_REMATCH[4]}
        installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$name:$arch" 2>/dev/null || true)
        [[ $installed == installed\ * ]] || fail "dependency $name is no $arch package installed here: '$depends'"
        if [[ -n $op ]]; then
            dpkg --compare-versions "${installed#installed }" "$op" "$version" ||
                fail "$name:$arch ${installed#installed } does not meet '$relation'"
        fi
    done
}

check_files() {
    local root=$1
    local want
    # The same documents and manual page as the amd64 package.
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
    local binary=$1 arch=$2 header
    local class=${ELF_CLASS[$arch]} machine=${ELF_MACHINE[$arch]} cpu=${ELF_CPU_ARCH[$arch]}
    header=$(readelf -h "$binary") || fail "readelf cannot read /usr/bin/tcpsink"
    grep -Eq "^ *Class: +$class\$" <<<"$header" || fail "/usr/bin/tcpsink is not an $class file: $header"
    grep -Eq "^ *Machine: +$machine\$" <<<"$header" || fail "/usr/bin/tcpsink is not for $machine: $header"
    if [[ -n $cpu ]]; then
        header=$(readelf -A "$binary") || fail "readelf cannot read the attributes of /usr/bin/tcpsink"
        grep -Eq "^ *Tag_CPU_arch: +$cpu\$" <<<"$header" || fail "/usr/bin/tcpsink is not built for ARM $cpu: $header"
    fi
}

main() {
    if [[ ${1:-} == --inside ]]; then
        shift
        inside "$@"
        return
    fi
    local build=${1:?$USAGE} version=${2:?$USAGE} arch=${3:?$USAGE}
    [[ -n ${QEMU[$arch]:-} ]] || fail "no ARM Linux target is called '$arch': $USAGE"
    build=$(cd "$build" && pwd)

    local tool
    for tool in cpack dpkg dpkg-deb dpkg-query dpkg-shlibdeps readelf "${QEMU[$arch]}" unshare ip ss timeout; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done

    local scratch
    scratch=$(mktemp -d "$build/$arch-package-test.XXXXXX")
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$scratch'" EXIT
    mkdir "$scratch/out" "$scratch/root"

    timeout 300 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$scratch/cpack.log")"
    local debs=("$scratch"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
    local deb=${debs[0]}
    local field
    field=$(dpkg-deb -f "$deb" Architecture)
    [[ $field == "$arch" ]] || fail "Architecture is '$field', not $arch"
    [[ ${deb##*/} == "${PACKAGE}_${version}_$arch.deb" ]] || fail "the package file is ${deb##*/}"
    [[ $(dpkg-deb -f "$deb" Package) == "$PACKAGE" ]] || fail "package name is not $PACKAGE"
    [[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not $version"
    check_depends "$(dpkg-deb -f "$deb" Depends)" "$arch"

    dpkg-deb -x "$deb" "$scratch/root" || fail "dpkg-deb -x failed"
    check_files "$scratch/root"
    check_elf "$scratch/root/usr/bin/tcpsink" "$arch"
    echo "PASS: ${deb##*/}: Architecture $arch, Depends on $arch packages, an ${ELF_MACHINE[$arch]} /usr/bin/tcpsink"

    [[ $(id -u) -eq 0 ]] || skip "the server on port 33 needs a network namespace, and so root"
    unshare --net true 2>/dev/null || skip "cannot create a network namespace here"
    timeout -k 5 120 unshare --net bash "${BASH_SOURCE[0]}" --inside "$scratch/root/usr/bin/tcpsink" "$scratch" "$arch"
}

main "$@"
