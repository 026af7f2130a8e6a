# shellcheck shell=bash
# Shared by the package checks: failure reports, bounded waits and the
# expected log. Sourced by check_deb.sh, check_service.sh, check_release.sh,
# check_autopkgtest.sh and, inside the container, by service_inside.sh.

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
