#!/bin/bash
# Runs tools/release into a folder and checks what it made: exactly the
# source package, this machine's .deb and one for every architecture of
# tools/linux-targets whose package this release builds, and of every
# other one found in the folders where other releases' roots built them
# (tools/release --debs-from), and the Windows .zip,
# with SHA256SUMS that verifies; lintian passes the source and every binary
# package; the .exe in the .zip imports only DLLs that Windows ships. The
# files are made without tools/release's release check (the second build,
# compared), which runs when a release is made.
#
# Usage: check_release.sh SOURCE_DIR OUT_DIR VERSION [DEBS_FROM...]
# Each DEBS_FROM is one of tools/release's --debs-from, in order.
# Exit status 77 (a skip) when not root: the packages are built in a root of
# their declared build dependencies, which needs root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

main() {
    local usage="usage: check_release.sh SOURCE_DIR OUT_DIR VERSION [DEBS_FROM...]"
    local source=${1:?$usage} out=${2:?$usage} version=${3:?$usage}
    shift 3
    local -a debs_from=("$@") options=()
    local folder
    for folder in "${debs_from[@]}"; do
        options+=(--debs-from "$folder")
    done
    [[ $(id -u) -eq 0 ]] || skip "the release's packages are built in a root of their own, which needs root"
    rm -rf "$out"
    mkdir -p "$out"

    # The usual surroundings; check_reproducible.sh changes each of them.
    local started=$SECONDS
    (
        umask 022
        export TZ=UTC LC_ALL=C.UTF-8 LANG=C.UTF-8
        timeout 1700 bash "$source/tools/release" "${options[@]}" --no-second-build "$out"
    ) >"$out/release.log" 2>&1 || fail "tools/release: $(tail -n 5 "$out/release.log")"
    echo "tools/release took $((SECONDS - started)) s"
    local files=$out/files
    local native target
    native=$(dpkg --print-architecture)
    local -a expected=("tcpsink_$version.dsc" "tcpsink_$version.tar.xz" "tcpsink_${version}_$native.deb"
        "tcpsink-$version-win64.zip" SHA256SUMS)
    for target in $(bash "$source/tools/linux-targets" list); do
        [[ $target != "$native" ]] || continue
        if [[ $(bash "$source/tools/linux-targets" get "$target" deb) == yes ]]; then
            expected+=("tcpsink_${version}_$target.deb")
        elif ((${#debs_from[@]} > 0)) && [[ -n $(find "${debs_from[@]}" -name "tcpsink_${version}_$target.deb" 2>/dev/null) ]]; then
            expected+=("tcpsink_${version}_$target.deb")
            echo "the $target package is one built in another release's root"
        else
            echo "no $target package: this release builds none, nor did another release's root"
        fi
    done
    local listed
    listed=$(cd "$files" && find . -mindepth 1 -printf '%P\n' | sort)
    [[ $listed == "$(printf '%s\n' "${expected[@]}" | sort)" ]] ||
        fail "the release folder holds $(paste -sd ' ' <<<"$listed"), not ${expected[*]}"

    local sums
    sums=$(cd "$files" && sha256sum -c SHA256SUMS 2>&1) || fail "SHA256SUMS does not verify: $sums"
    [[ $(wc -l <"$files/SHA256SUMS") -eq $((${#expected[@]} - 1)) ]] || fail "SHA256SUMS does not cover every file"
    echo "SHA256SUMS verifies: $(paste -sd ' ' <<<"$sums")"

    # Every package and the source package: the other package checks take
    # these files and leave lintian to this one.
    lintian_clean "$files"/*.deb "$files"/*.dsc

    local zip=$files/tcpsink-$version-win64.zip
    mkdir "$out/zip"
    (cd "$out/zip" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
    local entry
    for entry in tcpsink.exe README.md LICENSE tcpsink.txt; do
        [[ -s $out/zip/$entry ]] || fail "$(basename "$zip") has no $entry at its top"
    done
    # The cross toolchain's objdump, as the windows build's own import check uses.
    local objdump
    objdump=$(sed -n 's/^set(TCPSINK_MINGW_PREFIX \(.*\))$/\1/p' "$source/cmake/mingw-w64-x86_64.cmake")-objdump
    cmake -DOBJDUMP="$objdump" -DEXECUTABLE="$out/zip/tcpsink.exe" -P "$source/cmake/CheckWindowsImports.cmake" \
        >"$out/imports.log" 2>&1 || fail "import check: $(cat "$out/imports.log")"
    echo "tcpsink.exe imports only what Windows ships: $(sed -n 's/^-- imports //p' "$out/imports.log" | paste -sd ' ')"
    rm -rf "$out/zip"
    echo "PASS: tools/release made the source package, $(find "$files" -name '*.deb' | wc -l) .debs and the .zip"
}

main "$@"
