#!/bin/bash
# The jobs Debian's own packaging CI runs for a package, for one Debian
# release (trixie, sid), with Debian's own tools: mmdebstrap makes a buildd
# root of the release, schroot gives each job a throw-away copy of it, and
# sbuild builds in one the way Debian's builders do (only build-essential
# and what debian/control declares installed, no network while building),
# then runs piuparts and autopkgtest on what it built. In a root of Debian
# 12's point release (bookworm) it makes the cross builds this machine's
# Debian 12 cannot (below).
#
#   root         the release's buildd root (amd64, with i386 and the cross
#                builds' architectures as foreign ones): mmdebstrap's
#                tarball, kept in a cache folder for a day unless the
#                release's archive moves on before, unpacked into a tmpfs
#                and declared to schroot; the tree's source package
#   build_amd64  sbuild: the source and amd64 packages with their tests;
#                then piuparts (install, remove, purge) and autopkgtest
#                (debian/tests: every test passes, none is skipped) on them
#   build_i386   sbuild --host=i386 with the unit tests (a cross build's),
#                which run as i386 programs on this kernel; where it runs
#                none (a kernel without 32-bit support), built
#                -Pcross,nocheck and reported as a skip
#   cross_ARCH   sbuild --host=ARCH -Pcross,nocheck: arm64, as Debian's CI
#                cross-builds; in trixie also riscv64, which Debian 12 does
#                not have, for a release made there; a target whose
#                runtime the release's archive cannot give is left out with
#                apt's reason, a skip (arm64 never is)
#   bookworm     only cross_ARCH and checks, for the targets whose C library
#                Debian 12's security archive carries an update behind
#                amd64's (tools/linux-targets: no-libc): the root is Debian
#                12's point release, without the security archive, so that
#                one libc6 version serves every architecture
#   checks       in one copy of the root, with the release's own tools:
#                lintian on each build's upload, blhc silent on each
#                build's log, and each cross-built package checked as
#                tests/package/check_cross_deb.sh checks one (its
#                dependencies met by that architecture's libraries of this
#                release, its program for that machine, serving a client
#                under qemu-user)
#   reprotest    the release's reprotest: one build of the source package,
#                without its tests, varied in all reprotest varies, makes
#                build_amd64's packages byte for byte
#   clang        (sid) the source package built with the release's clang,
#                with its tests
#   clean        the root's copies, tmpfs and schroot entry removed
#
# In sid, where a new compiler comes first, the builds with tests make the
# project's warnings errors and build the whole tree (debian/rules'
# werror), as the project's default preset does.
#
# Every job's copy of the root is a schroot session: an overlay over the
# unpacked root, in the same tmpfs, gone when the session ends. Builds run
# as root, so that the end-to-end tests can make their network namespace
# (no user namespace can be made inside a chroot, which a CI machine may
# itself be).
#
# Usage: check_suite.sh SUITE STEP SOURCE_DIR WORK_DIR
#        check_suite.sh --builds SUITE   the build steps, one a line
# WORK_DIR holds the root, the source package and each job's results
# (WORK_DIR/out); the root step makes it afresh. The cache folder is
# TCPSINK_ROOT_CACHE, or tcpsink/debian-roots in XDG_CACHE_HOME or
# ~/.cache. Exit status 77 (a skip) without root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

readonly PACKAGE=tcpsink
# A cache of a root older than this is made anew.
readonly ROOT_MAX_AGE=86400

# The architectures cross-built in each release: in Debian 13 and
# unstable arm64, as Debian's CI does; and each target whose package
# Debian 12 cannot build, in the oldest release that can, for a release
# made there to take (tools/linux-targets' deb-12): Debian 12's point
# release where only its C library's security update is missing
# (no-libc), Debian 13 where Debian 12 has no such architecture (no-arch).
readonly DEBIAN_CI_CROSS=arm64
cross_archs() {
    local table=$HERE/../../tools/linux-targets arch wanted=""
    case $SUITE in
    bookworm) wanted=no-libc ;;
    trixie) wanted=no-arch ;;
    esac
    [[ $SUITE == bookworm ]] || echo "$DEBIAN_CI_CROSS"
    [[ -n $wanted ]] || return 0
    for arch in $(bash "$table" list); do
        [[ $(bash "$table" get "$arch" deb12) != "$wanted" ]] || echo "$arch"
    done
}

# The builds, then the jobs that look at what they made; the compilers only
# in unstable, where a new compiler comes first.
suite_builds() {
    if [[ $SUITE != bookworm ]]; then
        echo build_amd64
        echo build_i386
    fi
    local arch
    for arch in $(cross_archs); do
        echo "cross_$arch"
    done
}

# A build left out because the archive could not give what it installs:
# its reason, and a status of 0.
left_out() { [[ -f $WORK/out/unavailable/$1 ]] && cat "$WORK/out/unavailable/$1"; }

# The Debian architecture a build's packages are for.
build_arch() {
    case $1 in
    build_*) echo "${1#build_}" ;;
    cross_*) echo "${1#cross_}" ;;
    esac
}

# ---------------------------------------------------------------------------
# The release's root: mmdebstrap's tarball, cached; schroot's entry for it.
# ---------------------------------------------------------------------------

# The first deb URI of this machine's Debian release in its apt sources
# (one-line and deb822 forms), the security archive's left aside. On
# unstable, whose os-release names the next release (forky), the sources
# say sid or unstable.
host_mirror() {
    local codename suite
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    for suite in $codename sid unstable; do
        mirror_of_suite "$suite"
    done
}

mirror_of_suite() {
    local suite=$1 file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] && awk -v suite="$suite" '$1 == "deb" { sub(/\[[^]]*\]/, ""); if ($3 == suite) { print $2; exit } }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] && awk -v suite="$suite" 'BEGIN { RS = "" } {
            n = split($0, L, "\n"); key = ""; split("", F)
            for (i = 1; i <= n; i++) {
                if (L[i] ~ /^#/) continue
                if (L[i] ~ /^[ \t]/ && key != "") { F[key] = F[key] " " L[i]; continue }
                if (match(L[i], /^[A-Za-z0-9-]+:/)) { key = tolower(substr(L[i], 1, RLENGTH - 1)); F[key] = substr(L[i], RLENGTH + 1) }
            }
            if (tolower(F["enabled"]) ~ /^[ \t]*no/ || (" " F["types"] " ") !~ /[ \t]deb[ \t]/ || (" " F["suites"] " ") !~ ("[ \t]" suite "[ \t]")) next
            m = split(F["uris"], U, /[ \t]+/)
            for (j = 1; j <= m; j++) if (U[j] != "") { print U[j]; exit }
        }' "$file"
    done
    # A machine with no file of one form (sources.list alone) is no failure.
    return 0
}

# The release's archives on this machine's mirror, as URI and suite: trixie
# with its updates and security archives; bookworm's point release without
# the security archive, whose C library of some architectures is an update
# behind amd64's (and the copy here has none for armel), where libc6:ARCH
# must be the version of libc6 (a security update changes no interface the
# build reads, so the package is the one a patched root makes).
archives() {
    local mirror=$1
    case $SUITE in
    sid) echo "$mirror sid" ;;
    bookworm) printf '%s\n' "$mirror bookworm" "$mirror bookworm-updates" ;;
    *) printf '%s\n' "$mirror $SUITE" "$mirror $SUITE-updates" "${mirror%/}-security $SUITE-security" ;;
    esac
}

# What this machine's apt needs to reach its mirror (proxies, retries), for
# the root's apt; the archive here is a fixed copy, whose Release files may
# be past their Valid-Until, and no job reads the descriptions'
# translations.
apt_options() {
    apt-config dump | grep -E '^Acquire::([A-Za-z0-9+-]+::)?(Proxy|Retries|Timeout|ForceIPv4|ForceIPv6)(::[^ ]+)? ' || true
    echo 'Acquire::Check-Valid-Until "false";'
    echo 'Acquire::Languages "none";'
}

# The Date of each archive's InRelease, a line each: what the archive is
# now. A root made from other dates is stale.
archive_dates() {
    local mirror=$1 uri suite file
    file=$(mktemp)
    while read -r uri suite; do
        if /usr/lib/apt/apt-helper download-file "$uri/dists/$suite/InRelease" "$file" >/dev/null 2>&1; then
            echo "$suite $(sed -n 's/^Date: *//p' "$file" | head -n 1)"
        else
            echo "$suite unknown"
        fi
    done < <(archives "$mirror")
    rm -f "$file"
}

# What the cached root was made from: the mirror, the architectures, the
# archives' dates; a cached root made from anything else is made anew.
root_recipe() {
    local mirror=$1
    echo "mirror $mirror"
    echo "architectures $(root_architectures)"
    echo "included $ROOT_INCLUDES"
    echo "package lists kept"
    archive_dates "$mirror"
}

# apt-utils: the solver apt uses for a cross build's dependencies (sbuild
# brings this machine's otherwise, built for another release's apt).
readonly ROOT_INCLUDES=apt-utils

root_architectures() { { echo amd64 && echo i386 && cross_archs; } | paste -s -d ,; }

# mmdebstrap's buildd root of the release, into TARBALL. Its package lists
# stay: the root is made anew when its archive moves on, so every job's apt
# update finds them current and downloads none (about 35 MB a job).
make_root_tarball() {
    local mirror=$1 tarball=$2 log=$WORK/out/mmdebstrap.log
    local -a options=(--mode=root --variant=buildd --format=tar --include="$ROOT_INCLUDES"
        --architectures="$(root_architectures)" --dpkgopt=force-unsafe-io --skip=cleanup/apt/lists)
    local line
    while IFS= read -r line; do
        options+=(--aptopt="$line")
    done < <(apt_options)
    local -a sources=()
    local uri suite
    while read -r uri suite; do
        sources+=("deb $uri $suite main")
    done < <(archives "$mirror")
    local started=$SECONDS
    with_standard_streams_only timeout -k 10 1200 mmdebstrap "${options[@]}" "$SUITE" "$tarball" "${sources[@]}" >"$log" 2>&1 ||
        fail "mmdebstrap $SUITE from $mirror: $(grep -E '^E: ' "$log" | head -n 3 || tail -n 3 "$log") (all of it in $log)"
    echo "mmdebstrap --variant=buildd $SUITE: $((SECONDS - started)) s, $(du -h "$tarball" | cut -f 1)"
}

# A command with no descriptor open but its standard streams. mmdebstrap
# hands apt a hook, `cat >&N`, that writes to a pipe of the lowest free
# descriptor it finds, and /bin/sh (dash) takes no N above 9: a few
# descriptors left open by whatever started this (ctest leaves its log
# open, this script its lock) and the root cannot be made.
with_standard_streams_only() (
    for fd in /proc/"$BASHPID"/fd/*; do
        fd=${fd##*/}
        ((fd <= 2)) || eval "exec $fd>&-"
    done
    exec "$@"
)

cache_dir() { echo "${TCPSINK_ROOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tcpsink/debian-roots}"; }

# The cached tarball of the release's root, made anew when it is older than
# a day or was made from anything but what the archive is now; its path.
fresh_root_tarball() {
    local mirror=$1 cache tarball recipe
    cache=$(cache_dir)
    mkdir -p "$cache"
    tarball=$cache/$SUITE-amd64.tar
    recipe=$(root_recipe "$mirror")
    # Two build trees may want the same root at once: one makes it.
    exec 8>"$cache/$SUITE.lock"
    flock 8
    local age=$ROOT_MAX_AGE
    [[ -f $tarball ]] && age=$(($(date +%s) - $(stat -c %Y "$tarball")))
    if ((age < ROOT_MAX_AGE)) && [[ -f $tarball.recipe && $(cat "$tarball.recipe") == "$recipe" ]] &&
        ! grep -q ' unknown$' <<<"$recipe"; then
        echo "the cached $SUITE root is $((age / 60)) minutes old and its archive has not moved on: $tarball" >&2
    else
        rm -f "$tarball" "$tarball.recipe"
        make_root_tarball "$mirror" "$tarball.new" >&2
        mv "$tarball.new" "$tarball"
        echo "$recipe" >"$tarball.recipe"
    fi
    exec 8>&-
    echo "$tarball"
}

# schroot's name for this work folder's root: build trees side by side
# each have their own.
chroot_name() { echo "tcpsink-$(printf '%s' "$WORK" | sha1sum | cut -c 1-8)-$SUITE"; }
schroot_entry() { echo "/etc/schroot/chroot.d/$(chroot_name)"; }

# Sessions of this root still open (a job killed by its time-out leaves
# its own), ended; then the tmpfs that holds the root and their layers.
remove_root() {
    local name
    name=$(chroot_name)
    for SESSION in $(schroot --list --all-sessions 2>/dev/null | sed -n "s/^session:\($name-.*\)/\1/p"); do
        end_session
    done
    rm -f "$(schroot_entry)" "$SBUILD_SHARED/$(offline_wrapper)"
    if mountpoint -q "$WORK/tmpfs"; then
        umount "$WORK/tmpfs" || fail "cannot unmount $WORK/tmpfs"
    fi
}

# The root unpacked into a tmpfs, where dpkg in the jobs' copies runs
# twice as fast as on disk, declared to schroot as a directory root whose
# sessions are overlays over it.
install_root() {
    local tarball=$1 store=$WORK/tmpfs
    mkdir -p "$store"
    mount -t tmpfs -o mode=0755,size=16g "tcpsink-$SUITE-root" "$store"
    mkdir "$store/root" "$store/layers"
    tar --numeric-owner -xpf "$tarball" -C "$store/root" || fail "cannot unpack $tarball"
    # Sessions of the sbuild profile see this machine's /var/lib/sbuild/build
    # as /build, where sbuild builds; piuparts, which looks for files its
    # package left behind, gets the same root without it.
    {
        echo "# Debian $SUITE for tcpsink's package checks in $WORK"
        echo "# (tests/package/check_suite.sh; its clean step removes this file)."
        chroot_entry "$(chroot_name)" sbuild
        echo
        chroot_entry "$(chroot_name)-minimal" minimal
    } >"$(schroot_entry)"
}

chroot_entry() {
    local name=$1 profile=$2
    cat <<EOF
[$name]
description=Debian $SUITE buildd root (mmdebstrap), tcpsink package checks
type=directory
directory=$WORK/tmpfs/root
union-type=overlay
union-overlay-directory=$WORK/tmpfs/layers
users=root
root-users=root
profile=$profile
EOF
}

# The tree's source package, made by this machine's dpkg-source from a
# clean copy of the tree (the files git knows, WORK/tree); sbuild builds it
# again in the root.
make_source_package() {
    local source=$1 log=$WORK/out/source.log
    bash "$source/tools/build-deb" --copy-only "$WORK/tree" >"$log" 2>&1 ||
        fail "tools/build-deb --copy-only: $(tail -n 3 "$log")"
    mv "$WORK"/tree/"$PACKAGE"-* "$WORK/tree/$PACKAGE"
    (cd "$WORK/source" && dpkg-source -b "$WORK/tree/$PACKAGE") >>"$log" 2>&1 || fail "dpkg-source -b: $(tail -n 3 "$log")"
}

source_dsc() {
    compgen -G "$WORK/source/${PACKAGE}_*.dsc" || fail "no source package in $WORK/source (the root step makes it)"
}

step_root() {
    local source=$1 tool
    for tool in mmdebstrap schroot sbuild piuparts autopkgtest reprotest; do
        command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    done
    local mirror
    mirror=$(host_mirror | head -n 1)
    [[ -n $mirror ]] || fail "no Debian mirror in this machine's apt sources"
    remove_root
    # sbuild's package makes the folder the sessions share as /build (and
    # its group) up to Debian 13; unstable's, whose builds use no schroot
    # by default, makes neither.
    if [[ ! -d $SBUILD_SHARED ]]; then
        if getent group sbuild >/dev/null; then
            install -d -g sbuild -m 2770 "$SBUILD_SHARED"
        else
            install -d -m 0755 "$SBUILD_SHARED"
        fi
    fi
    rm -rf "$WORK"
    mkdir -p "$WORK/out/unavailable" "$WORK/source" "$WORK/tree"
    make_source_package "$source"
    local tarball
    tarball=$(fresh_root_tarball "$mirror")
    install_root "$tarball"
    schroot --list | grep -qx "chroot:$(chroot_name)" || fail "schroot does not list $(chroot_name)"
    echo "PASS: a $SUITE buildd root from $mirror as $(chroot_name), and the source package $(basename "$(source_dsc)")"
}

# ---------------------------------------------------------------------------
# The builds: sbuild in a session of the root.
# ---------------------------------------------------------------------------

# sbuild's settings for these builds. Build dependencies the archive cannot
# give fail the build with apt's reason alone (dose3's account of them
# takes longer than the build). In Debian 12 the first of a set of
# alternatives may be a package of a later release (systemd-dev): there
# any one is taken, as Debian's builders of backports do.
# dpkg-buildpackage with no network but
# loopback, as on Debian's builders, which schroot cannot arrange itself:
# run through a wrapper that every session of the sbuild profile sees in
# /build (this machine's /var/lib/sbuild/build). The root has no ip(8):
# perl, which every root has, brings loopback up (SIOCSIFFLAGS, IFF_UP and
# IFF_LOOPBACK), as `ip link set lo up` would.
readonly SBUILD_SHARED=/var/lib/sbuild/build
offline_wrapper() { echo "$(chroot_name)-offline"; }

# write_sbuild_config JOB [VARIABLE=VALUE...]: the settings, with these
# variables in the build's environment.
write_sbuild_config() {
    local job=$1 config=$WORK/out/$1/sbuild.conf wrapper setting environment=""
    shift
    for setting in "$@"; do
        environment+="'${setting%%=*}' => '${setting#*=}', "
    done
    wrapper=$SBUILD_SHARED/$(offline_wrapper)
    cat >"$wrapper" <<'EOF'
#!/bin/sh
# No network for the build but loopback (tcpsink's tests/package/check_suite.sh).
exec unshare --net -- perl -e 'my $up = pack("Z16 s x22", "lo", 0x9);
    socket(S, 2, 2, 0) && ioctl(S, 0x8914, $up) or die "loopback up: $!\n";
    exec(@ARGV) or die "$ARGV[0]: $!\n"' "$@"
EOF
    chmod 755 "$wrapper"
    cat >"$config" <<EOF
# tcpsink's package checks (tests/package/check_suite.sh).
\$build_env_cmnd = '/build/$(offline_wrapper)';
# A folder of the job's own in /build, which every session shares:
# sbuild since Debian 13 builds in /build/reproducible-path unless told,
# where two jobs at once would build in and remove each other's tree.
\$build_path = '/build/$(chroot_name)-$job';
\$purge_build_directory = 'always';
\$purge_session = 'always';
\$bd_uninstallable_explainer = '';
\$resolve_alternatives = $([[ $SUITE == bookworm ]] && echo 1 || echo 0);
\$build_environment = { $environment};
1;
EOF
    echo "$config"
}

# What a failed build's log says: the compilers' and the tests' first
# complaints, then its end.
build_errors() {
    grep -E ': (error|warning): |\*\*\*Failed|FAILED|Failed  |^E: ' "$1" | head -n 10 || true
    tail -n 3 "$1"
}

# sbuild JOB [OPTION...]: the source package built in a session of the root
# into WORK/out/JOB, its log there as JOB/build.log. BUILD_ENVIRONMENT:
# VARIABLE=VALUE words for the build's environment.
run_sbuild() {
    local job=$1
    shift
    local out=$WORK/out/$job dsc config status=0 started=$SECONDS
    dsc=$(source_dsc)
    rm -rf "$out"
    mkdir -p "$out"
    # shellcheck disable=SC2086 # one word a variable
    config=$(write_sbuild_config "$job" ${BUILD_ENVIRONMENT:-})
    # -d: the changelog's distribution, which the uploads name; the root is
    # the release's whatever it says.
    (cd "$out" && SBUILD_CONFIG=$config timeout -k 10 1500 sbuild --chroot-mode=schroot --chroot="$(chroot_name)" \
        --dist="$(dpkg-parsechangelog -l "$WORK/tree/$PACKAGE/debian/changelog" -SDistribution)" \
        --build-dir="$out" --no-run-lintian --nolog "$@" "$dsc") >"$out/build.log" 2>&1 || status=$?
    echo "sbuild $* took $((SECONDS - started)) s"
    return "$status"
}

# A failed sbuild: left out with apt's reason where the archive cannot give
# what the build installs and the build may be left out (a status of 0),
# a failure otherwise.
sbuild_failed() {
    local job=$1 may_be_left_out=$2 log=$WORK/out/$1/build.log
    if [[ $may_be_left_out == yes ]] && grep -q '^Fail-Stage: install-deps' "$log" &&
        grep -Eq '404 +Not Found|Unable to locate package|has no installation candidate|unmet dependencies' "$log"; then
        echo "the archive gives no $(build_arch "$job") runtime for $SUITE: $(grep -E '^E: |404' "$log" | head -n 2 | paste -sd ' ')" |
            tee "$WORK/out/unavailable/$job"
        skip "$(cat "$WORK/out/unavailable/$job")"
    fi
    fail "sbuild failed: $(build_errors "$log") (all of it in $log)"
}

# The build's tests ran with these labels (unit and e2e unless named): the
# end-to-end ones where the root could make a network namespace.
check_tests_ran() {
    local log=$1
    shift
    local -a labels=("$@")
    ((${#labels[@]} > 0)) || labels=(unit e2e)
    grep -q '^end-to-end tests skipped' "$log" && fail "the build skipped the end-to-end tests: $(grep '^end-to-end tests skipped' "$log")"
    local summary
    summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$log") ||
        fail "no passing ctest summary in the build log"
    local label
    for label in "${labels[@]}"; do
        grep -Eq "^$label +=" "$log" || fail "no $label tests in the build's ctest run"
    done
    echo "the build's tests: $summary"
}

parallel_option() { echo "parallel=${TCPSINK_BUILD_JOBS:-$(nproc)}"; }

# Whether this kernel runs i386 programs: a 93-byte one that only exits.
runs_i386() {
    local probe
    probe=$(mktemp)
    printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
    chmod +x "$probe"
    local status=0
    "$probe" 2>/dev/null || status=$?
    rm -f "$probe"
    return "$status"
}

# What piuparts is to leave out of its before-and-after comparison:
# debconf's folder for its temporary files, kept since Debian 13, which
# this machine's piuparts does not know of yet as the release's own does;
# and /sys, which schroot mounts into the session and piuparts then walks:
# a FUSE mount anywhere on the machine (reprotest's disorderfs, in this run
# or another) comes and goes there as /sys/devices/virtual/bdi/0:N. (A
# pattern must match a whole path, as every piuparts reads it.)
piuparts_ignores() { echo --ignore=/var/cache/debconf/tmp.ci/ '--ignore-regex=^/sys/.*'; }

# piuparts and autopkgtest as sbuild runs them after a build, on this
# machine, each in a session of its own; the root holds no package lists,
# so autopkgtest updates them (--apt-upgrade) before it installs what the
# tests need.
after_build_options() {
    local out=$1
    printf '%s\n' --run-piuparts --piuparts-root-arg= \
        "--piuparts-opts=--schroot=$(chroot_name)-minimal --keep-sources-list --no-upgrade-test -d $SUITE --log-file=$out/piuparts.log $(piuparts_ignores)" \
        --run-autopkgtest --autopkgtest-root-arg= \
        "--autopkgtest-opts=--output-dir $out/autopkgtest --apt-upgrade -- schroot $(chroot_name)"
}

# piuparts' verdict: passed, and nothing to warn of.
check_piuparts() {
    local log=$1
    [[ -f $log ]] || fail "piuparts wrote no log"
    grep -q 'PASS: All tests' "$log" || fail "piuparts did not pass: $(grep -E -A 3 '^[0-9ms.:]+ (ERROR|FAIL)' "$log" | head -n 8) (all of it in $log)"
    local warnings
    warnings=$(grep -E '^[0-9ms.:]+ (WARN|FAIL|ERROR)' "$log" || true)
    [[ -z $warnings ]] || fail "piuparts warned: $warnings"
    echo "PASS: piuparts installs, removes and purges the packages cleanly"
}

# In unstable, where a new compiler comes first, the warnings are errors
# and the whole tree is built, as the project's default preset builds it
# (debian/rules: werror).
release_build_options() {
    echo "$(parallel_option)$([[ $SUITE != sid ]] || echo ' werror')"
}

job_build_amd64() {
    local out=$WORK/out/build_amd64
    local -a after
    mapfile -t after < <(after_build_options "$out")
    DEB_BUILD_OPTIONS=$(release_build_options) run_sbuild build_amd64 --arch=amd64 --source "${after[@]}" ||
        sbuild_failed build_amd64 no
    [[ $SUITE != sid ]] || check_warnings_were_errors "$out/build.log"
    check_tests_ran "$out/build.log"
    check_piuparts "$out/piuparts.log"
    check_autopkgtest_results "$WORK/tree/$PACKAGE/debian/tests/control" "$out/autopkgtest" 0 "$out/build.log"
    echo "PASS: debian/tests passes under autopkgtest against the packages built"
}

# The build made with warnings as errors, the benchmarks and the stress
# tests among what it built.
check_warnings_were_errors() {
    local log=$1
    grep -q -- ' -Werror ' "$log" || fail "the build's compiler commands have no -Werror"
    grep -q 'Built target .*bench' "$log" || fail "the build built no benchmark"
    grep -q 'Built target stress_tests' "$log" || fail "the build built no stress tests"
    echo "the whole tree builds with -Werror: $(grep -m 1 'The CXX compiler identification' "$log")"
}

# On a kernel that runs i386 programs the i386 build runs its tests: sbuild
# makes a cross build cross,nocheck unless told its profiles (none here).
# CMake builds a cross build's unit tests only, which run natively; the
# end-to-end tests run against the i386 build of the host's linux-i386
# preset.
job_build_i386() {
    if runs_i386; then
        DEB_BUILD_OPTIONS=$(release_build_options) run_sbuild build_i386 --host=i386 --profiles= ||
            sbuild_failed build_i386 no
        check_tests_ran "$WORK/out/build_i386/build.log" unit
    else
        DEB_BUILD_OPTIONS="$(parallel_option) nocheck" run_sbuild build_i386 --host=i386 --profiles=cross,nocheck ||
            sbuild_failed build_i386 no
        skip "the i386 packages are built (-Pcross,nocheck), but this kernel runs no i386 program, so their tests cannot run"
    fi
}

# A release may lack an architecture (unstable has no armel), or its
# archive a target's runtime for a while after an update: that build is
# then left out and says so. Never the cross build Debian's CI runs, which
# every release has.
job_cross() {
    local arch=$1 may=yes
    [[ $arch != "$DEBIAN_CI_CROSS" ]] || may=no
    DEB_BUILD_OPTIONS="$(parallel_option) nocheck" run_sbuild "cross_$arch" --host="$arch" --profiles=cross,nocheck ||
        sbuild_failed "cross_$arch" "$may"
}

built_deb() {
    local job=$1 arch=$2 deb
    deb=$(compgen -G "$WORK/out/$job/${PACKAGE}_*_$arch.deb") || fail "no $arch package from $job in $WORK/out/$job"
    echo "$deb"
}

# ---------------------------------------------------------------------------
# Jobs in a session of their own: the release's tools on what was built.
# ---------------------------------------------------------------------------

# A session ends once what ran in it has let go of its mounts (a FUSE file
# system reprotest used, say): a few tries, a second apart; the clean step
# ends any session left.
SESSION=
session_ended() { schroot --end-session --chroot "session:$SESSION" >/dev/null 2>&1; }
end_session() {
    if [[ -n $SESSION ]]; then
        wait_until 100 session_ended || echo "could not end the schroot session $SESSION" >&2
        SESSION=
    fi
}

# A session of the root, ended when this script ends, as SESSION; its root
# folder as LOCATION.
LOCATION=
begin_session() {
    SESSION=$(schroot --begin-session --chroot "$(chroot_name)" --session-name "$(chroot_name)-$1-$$") ||
        fail "schroot cannot begin a session of $(chroot_name)"
    trap end_session EXIT
    LOCATION=$(schroot --location --chroot "session:$SESSION") || fail "schroot knows no folder of $SESSION"
}

# A command as root in the session, with a clean environment.
in_session() {
    schroot --run-session --chroot "session:$SESSION" --user root --directory / -- \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# The job's packages, from the archive, into the session.
install_in_session() {
    local log=$1
    shift
    # man-db's trigger would index every manual page after each install, a
    # minute's work no job needs.
    in_session sh -c 'echo "man-db man-db/auto-update boolean false" | debconf-set-selections' >>"$log" 2>&1
    in_session apt-get update -o APT::Update::Error-Mode=any >>"$log" 2>&1 || fail "apt-get update: $(tail -n 5 "$log")"
    in_session apt-get install -y --no-install-recommends "$@" >>"$log" 2>&1 ||
        fail "apt-get install $*: $(tail -n 5 "$log")"
}

# The tree's package checks and the builds' results, copied into the
# session at /checks.
copy_into_session() {
    local location=$1
    mkdir -p "$location/checks"
    cp -a "$HERE/../../tools" "$location/checks/"
    mkdir -p "$LOCATION/checks/tests"
    cp -a "$HERE" "$location/checks/tests/"
    cp -a "$WORK/out" "$location/checks/out"
}

job_checks() {
    local log=$WORK/out/checks/install.log build arch
    mkdir -p "$WORK/out/checks"
    local -a builds=() cross=() packages=(lintian blhc)
    for build in $(suite_builds); do
        left_out "$build" >/dev/null && continue
        builds+=("$build")
        arch=$(build_arch "$build")
        if [[ $build == cross_* ]]; then
            cross+=("$arch")
            packages+=("libc6:$arch" "libstdc++6:$arch")
        fi
    done
    ((${#builds[@]} > 0)) || skip "no build made packages"
    # What check_cross_deb.sh runs: readelf, qemu-user, ip and ss, and each
    # architecture's runtime for qemu-user's -L /.
    ((${#cross[@]} == 0)) || packages+=(binutils qemu-user iproute2)
    begin_session checks
    install_in_session "$log" "${packages[@]}"
    copy_into_session "$LOCATION"
    in_session bash /checks/tests/package/check_suite.sh --checks "$SUITE" "${builds[*]}" "${cross[*]}"
}

# Inside the session: lintian on every build's upload, blhc on every
# build's log, then each cross-built package checked; every one reported
# before a failure.
inside_checks() {
    local -a builds cross
    read -r -a builds <<<"$1"
    read -r -a cross <<<"$2"
    local build arch failed=""
    cd /checks
    echo "lintian $(dpkg-query -W -f='${Version}' lintian), blhc $(dpkg-query -W -f='${Version}' blhc)"
    local -a uploads=()
    for build in "${builds[@]}"; do
        uploads+=("$(compgen -G "out/$build/${PACKAGE}_*_$(build_arch "$build").changes")")
    done
    (lintian_clean "${uploads[@]}") || failed+=" lintian"
    for build in "${builds[@]}"; do
        arch=$(build_arch "$build")
        local report
        # --arch: sbuild's log names the build machine's architecture first,
        # which blhc would take for a cross build's.
        if report=$(blhc --debian --line-numbers --arch="$arch" "out/$build/build.log" 2>&1) && [[ -z $report ]]; then
            echo "blhc: silent on $build's log"
        else
            echo "blhc on $build's log: $report" >&2
            failed+=" blhc:$arch"
        fi
    done
    local deb version
    for arch in "${cross[@]}"; do
        deb=$(compgen -G "out/cross_$arch/${PACKAGE}_*_$arch.deb")
        version=$(dpkg-deb -f "$deb" Version)
        bash tests/package/check_cross_deb.sh "$arch" "$deb" "$version" || failed+=" check_cross:$arch"
    done
    [[ -z $failed ]] || fail "the release's checks failed for:$failed"
    echo "PASS: lintian and blhc on every build, and every cross-built package checked"
}

# A build that differs from build_amd64's in everything reprotest varies,
# by the release's reprotest in a session of the root, makes build_amd64's
# packages byte for byte: the build is reproducible, and the tests, which
# build_amd64 ran and this build does not, change nothing that is built.
# (This machine's reprotest cannot drive a later release's sudo.)
job_reprotest() {
    local out=$WORK/out/reprotest dsc
    rm -rf "$out"
    mkdir -p "$out"
    dsc=$(source_dsc)
    begin_session reprotest
    # reprotest and the tools of its variations: faketime the clock,
    # disorderfs the file order, sudo the user and the host name; diffoscope
    # says what differs; useradd (passwd) the user to build as, which a
    # buildd root of unstable no longer has.
    install_in_session "$out/install.log" reprotest diffoscope-minimal disorderfs fakeroot faketime fuse3 \
        locales-all passwd sudo util-linux
    # reprotest keeps a build's packages in source-root/ of its folder.
    mkdir -p "$LOCATION/reprotest/control/source-root" "$LOCATION/checks/tests"
    cp "$dsc" "${dsc%.dsc}".tar.* "$LOCATION/reprotest/"
    cp "$WORK"/out/build_amd64/*.deb "$LOCATION/reprotest/control/source-root/"
    cp -a "$HERE" "$LOCATION/checks/tests/"
    local status=0
    in_session bash /checks/tests/package/check_suite.sh --reprotest "$(basename "$dsc")" \
        >"$out/reprotest.log" 2>&1 || status=$?
    rm -rf "$out/store"
    cp -a "$LOCATION/reprotest/store" "$out/store" 2>/dev/null || true
    ((status == 0)) || fail "reprotest found differences or failed ($status): $(grep -v '^ ' "$out/reprotest.log" | tail -n 20) (all of it in $out/reprotest.log)"
    grep -E 'IGNORING|not available|ineffective' "$out/reprotest.log" && fail "reprotest left variations out (above)"
    tail -n 1 "$out/reprotest.log"
}

# Inside the session: what the source package declares, the user the
# build runs as, localhost and this
# host's name resolved for sudo (schroot's /etc/hosts may lack them), a
# /dev/fuse of the session's own and fusermount's mount table; then
# reprotest against build_amd64's packages.
inside_reprotest() {
    local dsc=$1
    useradd --create-home --user-group reprotest-builder
    printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(cat /proc/sys/kernel/hostname)" >>/etc/hosts
    [[ -c /dev/fuse ]] || mknod -m 666 /dev/fuse c 10 229
    ln -sf ../proc/self/mounts /etc/mtab
    cd /reprotest
    apt-get build-dep -y --no-install-recommends "./$dsc" >/reprotest/build-dep.log 2>&1 ||
        fail "apt-get build-dep: $(tail -n 5 /reprotest/build-dep.log)"
    # nocheck: build_amd64 ran the tests.
    timeout -k 10 1500 reprotest --verbosity 1 --store-dir /reprotest/store --control-build /reprotest/control \
        --vary=domain_host.use_sudo=1 --vary=user_group.available+=reprotest-builder:reprotest-builder \
        --auto-preset-expr '_.str_replace.build_command("dpkg-buildpackage", "DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -Pnocheck")' \
        "$dsc" -- null || fail "reprotest found differences or failed"
    echo "PASS: reprotest $(dpkg-query -W -f='${Version}' reprotest): a build varied in all it varies, without the tests, makes build_amd64's packages byte for byte"
}

# The source package built with the release's clang instead of its g++,
# the warnings errors (debian/rules: werror), with every test the package
# build runs. nostrip: dwz cannot read all the DWARF 5 that clang writes,
# and the packages of this build are not kept.
job_clang() {
    BUILD_ENVIRONMENT="CXX=clang++" DEB_BUILD_OPTIONS="$(parallel_option) werror nostrip" \
        run_sbuild clang --arch=amd64 --add-depends=clang || sbuild_failed clang no
    local log=$WORK/out/clang/build.log
    grep -q 'The CXX compiler identification is Clang' "$log" || fail "the build did not use clang: $(grep -m 1 'CXX compiler identification' "$log")"
    check_tests_ran "$log"
    check_warnings_were_errors "$log"
}

step_clean() {
    remove_root
    echo "PASS: the $SUITE root's sessions, tmpfs and schroot entry are gone"
}

main() {
    case ${1:-} in
    --checks)
        SUITE=$2
        inside_checks "$3" "$4"
        return
        ;;
    --reprotest)
        inside_reprotest "$2"
        return
        ;;
    --builds)
        SUITE=${2:?usage: check_suite.sh --builds SUITE}
        suite_builds
        return
        ;;
    esac
    local usage="usage: check_suite.sh SUITE STEP SOURCE_DIR WORK_DIR"
    SUITE=${1:?$usage}
    local step=${2:?$usage} source=${3:?$usage}
    WORK=${4:?$usage}
    case $SUITE in bookworm | trixie | sid) ;; *) fail "$SUITE: bookworm, trixie or sid" ;; esac
    [[ $(id -u) -eq 0 ]] || skip "the release's root, its schroot sessions and sbuild need root"
    [[ $(dpkg --print-architecture) == amd64 ]] || skip "the roots are amd64: this machine is $(dpkg --print-architecture)"
    mkdir -p "$WORK"
    WORK=$(cd "$WORK" && pwd)
    local started=$SECONDS
    case $step in
    root) step_root "$source" ;;
    clean) step_clean ;;
    *)
        [[ -f $(schroot_entry) ]] || fail "no $SUITE root for $WORK (the root step makes it)"
        rm -f "$WORK/out/unavailable/$step"
        case $step in
        cross_*) job_cross "${step#cross_}" ;;
        *) "job_$step" ;;
        esac
        ;;
    esac
    echo "$SUITE $step: $((SECONDS - started)) s"
}

SUITE=${SUITE:-}
WORK=
main "$@"
