# Shared by the package test scripts: failure reports and bounded waits.
# shellcheck shell=bash

fail() {
    echo "FAIL: $*" >&2
    exit 1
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
