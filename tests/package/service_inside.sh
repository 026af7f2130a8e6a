#!/bin/bash
# Runs inside the container that check_service.sh boots, as a service of
# its systemd. Writes PASS or FAIL: <why> to /tcpsink-check/result.
set -euo pipefail

readonly DIR=/tcpsink-check
readonly UNIT=tcpsink.service
readonly TEXT='hello from the service test'
# CAP_NET_BIND_SERVICE is capability 10.
readonly BIND_ONLY=0000000000000400

exec >"$DIR/inside.log" 2>&1

fail() {
    echo "FAIL: $*" | tee "$DIR/result"
    exit 1
}

# shellcheck source=tests/package/common.sh
source "$DIR/common.sh"

main_pid() { systemctl show -P MainPID "$UNIT"; }
is_inactive() { [[ $(systemctl show -P ActiveState "$UNIT") == inactive ]]; }
status_field() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
log_lines() { journalctl --quiet --no-pager -o cat -u "$UNIT" -t tcpsink | tr -d '\r'; }
has_received_line() { log_lines | grep '^Received from cleint' >/dev/null; }
has_disconnect_line() { log_lines | grep '^Client disconnected' >/dev/null; }

restarted_and_listening() {
    local old=$1 now
    now=$(main_pid)
    [[ $now != 0 && $now != "$old" ]] && is_listening_on_33
}

send_text() {
    # shellcheck disable=SC2016 # the client script expands its own $1
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/33 && printf %s "$1" >&3 && exec 3>&-' client "$1"
}

check_privileges() {
    local pid=$1
    [[ $(status_field "$pid" Uid) != 0 ]] || fail "the service runs as root"
    [[ $(status_field "$pid" CapEff) == "$BIND_ONLY" ]] || fail "effective capabilities $(status_field "$pid" CapEff)"
    [[ $(status_field "$pid" CapBnd) == "$BIND_ONLY" ]] || fail "bounding set $(status_field "$pid" CapBnd)"
    [[ $(status_field "$pid" NoNewPrivs) == 1 ]] || fail "NoNewPrivs is not set"
    [[ $(status_field "$pid" Seccomp) == 2 ]] || fail "no system call filter"
    # The server raises its descriptor limit to the hard limit itself; the
    # system call filter must let it.
    local soft hard
    read -r soft hard < <(awk '/^Max open files/ { print $4, $5 }' "/proc/$pid/limits")
    [[ $soft == "$hard" ]] || fail "descriptor limit not raised: soft $soft, hard $hard"
    echo "service runs as uid $(status_field "$pid" Uid), CapEff $BIND_ONLY, descriptors $soft"
}

check_journal() {
    local size
    size=$(log_lines | sed -n 's/^Receive buffer size \[\([0-9]*\)\]$/\1/p')
    local expected
    expected=$(session_lines "$size" "$TEXT")
    [[ $(log_lines) == "$expected" ]] || fail "journal differs; expected:"$'\n'"$expected"$'\n'"got:"$'\n'"$(log_lines)"
}

main() {
    dpkg -i "$DIR/tcpsink.deb" || fail "dpkg -i"
    systemctl enable --now "$UNIT" || fail "systemctl enable --now $UNIT"
    wait_until 100 is_listening_on_33 || fail "the service is not listening: $(systemctl status "$UNIT" 2>&1)"
    local pid
    pid=$(main_pid)
    check_privileges "$pid"
    systemd-analyze security "$UNIT" | tail -n 1

    send_text "$TEXT" || fail "the client could not connect and send"
    wait_until 50 has_no_connections_on_33 || fail "the service did not close the connection"
    # The journal is not a terminal, so the log goes out in 128-byte blocks:
    # with this text the line of received bytes ends inside the second block
    # and the disconnect line in the third, which is written out only when
    # the service is stopped.
    wait_until 50 has_received_line || fail "the first two blocks never reached the journal: $(log_lines)"
    ! has_disconnect_line || fail "the journal got the last line before its block was full"
    systemctl stop "$UNIT" || fail "systemctl stop"
    [[ $(systemctl show -P Result "$UNIT") == success ]] || fail "stop result $(systemctl show -P Result "$UNIT")"
    wait_until 50 has_disconnect_line || fail "the last lines never reached the journal: $(log_lines)"
    check_journal

    systemctl start "$UNIT" || fail "systemctl start"
    wait_until 100 is_listening_on_33 || fail "the service is not listening after a start"
    pid=$(main_pid)
    kill -KILL "$pid"
    # RestartSec=5s
    wait_until 150 restarted_and_listening "$pid" || fail "the service was not restarted after a crash"

    dpkg -r tcpsink || fail "dpkg -r"
    wait_until 50 is_inactive || fail "removing the package did not stop the service"
    [[ ! -e /etc/systemd/system/multi-user.target.wants/$UNIT ]] || fail "the enablement link outlived the package"
    [[ $(systemctl show -P LoadState "$UNIT") == not-found ]] || fail "the unit is still loaded after dpkg -r"

    echo PASS | tee "$DIR/result"
}

main
