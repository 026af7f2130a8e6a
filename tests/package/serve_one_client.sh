#!/bin/bash
# Sourced by the package tests, inside a network namespace of their own:
# starts a packaged server, serves it one client that sends a text and
# closes, ends the server from outside and compares its whole log.
# The sourcing script sets `trap stop_server EXIT`.

# shellcheck source=tests/package/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

server_pid=
stop_server() {
    if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
        kill -KILL "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=
}

server_ended() { ! kill -0 "$server_pid" 2>/dev/null; }

# Usage: check_serves_a_client SCRATCH_DIR COMMAND...
check_serves_a_client() {
    local scratch=$1
    shift
    local log=$scratch/stdout.log errors=$scratch/stderr.log
    local text='hello from the package test'

    "$@" >"$log" 2>"$errors" </dev/null &
    server_pid=$!
    wait_until 100 is_listening_on_33 || fail "the packaged server is not listening on port 33: $(cat "$errors")"

    # shellcheck disable=SC2016 # the client script expands its own $1
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/33 && printf %s "$1" >&3 && exec 3>&-' client "$text" ||
        fail "the client could not connect and send"
    # The connection shows from the client's connect on (queued or served)
    # until the server closes its side, which it does after logging the
    # disconnect line.
    wait_until 100 has_no_connections_on_33 || fail "the server did not close the connection"

    # The log is a file, so the server holds back its last partial 128-byte
    # block until it is ended; the end from outside writes it out.
    kill -TERM "$server_pid"
    wait_until 100 server_ended || fail "the server did not end on SIGTERM"
    wait "$server_pid" 2>/dev/null || true
    server_pid=

    local size
    size=$(sed -n 's/^Receive buffer size \[\([0-9]*\)\]\r$/\1/p' "$log")
    [[ $size =~ ^[1-9][0-9]*$ ]] || fail "no receive buffer size in the log: $(cat -A "$log")"
    session_lines "$size" "$text" | sed 's/$/\r/' >"$scratch/expected.log"
    cmp -s "$scratch/expected.log" "$log" ||
        fail "log differs; expected:"$'\n'"$(cat -A "$scratch/expected.log")"$'\n'"got:"$'\n'"$(cat -A "$log")"
    [[ ! -s $errors ]] || fail "the server wrote on standard error: $(cat "$errors")"
}
