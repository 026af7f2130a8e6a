# shellcheck shell=bash
# Shared by the package checks: failure reports and skips, bounded waits, lintian,
# autopkgtest's verdict, the overlay mounts and the expected log. Sourced by
# check_deb.sh, check_cross_deb.sh, check_service.sh, check_release.sh,
# check_autopkgtest.sh, check_suite.sh and, inside the container, by
# service_inside.sh.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The exit status ctest counts as a skip (SKIP_RETURN_CODE): the check
# cannot run here. Not readonly: some checks source this file twice.
SKIP=77

skip() {
    echo "SKIP: $*"
    exit "$SKIP"
}

# Polls a condition every 0.1 s for at most the given number of tries.
wait_until() {
    local tries=$1
    shift
    local i
    for ((i = 0; i < tries; i++)); do
        if "$@"; then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

is_listening_on_33() { [[ -n $(ss -Hltn 'sport = :33') ]]; }
has_no_connections_on_33() { [[ -z $(ss -Htn state connected 'sport = :33') ]]; }

# The log of one session, a line each without line ends: start-up, then one
# client from 127.0.0.1 with the given receive buffer size that sends the
# given text and closes.
session_lines() {
    local size=$1 text=$2
    printf '%s\n' \
        "Starting application..." \
        "Using Windows Sockets." \
        "Creating socket on port [33]." \
        "Binding socket..." \
        "Socket status: listening." \
        "Client accepted, remote address [127.0.0.1]." \
        "Receive buffer size [$size]" \
        "Received from cleint: $text" \
        "Client disconnected, remote address [127.0.0.1]."
}

# Debian's own checks: no error and no warning, on the binary package and
# the source package: the upload (.changes) that names both where there is
# one, else the .deb and any .dsc beside it. Notes (I:) are shown. The
# package follows the Debian Policy that unstable's lintian calls current,
# which an older release's lintian does not know yet: that it is newer than
# the policy this lintian knows is no fault.
check_lintian() {
    local deb=$1
    local -a targets=("$deb")
    local changes=${deb%.deb}.changes
    if [[ -f $changes ]]; then
        targets=("$changes")
    else
        local dsc
        for dsc in "$(dirname "$deb")"/*.dsc; do
            if [[ -f $dsc ]]; then
                targets+=("$dsc")
            fi
        done
    fi
    lintian_clean "${targets[@]}"
}

# The same on these files in one run of lintian (every package of a release
# and its source package once).
lintian_clean() {
    local -a targets=("$@")
    local report
    report=$(lintian --fail-on error,warning --display-info --tag-display-limit 0 \
        --suppress-tags newer-standards-version "${targets[@]}" 2>&1) ||
        fail "lintian: $(grep -E '^[EW]: ' <<<"$report" || echo "$report")"
    local notes
    notes=$(grep '^I: ' <<<"$report" | sed 's/^I: [^:]*: //; s/ .*//' | sort -u | paste -sd ' ' || true)
    echo "lintian on ${targets[*]##*/}: no errors or warnings; notes: ${notes:-none}"
}

# autopkgtest's verdict on debian/tests: every test the control file names
# has passed, nothing else was reported (a skip fails it), and autopkgtest
# itself ended well. Usage: check_autopkgtest_results CONTROL OUTPUT_DIR
# STATUS LOG, where OUTPUT_DIR is autopkgtest's --output-dir and LOG its
# own output.
check_autopkgtest_results() {
    local control=$1 output=$2 status=$3 log=$4
    local summary=$output/summary
    [[ -s $summary ]] || fail "autopkgtest wrote no summary (status $status): $(tail -n 20 "$log")"
    echo "autopkgtest (status $status):"
    cat "$summary"
    local test tests
    tests=$(sed -n 's/^Tests: *//p' "$control" | tr -s ', ' '\n' | sed '/^$/d')
    [[ -n $tests ]] || fail "$control names no tests"
    local failed=""
    for test in $tests; do
        if ! grep -Eq "^$test +PASS" "$summary"; then
            failed+=$'\n'"$test did not pass; its output:"$'\n'
            failed+=$(sed -n "/test $test: \[-/,/test $test: -*\]/p" "$output/log")
        fi
    done
    [[ -z $failed ]] || fail "$failed"
    local other
    other=$(grep -Ev ' PASS$' "$summary") && fail "autopkgtest reported: $other"
    ((status == 0)) || fail "autopkgtest ended with status $status: $(tail -n 20 "$log")"
}

# Inside a private mount namespace: copy-on-write layers over the folders
# dpkg writes to, so that packages installed there leave nothing on the
# machine. The layers live in a tmpfs that disappears with the namespace.
overlay_system_folders() {
    local layers=$1
    mount -t tmpfs tcpsink-package-test "$layers"
    local folder name
    for folder in /usr /etc /var; do
        name=${folder#/}
        mkdir "$layers/$name.upper" "$layers/$name.work"
        mount -t overlay overlay \
            -o "lowerdir=$folder,upperdir=$layers/$name.upper,workdir=$layers/$name.work" "$folder"
    done
}
