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
trap '' PIPE  # a flood client the server has closed fails its write instead
# shellcheck source=tests/package/common.sh
source "$DIR/common.sh"

fail() {
    echo "FAIL: $*" | tee "$DIR/result"
    exit 1
}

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

# Sends the text in one write (bash's printf writes up to each line end
# on its own) and closes.
send_text() {
    printf %s "$1" >"$DIR/client-text"
    # shellcheck disable=SC2016 # the client script expands its own $1
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/33 && cat "$1" >&3 && exec 3>&-' client "$DIR/client-text"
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

# The last journal entry so far, to read only what comes after it.
journal_cursor() { journalctl --quiet --no-pager -n 1 -o export | sed -n 's/^__CURSOR=//p'; }
# The service's log lines after a cursor; extra journalctl options (-p) go
# before it.
lines_since() {
    local from=$1
    shift
    journalctl --quiet --no-pager -o cat -u "$UNIT" -t tcpsink "$@" --after-cursor="$from" | tr -d '\r'
}
has_line_since() { lines_since "$1" | grep -qx -- "$2"; }

start_and_wait() {
    systemctl start "$UNIT" || fail "systemctl start"
    wait_until 100 is_listening_on_33 || fail "the service is not listening after a start: $(systemctl status "$UNIT" 2>&1)"
}

# A chunk that puts "<0>" at the start of a journal line must stay text at
# the service's own priority: not an emergency entry, which journald would
# broadcast to every logged-in terminal.
check_level_prefix_is_text() {
    local from
    from=$(journal_cursor)
    start_and_wait
    send_text $'x\n<0>the disk is failing' || fail "the client could not connect and send"
    wait_until 50 has_no_connections_on_33 || fail "the service did not close the connection"
    systemctl stop "$UNIT" || fail "systemctl stop"
    wait_until 50 has_line_since "$from" 'Client disconnected, remote address \[127\.0\.0\.1\]\.' ||
        fail "the lines never reached the journal: $(lines_since "$from")"
    lines_since "$from" -p info..info | grep -qx -- '<0>the disk is failing' ||
        fail "the client's <0> line is not an info entry with its <0> kept:"$'\n'"$(lines_since "$from" -o verbose)"
    local urgent
    urgent=$(journalctl --quiet --no-pager -p 0..3 -u "$UNIT")
    [[ -z $urgent ]] || fail "journalctl -p 0..3 -u $UNIT holds: $urgent"
    echo "a client's <0> line stays text at priority info; nothing at err or above"
}

# The packaged cap: below the machine's task IDs, and below the descriptor
# limit so that descriptors do not run out first.
check_packaged_caps() {
    local tasks files machine
    tasks=$(systemctl show -P TasksMax "$UNIT")
    files=$(systemctl show -P LimitNOFILE "$UNIT")
    # What the kernel lets the machine run: a task ID each, a thread each.
    machine=$(sort -n /proc/sys/kernel/pid_max /proc/sys/kernel/threads-max | head -n 1)
    [[ $tasks =~ ^[0-9]+$ ]] || fail "TasksMax is '$tasks', no cap"
    ((tasks <= machine / 2 + 1)) || fail "TasksMax $tasks leaves too little of the machine's $machine tasks"
    ((files > tasks)) || fail "LimitNOFILE $files runs out before TasksMax $tasks"
    echo "caps: $tasks tasks of the machine's $machine, $files descriptors"
}

readonly FLOOD_CAP=64 FLOOD_CLIENTS=300
flood_fds=()

service_tasks() { systemctl show -P TasksCurrent "$UNIT"; }
is_closed_by_server() { read -r -t 0 -u "$1"; }  # the server never sends: readable means closed
closed_flood_count() {
    local fd closed=0
    for fd in "${flood_fds[@]}"; do
        if is_closed_by_server "$fd"; then
            closed=$((closed + 1))
        fi
    done
    echo "$closed"
}
flood_settled_at() { [[ $(closed_flood_count) == "$1" ]]; }

# Each client sends "flood N" and stays connected.
open_flood() {
    local i fd
    for ((i = 0; i < FLOOD_CLIENTS; i++)); do
        exec {fd}<>/dev/tcp/127.0.0.1/33 || fail "flood client $i could not connect"
        printf 'flood %d' "$i" >&"$fd" || true  # it may be closed already
        flood_fds[i]=$fd
    done
}

close_flood() {
    local fd
    for fd in "${flood_fds[@]}"; do
        exec {fd}>&-
    done
    flood_fds=()
}

served_flood_numbers() {
    local i
    for i in "${!flood_fds[@]}"; do
        if ! is_closed_by_server "${flood_fds[i]}"; then
            echo "$i"
        fi
    done
}

# What a server at its cap may log: its start, and whole client sessions.
check_lines_are_sound() {
    local from=$1 unsound
    unsound=$(lines_since "$from" | grep -v -x -E \
        -e 'Starting application\.\.\.|Using Windows Sockets\.|Creating socket on port \[33\]\.|Binding socket\.\.\.|Socket status: listening\.' \
        -e 'Client (accepted|disconnected), remote address \[127\.0\.0\.1\]\.' \
        -e 'Receive buffer size \[[1-9][0-9]*\]' -e 'Received from cleint: (flood [0-9]+|after the flood)') || true
    [[ -z $unsound ]] || fail "unexpected lines at the cap:"$'\n'"$unsound"
    local accepted disconnected
    accepted=$(lines_since "$from" | grep -c '^Client accepted' || true)
    disconnected=$(lines_since "$from" | grep -c '^Client disconnected' || true)
    [[ $accepted == "$2" && $disconnected == "$2" ]] ||
        fail "$accepted clients accepted and $disconnected disconnected, not $2"
}

# With a small cap a flood of clients takes the service's tasks, not the
# machine's: the machine still starts processes, the server serves what
# the cap allows, closes the others at once and serves anew afterwards.
check_task_cap() {
    mkdir -p "/etc/systemd/system/$UNIT.d"
    printf '[Service]\nTasksMax=%d\n' "$FLOOD_CAP" >"/etc/systemd/system/$UNIT.d/cap.conf"
    systemctl daemon-reload
    local from
    from=$(journal_cursor)
    start_and_wait
    local idle
    idle=$(service_tasks)
    [[ $idle =~ ^[0-9]+$ ]] || fail "the container has no pids controller: TasksMax= cannot apply (TasksCurrent $idle)"
    local servable=$((FLOOD_CAP - idle)) started=$SECONDS
    open_flood
    local expected_closed=$((FLOOD_CLIENTS - servable))
    wait_until 300 flood_settled_at "$expected_closed" ||
        fail "of $FLOOD_CLIENTS clients $(closed_flood_count) were closed, not $expected_closed (cap $FLOOD_CAP, $idle tasks idle), $(service_tasks) tasks"
    echo "flood: $servable of $FLOOD_CLIENTS clients served at a cap of $FLOOD_CAP tasks ($idle idle), the rest closed within $((SECONDS - started)) s"
    [[ $(systemd-run --wait --quiet --pipe echo started) == started ]] || fail "no new process could start during the flood"

    local served
    served=$(served_flood_numbers)
    close_flood
    wait_until 100 has_no_connections_on_33 || fail "the served flood clients were not let go"
    send_text 'after the flood' || fail "a client after the flood could not connect and send"
    wait_until 50 has_no_connections_on_33 || fail "the client after the flood was not served to its end"
    systemctl stop "$UNIT" || fail "systemctl stop"
    wait_until 50 has_line_since "$from" 'Received from cleint: after the flood' ||
        fail "the client after the flood was not logged: $(lines_since "$from" | tail -n 5)"
    check_lines_are_sound "$from" $((servable + 1))
    local logged
    logged=$(lines_since "$from" | sed -n 's/^Received from cleint: flood //p' | sort -n)
    [[ $logged == "$(sort -n <<<"$served")" ]] || fail "the flood clients logged are not those served"

    rm -r "/etc/systemd/system/$UNIT.d"
    systemctl daemon-reload
}

# systemd uses a cgroup v1 controller only if it can write to it; the
# container's pids hierarchy is mounted read-only, but is a group of the
# test's own (check_service.sh), so it is made writable and systemd is told
# to look again.
enable_pids_controller() {
    [[ -e $DIR/pids-group-of-its-own ]] || return 0
    mount -o remount,bind,rw /sys/fs/cgroup/pids || fail "cannot make the container's pids hierarchy writable"
    systemctl daemon-reexec || fail "systemctl daemon-reexec"
}

readonly WANTS=/etc/systemd/system/multi-user.target.wants/$UNIT
# -L too: the link dangles while the package is removed but not purged.
has_enablement_link() { [[ -L $WANTS ]]; }

# Every deb-systemd-invoke the package's scripts run goes through a wrapper
# first in the PATH, which logs it (the container is thrown away).
log_invocations() {
    mkdir -p /usr/local/sbin
    printf '#!/bin/sh\necho "$*" >>%s/invoked\nexec /usr/bin/deb-systemd-invoke "$@"\n' "$DIR" \
        >/usr/local/sbin/deb-systemd-invoke
    chmod 755 /usr/local/sbin/deb-systemd-invoke
    : >"$DIR/invoked"
}
stops_invoked() { grep -c "^stop .*$UNIT" "$DIR/invoked" || true; }

# Removal stops the running service once and keeps the administrator's
# enablement, which a reinstall takes up without starting the service; a
# purge forgets it.
check_removal() {
    log_invocations
    dpkg -r tcpsink || fail "dpkg -r"
    wait_until 50 is_inactive || fail "removing the package did not stop the service"
    [[ $(stops_invoked) == 1 ]] || fail "removal stopped the service $(stops_invoked) times: $(cat "$DIR/invoked")"
    [[ $(systemctl show -P LoadState "$UNIT") == not-found ]] || fail "the unit is still loaded after dpkg -r"
    has_enablement_link || fail "dpkg -r dropped the administrator's enablement"

    dpkg -i "$DIR/tcpsink.deb" || fail "dpkg -i after dpkg -r"
    [[ $(systemctl is-enabled "$UNIT") == enabled ]] ||
        fail "reinstalled, the unit is $(systemctl is-enabled "$UNIT"), not enabled"
    is_inactive || fail "reinstalling the package started the service"

    dpkg --purge tcpsink || fail "dpkg --purge"
    ! has_enablement_link || fail "the enablement link outlived the purge"
    [[ $(systemctl show -P LoadState "$UNIT") == not-found ]] || fail "the unit is still loaded after dpkg --purge"
    echo "removal stopped the service once and kept its enablement for the reinstall; the purge dropped it"
}

main() {
    enable_pids_controller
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

    check_level_prefix_is_text
    check_packaged_caps
    check_task_cap

    start_and_wait
    pid=$(main_pid)
    kill -KILL "$pid"
    # RestartSec=5s
    wait_until 150 restarted_and_listening "$pid" || fail "the service was not restarted after a crash"

    check_removal

    echo PASS | tee "$DIR/result"
}

main
