# Waits shared by the package checks, sourced by check_deb.sh and, inside
# the container, by service_inside.sh.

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
