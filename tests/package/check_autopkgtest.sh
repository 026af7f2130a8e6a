#!/bin/bash
# Runs the package's own tests (debian/tests/) the way a Debian CI worker
# runs them: autopkgtest takes the source package and the .deb (from a
# .changes, or a .deb with the source package's .dsc beside it, as a
# release's files are), installs the .deb and each test's dependencies on
# the testbed, and runs each test from the unpacked source against what is
# installed.
#
# The testbed is this machine through autopkgtest's null runner, inside a
# private mount namespace whose /usr, /etc and /var are copy-on-write
# overlays, and a private network namespace: whatever apt and dpkg do there
# leaves nothing on the machine, and nothing is fetched, so every test
# dependency must be installed here already (.ci/install-deps).
#
# Usage: check_autopkgtest.sh SOURCE_DIR BUILD_DIR [PACKAGE.changes | PACKAGE.deb]
#   Without either, tools/build-deb builds the packages from SOURCE_DIR.
# Passes when every test passes; a skipped test fails it, since this
# machine can make what the tests need. Exit status 77 (a skip) where it
# cannot run: not root, or no namespaces.
set -euo pipefail


HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

inside() {
    local scratch=$1
    shift
    overlay_system_folders "$scratch/layers"
    # man-db's trigger would index every manual page on the machine after
    # each install, a minute's work that no test here needs.
    echo "man-db man-db/auto-update boolean false" | debconf-set-selections
    TMPDIR=$scratch/tmp timeout 900 autopkgtest --output-dir "$scratch/out" "$@" -- null
}

main() {
    if [[ ${1:-} == --inside ]]; then
        shift
        inside "$@"
        return
    fi
    local usage="usage: check_autopkgtest.sh SOURCE_DIR BUILD_DIR [PACKAGE.changes | PACKAGE.deb]"
    local source=${1:?$usage} build=${2:?$usage} changes=${3:-}
    local tool
    for tool in autopkgtest debconf-set-selections unshare timeout; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    [[ $(id -u) -eq 0 ]] || skip "installing the package and namespaces need root"
    unshare --mount --net true 2>/dev/null || skip "cannot create mount and network namespaces here"

    build=$(cd "$build" && pwd)
    scratch=$(mktemp -d "$build/autopkgtest-test.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/layers" "$scratch/tmp"
    # apt reads the packages autopkgtest puts under TMPDIR as the user _apt.
    chmod 755 "$scratch" "$scratch/tmp"
    if [[ -z $changes ]]; then
        timeout 600 bash "$source/tools/build-deb" "$scratch/packages" >"$scratch/build-deb.log" 2>&1 ||
            fail "tools/build-deb: $(tail -n 5 "$scratch/build-deb.log")"
        local made=("$scratch"/packages/*.changes)
        [[ ${#made[@]} -eq 1 && -f ${made[0]} ]] || fail "tools/build-deb made no single .changes: ${made[*]}"
        changes=${made[0]}
    fi
    [[ -f $changes ]] || fail "no $changes"
    changes=$(cd "$(dirname "$changes")" && pwd)/$(basename "$changes")
    local -a tested=("$changes")
    if [[ $changes == *.deb ]]; then
        local dsc
        dsc=$(compgen -G "$(dirname "$changes")/*.dsc") || fail "no source package beside $changes"
        tested+=("$dsc")
    fi
    local status=0
    timeout -k 5 1000 unshare --mount --propagation private --net \
        bash "${BASH_SOURCE[0]}" --inside "$scratch" "${tested[@]}" >"$scratch/autopkgtest.log" 2>&1 || status=$?
    check_autopkgtest_results "$source/debian/tests/control" "$scratch/out" "$status" "$scratch/autopkgtest.log"
    echo "PASS: debian/tests passes under autopkgtest against the installed $(basename "${changes%.*}")"
}

scratch=
main "$@"
