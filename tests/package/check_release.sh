#!/bin/bash
# Runs tools/release into a scratch folder and checks what it made: the
# checksums verify, the .deb passes the package test (check_deb.sh), and
# the .exe in the .zip imports only DLLs that Windows ships.
#
# Usage: check_release.sh SOURCE_DIR BUILD_DIR VERSION
# Exit status 77 (a skip) when not root, as for the package test.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"
readonly SKIP=77

main() {
    local usage="usage: check_release.sh SOURCE_DIR BUILD_DIR VERSION"
    local source=${1:?$usage} build=${2:?$usage} version=${3:?$usage}
    [[ $(id -u) -eq 0 ]] || { echo "SKIP: the package test needs root"; exit "$SKIP"; }
    out=$(mktemp -d "$build/release-test.XXXXXX")
    trap 'rm -rf "$out"' EXIT

    timeout 480 bash "$source/tools/release" "$out" >"$out/release.log" 2>&1 ||
        fail "tools/release: $(tail -n 5 "$out/release.log")"
    local files=$out/files
    local deb=$files/tcpsink_${version}_amd64.deb zip=$files/tcpsink-${version}-win64.zip
    [[ -f $deb && -f $zip ]] || fail "the release folder lacks $(basename "$deb") or $(basename "$zip"): $(ls "$files")"
    [[ $(find "$files" -mindepth 1 | wc -l) -eq 3 ]] || fail "the release folder holds more than the two files and SHA256SUMS: $(ls "$files")"

    local sums
    sums=$(cd "$files" && sha256sum -c SHA256SUMS 2>&1) || fail "SHA256SUMS does not verify: $sums"
    [[ $(wc -l <"$files/SHA256SUMS") -eq 2 ]] || fail "SHA256SUMS does not cover exactly the two files"
    echo "SHA256SUMS verifies: $(paste -sd ' ' <<<"$sums")"

    mkdir "$out/zip"
    (cd "$out/zip" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
    local entry
    for entry in tcpsink.exe README.md LICENSE; do
        [[ -s $out/zip/$entry ]] || fail "$(basename "$zip") has no $entry at its top"
    done
    # The cross toolchain's objdump, as the windows build's own import check uses.
    local objdump
    objdump=$(sed -n 's/^set(TCPSINK_MINGW_PREFIX \(.*\))$/\1/p' "$source/cmake/mingw-w64-x86_64.cmake")-objdump
    cmake -DOBJDUMP="$objdump" -DEXECUTABLE="$out/zip/tcpsink.exe" -P "$source/cmake/CheckWindowsImports.cmake" \
        >"$out/imports.log" 2>&1 || fail "import check: $(cat "$out/imports.log")"
    echo "tcpsink.exe imports only what Windows ships: $(sed -n 's/^-- imports //p' "$out/imports.log" | paste -sd ' ')"

    bash "$HERE/check_deb.sh" "$deb" "$version"
}

out=
main "$@"
