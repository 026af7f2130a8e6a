#!/bin/bash
# Runs the packaged tcpsink.service under a real systemd: boots this
# machine's own system, on a throw-away copy-on-write root, as a container
# with a private network (systemd-nspawn), installs the .deb there, and
# checks from inside that the service starts as an unprivileged user with
# only the capability to bind port 33, serves a client, logs to the journal,
# is restarted after a crash, and goes away with the package.
#
# Usage: check_service.sh BUILD_DIR
# Exit status 77 (a skip) when not root.
set -euo pipefail

readonly SKIP=77
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE

# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

# The units that make the container run the check and then power off,
# whatever the check's outcome.
write_check_units() {
    local units=$1
    cat >"$units/tcpsink-check.target" <<'EOF'
[Unit]
Description=Boot just far enough to check tcpsink.service
Requires=basic.target tcpsink-check.service
After=basic.target
AllowIsolate=yes
EOF
    cat >"$units/tcpsink-check.service" <<'EOF'
[Unit]
Description=Check tcpsink.service
After=basic.target
SuccessAction=poweroff-force
FailureAction=poweroff-force

[Service]
Type=oneshot
ExecStart=/bin/bash /tcpsink-check/service_inside.sh
TimeoutStartSec=180
EOF
}

# In a private mount namespace: a writable overlay of this machine's root
# over a tmpfs, booted as a container.
boot_container() {
    local scratch=$1
    local layers=$scratch/layers root=$scratch/layers/root
    mount -t tmpfs tcpsink-service-test "$layers"
    mkdir "$layers/upper" "$layers/work" "$root"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$layers/upper,workdir=$layers/work" "$root"
    write_check_units "$root/etc/systemd/system"
    # A policy-rc.d (container images have one) would forbid the package's
    # scripts to stop or restart the service; the booted machine is an
    # ordinary one.
    rm -f "$root/usr/sbin/policy-rc.d"
    # --keep-unit and --register=no: there may be no systemd or bus outside.
    systemd-nspawn --quiet --directory="$root" --machine="tcpsink-check-$$" \
        --register=no --keep-unit --private-network --console=read-only \
        --bind="$scratch/check:/tcpsink-check" \
        --boot -- systemd.unit=tcpsink-check.target systemd.firstboot=off \
        >"$scratch/check/console.log" 2>&1 || true
}

# Where the host has cgroup v1 controllers, systemd-nspawn mounts them
# read-only in the container, and its systemd could not apply TasksMax=.
# The container starts in a pids group of the test's own, as the root of a
# cgroup namespace, so the container sees only that group and the check
# inside may make it writable (the flag file tells it so).
make_pids_group() {
    if [[ -f /sys/fs/cgroup/pids/cgroup.procs ]]; then
        pids_group=/sys/fs/cgroup/pids/tcpsink-check-$$
        mkdir "$pids_group"
        : >"$scratch/check/pids-group-of-its-own"
    fi
}

# The groups the container's systemd made in it go first; the container's
# processes have all ended by now.
remove_pids_group() {
    [[ -n $pids_group && -d $pids_group ]] || return 0
    find "$pids_group" -depth -type d -exec rmdir {} + 2>/dev/null ||
        echo "could not remove $pids_group" >&2
}

clean_up() {
    remove_pids_group
    rm -rf "$scratch"
}

main() {
    if [[ ${1:-} == --boot ]]; then
        boot_container "$2"
        return
    fi
    local build=${1:?usage: check_service.sh BUILD_DIR}
    build=$(cd "$build" && pwd)

    local tool
    for tool in cpack systemd-nspawn unshare timeout; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    [[ $(id -u) -eq 0 ]] || { echo "SKIP: booting a container needs root"; exit "$SKIP"; }

    scratch=$(mktemp -d "$build/service-test.XXXXXX")
    trap clean_up EXIT
    mkdir "$scratch/out" "$scratch/layers" "$scratch/check"
    make_pids_group

    timeout 300 cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
        fail "cpack: $(cat "$scratch/cpack.log")"
    local debs=("$scratch"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
    cp "${debs[0]}" "$scratch/check/tcpsink.deb"
    cp "$HERE/service_inside.sh" "$HERE/common.sh" "$scratch/check/"

    (
        if [[ -n $pids_group ]]; then
            echo "$BASHPID" >"$pids_group/cgroup.procs"
        fi
        exec timeout -k 10 240 unshare --mount --propagation private ${pids_group:+--cgroup} \
            bash "${BASH_SOURCE[0]}" --boot "$scratch"
    ) || fail "the container did not finish in time"

    local result=$scratch/check/result
    if [[ ! -s $result ]]; then
        tail -n 40 "$scratch/check/console.log" >&2 || true
        tail -n 20 "$scratch/check/inside.log" >&2 || true
        fail "the check in the container left no result"
    fi
    cat "$scratch/check/inside.log"
    [[ $(head -n 1 "$result") == PASS ]] || exit 1
}

scratch=
pids_group=
main "$@"
