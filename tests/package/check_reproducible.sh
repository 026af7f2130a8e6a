#!/bin/bash
# tools/release's release check: builds the release again and compares it
# with the first build: in another folder, with umask 002 instead of 022,
# another time zone and locale, and a clock a day ahead (faketime). Every
# file must be the same bytes. Where one differs, it says which file inside
# it differs and how
# (the listing: names, modes, owners, times; then the contents), and shows
# diffoscope's account of why.
#
# Usage: check_reproducible.sh SOURCE_DIR FIRST_OUT_DIR SECOND_OUT_DIR [DEBS_FROM...]
# Each DEBS_FROM is one of tools/release's --debs-from, as for the first: the packages
# taken from there are the same files both times, and what shows that their
# build is reproducible is the reprotest of the release that built them.
# Exit status 77 when not root, as for check_release.sh.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

# The variations of the second build; the first ran as check_release.sh
# runs it (umask 022, TZ=UTC, LC_ALL=C.UTF-8, the real clock).
readonly SECOND_UMASK=002 SECOND_TZ=Pacific/Kiritimati SECOND_LOCALE=POSIX SECOND_CLOCK=+1d

# A release file unpacked into a folder, with a listing of what it holds.
unpack() {
    local file=$1 into=$2
    mkdir -p "$into/files"
    case $file in
    *.deb)
        dpkg-deb -R "$file" "$into/files"
        dpkg-deb -c "$file" >"$into/listing"
        ;;
    *.zip | *.tar.*)
        (cd "$into/files" && cmake -E tar xf "$file")
        cmake -E tar tvf "$file" >"$into/listing"
        ;;
    *) cp "$file" "$into/files/" && : >"$into/listing" ;;
    esac
}

# Names what differs between the two builds of one release file.
explain_difference() {
    local name=$1 first=$2 second=$3 scratch=$4
    echo "--- $name differs"
    unpack "$first" "$scratch/first"
    unpack "$second" "$scratch/second"
    diff -u "$scratch/first/listing" "$scratch/second/listing" | sed -n '3,40p' | sed 's/^/    listing: /' || true
    diff -rq "$scratch/first/files" "$scratch/second/files" |
        sed -e "s|$scratch/first/files/||" -e "s|$scratch/second/files/||" | sed 's/^/    content: /' || true
    if command -v diffoscope >/dev/null; then
        timeout 300 diffoscope --no-progress --text - "$first" "$second" 2>&1 | head -n 80 | sed 's/^/    /' || true
    fi
    rm -rf "$scratch/first" "$scratch/second"
}

main() {
    local usage="usage: check_reproducible.sh SOURCE_DIR FIRST_OUT_DIR SECOND_OUT_DIR [DEBS_FROM...]"
    local source=${1:?$usage} first=${2:?$usage} second=${3:?$usage}
    shift 3
    local -a options=()
    local folder
    for folder in "$@"; do
        options+=(--debs-from "$folder")
    done
    [[ $(id -u) -eq 0 ]] || skip "the release's packages are built in a root of their own, which needs root"
    command -v faketime >/dev/null || fail "faketime is not installed (see .ci/install-deps)"
    [[ -s $first/files/SHA256SUMS ]] || fail "no first release in $first (package.release makes it)"
    rm -rf "$second"
    mkdir -p "$second"

    local started=$SECONDS
    (
        umask "$SECOND_UMASK"
        export TZ=$SECOND_TZ LC_ALL=$SECOND_LOCALE LANG=$SECOND_LOCALE
        timeout 1700 faketime -f "$SECOND_CLOCK" bash "$source/tools/release" "${options[@]}" --no-second-build "$second"
    ) >"$second/release.log" 2>&1 || fail "tools/release, the second time: $(tail -n 5 "$second/release.log")"
    echo "the second tools/release (umask $SECOND_UMASK, TZ=$SECOND_TZ, LC_ALL=$SECOND_LOCALE, clock $SECOND_CLOCK, in $second) took $((SECONDS - started)) s"

    if cmp -s "$first/files/SHA256SUMS" "$second/files/SHA256SUMS"; then
        echo "PASS: both builds made the same files:"
        sed 's/^/    /' "$second/files/SHA256SUMS"
        return 0
    fi
    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/reproducible-test.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    local name
    while read -r _ name; do
        if ! cmp -s "$first/files/$name" "$second/files/$name"; then
            explain_difference "$name" "$first/files/$name" "$second/files/$name" "$scratch"
        fi
    done <"$first/files/SHA256SUMS"
    fail "the two builds differ (above: which file, and inside it what)"
}

main "$@"
