#!/bin/bash
# Runs the packaged tcpsink.service under a real systemd: boots this
# machine's own system, on a throw-away copy-on-write root, as a container
# with a private network (systemd-nspawn), installs the .deb there, and
# checks from inside that the service starts as an unprivileged user with
# only the capability to bind port 33, serves a client, logs to the journal,
# is restarted after a crash, and goes away with the package.
#
# Usage: check_service.sh PACKAGE.deb
# Exit status 77 (a skip) when not root.
set -euo pipefail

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

# systemd-nspawn and the container's systemd need the cgroup file systems.
# A root entered with chroot (a fresh machine's, say) may have none mounted:
# then this private mount namespace mounts what a hybrid host has, the
# unified hierarchy and, beside it, the systemd and pids hierarchies.
mount_cgroups_if_missing() {
    mountpoint -q /sys/fs/cgroup && return 0
    mount -t tmpfs -o mode=755 tcpsink-cgroups /sys/fs/cgroup
    mkdir /sys/fs/cgroup/unified /sys/fs/cgroup/systemd /sys/fs/cgroup/pids
    mount -t cgroup2 cgroup2 /sys/fs/cgroup/unified
    mount -t cgroup -o none,name=systemd cgroup /sys/fs/cgroup/systemd
    mount -t cgroup -o pids cgroup /sys/fs/cgroup/pids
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

# In a private mount namespace: the cgroups the container needs, then the
# container, in a pids group of its own where there is one.
prepare_and_boot() {
    scratch=$1
    mount_cgroups_if_missing
    make_pids_group
    local status=0
    (
        if [[ -n $pids_group ]]; then
            echo "$BASHPID" >"$pids_group/cgroup.procs"
            exec unshare --cgroup bash "${BASH_SOURCE[0]}" --boot "$scratch"
        fi
        boot_container "$scratch"
    ) || status=$?
    remove_pids_group
    return "$status"
}

main() {
    case ${1:-} in
    --prepare)
        prepare_and_boot "$2"
        return
        ;;
    --boot)
        boot_container "$2"
        return
        ;;
    esac
    local deb=${1:?usage: check_service.sh PACKAGE.deb}

    local tool
    for tool in systemd-nspawn unshare timeout mountpoint; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    [[ $(id -u) -eq 0 ]] || skip "booting a container needs root"
    [[ -f $deb ]] || fail "no package $deb"

    scratch=$(mktemp -d "${TMPDIR:-/tmp}/service-test.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir "$scratch/layers" "$scratch/check"
    cp "$deb" "$scratch/check/tcpsink.deb"
    cp "$HERE/service_inside.sh" "$HERE/common.sh" "$scratch/check/"

    timeout -k 10 240 unshare --mount --propagation private bash "${BASH_SOURCE[0]}" --prepare "$scratch" ||
        fail "the container did not finish in time"

    local result=$scratch/check/result
    # Unstable's systemd-nspawn boots no container on a machine that has
    # only the cgroup v1 hierarchies (it refuses at once): such a machine
    # cannot run this check with that release's systemd.
    if [[ ! -s $result ]] && grep -q 'legacy cgroup v1 hierarchy, refusing' "$scratch/check/console.log"; then
        skip "this machine has only cgroup v1, on which this release's systemd-nspawn boots no container: $(grep -m 1 'refusing' "$scratch/check/console.log")"
    fi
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
