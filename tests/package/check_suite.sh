#!/bin/bash
# The jobs Debian's own packaging CI runs for a package, in fresh roots of
# one Debian release (trixie, sid) that hold only what each job declares;
# and, in a root of Debian 12 (bookworm), the cross builds that this
# machine's Debian 12 cannot make (below):
#
#   root         a minbase root of the release (amd64, with i386 and the
#                cross builds' architectures as foreign ones),
#                debootstrapped from this machine's Debian mirror; a clean
#                copy of the tree; every package the later steps install,
#                downloaded once into an apt cache they share
#   build_amd64  the source and binary packages, with their tests
#   build_i386   the binary packages, dpkg-buildpackage -a i386, with their
#                tests, which run as i386 programs on this kernel; where it
#                runs none (a kernel without 32-bit support), built with
#                -Pcross,nocheck and reported as a skip
#   cross_ARCH   dpkg-buildpackage -a ARCH -Pcross,nocheck: arm64, as
#                Debian's CI builds; in trixie also riscv64, which Debian
#                12 does not have, for a release made there; a target the
#                release's archive cannot give the runtime of is left out
#                with the reason, a skip
#   bookworm     only cross_ARCH and check_cross, for the targets whose C
#                library Debian 12's security archive carries an update
#                behind amd64's (tools/linux-targets: no-libc): the root is
#                Debian 12's point release, without the security archive,
#                so that one libc6 version serves every architecture
#   check_cross  each cross-built package checked as tests/package/
#                check_cross_deb.sh checks one: its dependencies met by
#                that architecture's libraries of this release, its
#                program for that machine, serving a client under qemu-user
#   lintian      the release's lintian on each build's .changes
#   autopkgtest  debian/tests with autopkgtest's null runner: all pass
#   piuparts     install, remove and purge in a minbase root, clean
#   blhc         silent on each build's log
#   reprotest    two builds that differ in what reprotest varies: the same
#   gcc, clang   the tree and its tests built with the release's compilers
#                and the project's own warnings (errors), unit tests run
#
# Each job runs in a copy-on-write layer over the root (the layer goes when
# the job ends), entered through private mount and PID namespaces with
# /proc, /sys and /dev mounted; the builds also in a network namespace of
# their own, as Debian's builders have no network. Jobs that need the
# archive reach it as apt does here, by plain http. Builds run as root, so
# that the end-to-end tests can make their network namespace: no user
# namespace can be made inside a chroot.
#
# Usage: check_suite.sh SUITE STEP SOURCE_DIR WORK_DIR
#        check_suite.sh --builds SUITE   the build steps, one a line
# WORK_DIR holds the roots, the caches and each job's results (WORK_DIR/out);
# the root step makes it afresh. Exit status 77 (a skip) without root.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
readonly HERE
# shellcheck source=tests/package/common.sh
source "$HERE/common.sh"

readonly PACKAGE=tcpsink
# Inside a root: where the tree, the results and the pristine root are.
readonly TREE=/tree OUT=/out PRISTINE=/pristine BUILD=/build
readonly ROOT_PATH=/usr/sbin:/usr/bin:/sbin:/bin

# ---------------------------------------------------------------------------
# What each job installs: the one list the root step downloads and the job
# installs from. A word build-dep:ARCH:PROFILES is an apt-get build-dep of
# the tree (build-dep:: for this machine's architecture, no profiles).
# ---------------------------------------------------------------------------

job_packages() {
    case $1 in
    build_amd64) echo build-essential build-dep:: ;;
    # A cross build's dpkg-shlibdeps reads the target's C and C++ runtimes
    # from their packages of that architecture; the cross compilers bring
    # only copies of their own (/usr/ARCH-linux-gnu).
    build_i386) echo build-essential crossbuild-essential-i386 libc6:i386 libstdc++6:i386 "build-dep:i386:$(i386_profiles)" ;;
    cross_*)
        local arch=${1#cross_}
        echo build-essential "crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "build-dep:$arch:cross,nocheck"
        ;;
    # What check_cross_deb.sh runs: lintian, readelf, qemu-user, ip and ss,
    # and each architecture's runtime for qemu-user's -L /.
    check_cross)
        echo lintian binutils qemu-user iproute2
        local arch
        for arch in $(cross_archs); do
            left_out "cross_$arch" >/dev/null || echo "libc6:$arch" "libstdc++6:$arch"
        done
        ;;
    lintian) echo lintian ;;
    autopkgtest) echo autopkgtest ;;
    piuparts) echo piuparts ;;
    blhc) echo blhc ;;
    # sudo: the host name and user variations as root; disorderfs and
    # fuse3: the file order variation; faketime: the clock's; diffoscope
    # says what differs.
    reprotest) echo build-essential build-dep:: reprotest faketime sudo disorderfs fuse3 diffoscope-minimal ;;
    gcc) echo build-essential build-dep:: ;;
    clang) echo build-essential build-dep:: clang ;;
    *) fail "no packages for the job $1" ;;
    esac
}

# The packages debian/tests/control names for the tests, but the package
# itself (@): downloaded with the rest, installed by autopkgtest, so that a
# dependency the control file forgets fails the tests.
test_depends() {
    sed -n 's/^Depends: *//p' "$TREE/$PACKAGE/debian/tests/control" | tr ',' '\n' |
        sed 's/^ *//; s/ *$//; s/ .*//' | grep -v -e '^@$' -e '^$' | sort -u | paste -sd ' '
}

# The architectures cross-built in each release: in Debian 13 and
# unstable arm64, as Debian's CI does; and each target whose package
# Debian 12 cannot build, in the oldest release that can, for a release
# made there to take (tools/linux-targets' deb-12): Debian 12's point
# release where only its C library's security update is missing
# (no-libc), Debian 13 where Debian 12 has no such architecture (no-arch).
readonly DEBIAN_CI_CROSS=arm64
cross_archs() {
    local table=$TREE/$PACKAGE/tools/linux-targets arch wanted=""
    [[ -f $table ]] || table=$HERE/../../tools/linux-targets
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

suite_jobs() {
    suite_builds
    echo check_cross
    [[ $SUITE == bookworm ]] && return 0
    echo lintian autopkgtest piuparts blhc reprotest
    [[ $SUITE == sid ]] && echo gcc clang
    return 0
}

# A build the archive could not give what it installs (the root step said
# so): its reason, and a status of 0.
left_out() { [[ -f $OUT/unavailable/$1 ]] && cat "$OUT/unavailable/$1"; }

# Each build that made packages, with their architecture, as BUILD:ARCH;
# those left out are named on standard error.
build_arches() {
    local build
    for build in $(suite_builds); do
        if left_out "$build" >&2; then
            continue
        fi
        case $build in
        build_*) echo "$build:${build#build_}" ;;
        cross_*) echo "$build:${build#cross_}" ;;
        esac
    done
}

# Whether this kernel runs i386 programs: a 93-byte one that only exits.
runs_i386() {
    local probe=/tmp/runs-i386
    printf '\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >"$probe"
    chmod +x "$probe"
    "$probe" 2>/dev/null
}

# The i386 build's profiles: its tests where they can run.
i386_profiles() {
    if runs_i386; then
        echo ""
    else
        echo cross,nocheck
    fi
}

# The root-side steps (install, then the job), run by the release's tools.
# ---------------------------------------------------------------------------

apt_install() {
    local mode=$1 log=$2
    shift 2
    local -a apt=(apt-get -y --no-install-recommends -o APT::Status-Fd=2)
    [[ $mode == download ]] && apt+=(--download-only)
    local word plain=() arch profiles options
    for word in "$@"; do
        case $word in
        build-dep:*)
            IFS=: read -r _ arch profiles <<<"$word"
            options=()
            [[ -n $arch ]] && options+=(-a "$arch")
            [[ -n $profiles ]] && options+=(-P "$profiles")
            "${apt[@]}" build-dep "${options[@]}" "$TREE/$PACKAGE" >>"$log" 2>&1 ||
                fail "apt-get build-dep ${options[*]}: $(tail -n 5 "$log")"
            ;;
        *) plain+=("$word") ;;
        esac
    done
    if ((${#plain[@]} > 0)); then
        "${apt[@]}" install "${plain[@]}" >>"$log" 2>&1 || fail "apt-get install ${plain[*]}: $(tail -n 5 "$log")"
    fi
}

# In the pristine root, with network: the package lists, and every package
# the jobs install, into the shared cache.
inside_download() {
    local log=$OUT/download/apt.log
    apt-get update -o APT::Update::Error-Mode=any >"$log" 2>&1 || fail "apt-get update: $(tail -n 5 "$log")"
    local job report
    mkdir -p "$OUT/unavailable"
    for job in $(suite_jobs); do
        if [[ $job == cross_* && $job != "cross_$DEBIAN_CI_CROSS" ]]; then
            # A release may lack an architecture (unstable has no armel), or
            # its archive a target's runtime for a while after an update:
            # that build is then left out and says so. Any other failure
            # fails the root, as does any for the cross build Debian's CI
            # runs, which every release has.
            # shellcheck disable=SC2046 # one word a package
            report=$( (apt_install download "$log" $(job_packages "$job")) 2>&1) && continue
            grep -Eq '404 +Not Found|Unable to locate package|has no installation candidate' <<<"$report" ||
                fail "$report"
            echo "the archive gives no ${job#cross_} runtime for $SUITE: $(grep -E '^E: ' <<<"$report" | head -n 2 | paste -sd ' ')" |
                tee "$OUT/unavailable/$job"
            continue
        fi
        # shellcheck disable=SC2046 # one word a package
        apt_install download "$log" $(job_packages "$job")
    done
    # shellcheck disable=SC2046 # one word a package
    apt_install download "$log" $(test_depends)
    echo "downloaded for the jobs: $(du -sh /var/cache/apt/archives | cut -f 1)"
}

install_for_job() {
    local job=$1 log=$OUT/$1/install.log
    # man-db's trigger would index every manual page after each install, a
    # minute's work no job needs.
    echo "man-db man-db/auto-update boolean false" | debconf-set-selections
    # shellcheck disable=SC2046 # one word a package
    apt_install install "$log" $(job_packages "$job")
}

# What a failed build's log says: the compilers' and the tests' first
# complaints, then its end.
build_errors() {
    grep -E ': (error|warning): |\*\*\*Failed|FAILED|Failed  ' "$1" | head -n 10 || true
    tail -n 3 "$1"
}

# dpkg-buildpackage in a copy of the tree; the results and the log into
# OUT/JOB, the log as a builder's (blhc reads it).
build_packages() {
    local job=$1
    shift
    local version
    version=$(dpkg-parsechangelog -l "$TREE/$PACKAGE/debian/changelog" -SVersion)
    mkdir -p "$BUILD"
    cp -a "$TREE/$PACKAGE" "$BUILD/$PACKAGE-$version"
    local status=0 started=$SECONDS
    (cd "$BUILD/$PACKAGE-$version" && dpkg-buildpackage "$@") >"$OUT/$job/build.log" 2>&1 || status=$?
    ((status == 0)) || fail "dpkg-buildpackage $* failed ($status): $(build_errors "$OUT/$job/build.log") (all of it in $OUT/$job/build.log)"
    mv "$BUILD"/*.deb "$BUILD"/*.buildinfo "$BUILD"/*.changes "$OUT/$job/"
    if compgen -G "$BUILD/*.dsc" >/dev/null; then
        mv "$BUILD"/*.dsc "$BUILD"/*.tar.* "$OUT/$job/"
    fi
    echo "dpkg-buildpackage $* took $((SECONDS - started)) s: $(cd "$OUT/$job" && printf '%s ' ./*.deb)"
}

# The build's tests ran, the end-to-end ones included: this root can make
# a network namespace.
check_tests_ran() {
    local log=$1
    grep -q '^end-to-end tests skipped' "$log" && fail "the build skipped the end-to-end tests: $(grep '^end-to-end tests skipped' "$log")"
    local summary
    summary=$(grep -E '^[0-9]+% tests passed, 0 tests failed out of [0-9]+' "$log") ||
        fail "no passing ctest summary in the build log"
    local label
    for label in unit e2e; do
        grep -Eq "^$label +=" "$log" || fail "no $label tests in the build's ctest run"
    done
    echo "the build's tests: $summary"
}

parallel_option() { echo "parallel=${TCPSINK_BUILD_JOBS:-2}"; }

job_build_amd64() {
    DEB_BUILD_OPTIONS=$(parallel_option) build_packages build_amd64 -us -uc
    check_tests_ran "$OUT/build_amd64/build.log"
}

job_build_i386() {
    if runs_i386; then
        DEB_BUILD_OPTIONS=$(parallel_option) build_packages build_i386 -us -uc -B -a i386
        check_tests_ran "$OUT/build_i386/build.log"
    else
        DEB_BUILD_OPTIONS="$(parallel_option) nocheck" build_packages build_i386 -us -uc -B -a i386 -Pcross,nocheck
        skip "the i386 packages are built (-Pcross,nocheck), but this kernel runs no i386 program, so their tests cannot run"
    fi
}

job_cross() {
    local arch=$1
    DEB_BUILD_OPTIONS="$(parallel_option) nocheck" build_packages "cross_$arch" -us -uc -B -a "$arch" -Pcross,nocheck
}

# Each cross-built package, every one reported before a failure.
job_check_cross() {
    local version arch failed=""
    version=$(dpkg-parsechangelog -l "$TREE/$PACKAGE/debian/changelog" -SVersion)
    local checked=0
    for arch in $(cross_archs); do
        left_out "cross_$arch" && continue
        checked=$((checked + 1))
        bash "$TREE/$PACKAGE/tests/package/check_cross_deb.sh" "$arch" "$(built_deb "cross_$arch" "$arch")" "$version" ||
            failed+=" $arch"
    done
    [[ -z $failed ]] || fail "the cross-built packages failed their checks for:$failed"
    ((checked > 0)) || skip "no cross build made a package"
}

built_deb() {
    local job=$1 arch=$2 deb
    deb=$(compgen -G "$OUT/$job/${PACKAGE}_*_$arch.deb") || fail "no $arch package from $job in $OUT/$job"
    echo "$deb"
}

# Each build's upload, every one reported before a failure.
job_lintian() {
    echo "lintian $(dpkg-query -W -f='${Version}' lintian)"
    local build arch failed=""
    for build in $(build_arches); do
        arch=${build#*:}
        (check_lintian "$(built_deb "${build%:*}" "$arch")") || failed+=" $arch"
    done
    [[ -z $failed ]] || fail "lintian found errors or warnings in the packages for:$failed"
}

job_autopkgtest() {
    local changes
    changes=$(compgen -G "$OUT/build_amd64/*.changes") || fail "no .changes from build_amd64"
    local output=$OUT/autopkgtest/output status=0
    rm -rf "$output"
    TMPDIR=/tmp timeout 900 autopkgtest --output-dir "$output" "$changes" -- null \
        >"$OUT/autopkgtest/autopkgtest.log" 2>&1 || status=$?
    check_autopkgtest_results "$TREE/$PACKAGE/debian/tests/control" "$output" "$status" "$OUT/autopkgtest/autopkgtest.log"
    echo "PASS: debian/tests passes under autopkgtest against the installed $(basename "$changes" .changes)"
}

job_piuparts() {
    local deb log=$OUT/piuparts/piuparts.log status=0
    deb=$(built_deb build_amd64 amd64)
    # The pristine root as the minbase system piuparts starts from, its apt
    # sources kept: they name this release on this machine's mirror.
    timeout 900 piuparts --existing-chroot="$PRISTINE" --keep-sources-list -d "$SUITE" \
        --no-upgrade-test --log-file="$log" "$deb" >/dev/null 2>&1 || status=$?
    ((status == 0)) || fail "piuparts failed ($status): $(grep -E -A 3 '^[0-9ms.:]+ ERROR' "$log" | head -n 8) (all of it in $log)"
    local warnings
    warnings=$(grep -E '^[0-9ms.:]+ (WARN|FAIL|ERROR)' "$log" || true)
    [[ -z $warnings ]] || fail "piuparts warned: $warnings"
    grep -q 'PASS: All tests' "$log" || fail "piuparts did not report passing all tests: $(tail -n 3 "$log")"
    echo "PASS: piuparts installs, removes and purges $(basename "$deb") cleanly"
}

job_blhc() {
    echo "blhc $(dpkg-query -W -f='${Version}' blhc)"
    local job report
    for job in $(suite_builds); do
        left_out "$job" && continue
        report=$(blhc --debian --line-numbers "$OUT/$job/build.log" 2>&1) || fail "blhc on $job's log: $report"
        [[ -z $report ]] || fail "blhc on $job's log: $report"
        echo "blhc: silent on $job's log"
    done
}


job_reprotest() {
    local dsc
    dsc=$(compgen -G "$OUT/build_amd64/*.dsc") || fail "no .dsc from build_amd64"
    # The second build runs as another user, through sudo, which wants this
    # host's name resolved; fusermount reads the mounts from /etc/mtab.
    useradd --create-home --user-group reprotest-builder
    echo "127.0.1.1 $(cat /proc/sys/kernel/hostname)" >>/etc/hosts
    ln -sf ../proc/self/mounts /etc/mtab
    local store=$OUT/reprotest/store log=$OUT/reprotest/reprotest.log status=0
    rm -rf "$store"
    # nocheck: the tests add nothing to what is built (below: the first
    # build's packages are the tested build's, byte for byte).
    (cd /tmp && timeout 1500 reprotest --verbosity 1 --store-dir "$store" \
        --vary=domain_host.use_sudo=1 --vary=user_group.available+=reprotest-builder:reprotest-builder \
        --auto-preset-expr '_.str_replace.build_command("dpkg-buildpackage", "DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -Pnocheck")' \
        "$dsc" -- null) >"$log" 2>&1 || status=$?
    ((status == 0)) || fail "reprotest found differences or failed ($status): $(grep -v '^ ' "$log" | tail -n 20) (all of it in $log)"
    grep -E 'Reproduction successful|reproducible' "$log" | tail -n 1 || true
    grep -E 'IGNORING|not available|ineffective' "$log" && fail "reprotest left variations out (above)"
    # What the tests could change is the packages: the control build
    # (nocheck) made the same ones as build_amd64 (tests run).
    local deb name first=$store/control/source-root
    for deb in "$OUT"/build_amd64/*.deb; do
        name=$(basename "$deb")
        [[ -f $first/$name ]] || fail "reprotest's first build made no $name: $(ls "$first")"
        cmp -s "$deb" "$first/$name" || fail "$name built with nocheck differs from the one built with the tests"
    done
    echo "PASS: two builds varied by reprotest are the same, and a nocheck build makes build_amd64's packages"
}

# The tree built as the default preset builds it, with one compiler.
build_with_compiler() {
    local job=$1 compiler=$2 build=$BUILD/$1
    echo "$compiler: $("$compiler" --version | head -n 1)"
    local log=$OUT/$job/build.log
    mkdir -p "$BUILD"
    cp -a "$TREE/$PACKAGE" "$BUILD/source"
    (cd "$BUILD/source" && cmake --preset default -B "$build" -DCMAKE_CXX_COMPILER="$compiler" \
        -DTCPSINK_WINDOWS_BUILD_DIR= -DTCPSINK_ARM64_BUILD_DIR= -DTCPSINK_ARMHF_BUILD_DIR=) >"$log" 2>&1 ||
        fail "cmake --preset default with $compiler: $(tail -n 10 "$log")"
    grep -q -- '-Werror' "$build/compile_commands.json" || fail "the default preset's build has no -Werror"
    cmake --build "$build" -j "${TCPSINK_BUILD_JOBS:-2}" >>"$log" 2>&1 ||
        fail "the build with $compiler: $(grep -E -A 3 'error|warning' "$log" | head -n 20)"
    (cd "$build" && ctest -L '^unit$' --no-tests=error --timeout 300 -j "${TCPSINK_BUILD_JOBS:-2}") >>"$log" 2>&1 ||
        fail "the unit tests built with $compiler: $(tail -n 20 "$log")"
    echo "PASS: the tree and its tests build with $compiler and -Werror; $(grep -E '^[0-9]+% tests passed' "$log")"
}

job_gcc() { build_with_compiler gcc g++; }
job_clang() { build_with_compiler clang clang++; }

inside_job() {
    local job=$1
    mkdir -p "$OUT/$job"
    if [[ $job == download ]]; then
        inside_download
        return
    fi
    local reason
    if reason=$(left_out "$job"); then
        skip "$reason"
    fi
    install_for_job "$job"
    case $job in
    cross_*) job_cross "${job#cross_}" ;;
    *) "job_$job" ;;
    esac
}

# ---------------------------------------------------------------------------
# The host side: this machine's tools make the roots and enter them.
# ---------------------------------------------------------------------------

# The first deb URI of this machine's Debian release in its apt sources
# (one-line and deb822 forms), the security archive's left aside.
host_mirror() {
    local codename file
    codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    [[ -n $codename ]] || return 0
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] && awk -v suite="$codename" '$1 == "deb" { sub(/\[[^]]*\]/, ""); if ($3 == suite) { print $2; exit } }' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] && awk -v suite="$codename" 'BEGIN { RS = "" } {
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
}

# apt's sources and settings in a new root: the release on this machine's
# mirror (trixie with its updates and security archives, bookworm
# without the security archive; no sources, as
# the builds take the tree's debian/control), and what this
# machine's apt needs to reach it (proxies, retries, date checks). The
# archive here is a fixed copy, whose Release files may be past their
# Valid-Until.
configure_apt() {
    local root=$1 mirror=$2 key=/usr/share/keyrings/debian-archive-keyring.gpg
    rm -f "$root/etc/apt/sources.list"
    {
        if [[ $SUITE == sid ]]; then
            printf 'Types: deb\nURIs: %s\nSuites: sid\nComponents: main\nSigned-By: %s\n' "$mirror" "$key"
        elif [[ $SUITE == bookworm ]]; then
            # The point release alone: its security archive has the C
            # library of some architectures an update behind amd64's (and
            # the copy here none for armel), and libc6:ARCH must be the
            # version of libc6. A security update changes no interface the
            # build reads, so the package is the one a patched root makes.
            printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n' \
                "$mirror" "$SUITE" "$SUITE" "$key"
        else
            printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: %s\n\n' \
                "$mirror" "$SUITE" "$SUITE" "$key"
            printf 'Types: deb\nURIs: %s-security\nSuites: %s-security\nComponents: main\nSigned-By: %s\n' \
                "${mirror%/}" "$SUITE" "$key"
        fi
    } >"$root/etc/apt/sources.list.d/debian.sources"
    {
        echo '// This machine'\''s settings for reaching its mirror (check_suite.sh).'
        apt-config dump | grep -E '^Acquire::([A-Za-z0-9+-]+::)?(Proxy|Retries|Timeout|ForceIPv4|ForceIPv6)(::[^ ]+)? ' || true
        echo 'Acquire::Check-Valid-Until "false";'
        # No job reads the descriptions' translations.
        echo 'Acquire::Languages "none";'
    } >"$root/etc/apt/apt.conf.d/99tcpsink-mirror"
}

bootstrap() {
    local mirror=$1 root=$WORK/root log=$WORK/out/debootstrap.log
    local started=$SECONDS
    if ! timeout -k 10 1800 unshare --mount --pid --fork --kill-child --propagation private \
        debootstrap --variant=minbase "$SUITE" "$root" "$mirror" >"$log" 2>&1; then
        fail "debootstrap $SUITE from $mirror: $(grep -E '^[EW]:' "$log" | head -n 3 || tail -n 3 "$log")"
    fi
    find "$root/var/cache/apt/archives" -name '*.deb' -delete
    configure_apt "$root" "$mirror"
    # A throw-away root: dpkg need not sync every file it unpacks.
    echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/tcpsink-unsafe-io"
    local arch
    for arch in i386 $(cross_archs); do
        chroot "$root" dpkg --add-architecture "$arch" || fail "dpkg --add-architecture $arch in the root"
    done
    echo "debootstrap --variant=minbase $SUITE: $((SECONDS - started)) s, $(du -sh "$root" | cut -f 1)"
}

# Inside new mount, PID (and maybe network) namespaces, with this machine's
# tools: the job's root put together, then the job run in it by the
# release's bash. The download step works on the root itself and fills the
# cache; a job works on copy-on-write layers over both.
enter() {
    local layer=$1 job=$2
    local root=$WORK/root merged archives=$WORK/archives
    if [[ $layer == pristine ]]; then
        merged=$root
        mount --bind "$merged" "$merged"
        mkdir -p "$merged$TREE" "$merged$OUT"
        mount --bind "$archives" "$merged/var/cache/apt/archives"
    else
        merged=$layer/merged
        mount -t overlay overlay -o "lowerdir=$root,upperdir=$layer/root.upper,workdir=$layer/root.work" "$merged"
        mount -t overlay overlay \
            -o "lowerdir=$archives,upperdir=$layer/archives.upper,workdir=$layer/archives.work" \
            "$merged/var/cache/apt/archives"
        mkdir -p "$merged$TREE" "$merged$OUT" "$merged$PRISTINE"
        mount --bind "$root" "$merged$PRISTINE"
        mount -o remount,bind,ro "$merged$PRISTINE"
    fi
    mount -t proc proc "$merged/proc"
    mount --rbind /sys "$merged/sys"
    mount --rbind /dev "$merged/dev"
    mount -t tmpfs -o nosuid,nodev,mode=1777 tcpsink-suite-shm "$merged/dev/shm"
    mount -t tmpfs -o mode=1777 tcpsink-suite-tmp "$merged/tmp"
    mount --bind "$WORK/tree" "$merged$TREE"
    mount -o remount,bind,ro "$merged$TREE"
    mount --bind "$WORK/out" "$merged$OUT"
    if [[ $job == reprotest ]]; then
        # The file order variation mounts a FUSE file system as the second
        # build's user: a /dev/fuse that user may open, in this namespace
        # only (this machine's may be root's alone).
        mknod -m 666 "$layer/fuse" c 10 229
        mount --bind "$layer/fuse" "$merged/dev/fuse"
    fi
    ip link set lo up 2>/dev/null || true
    exec chroot "$merged" /usr/bin/env -i "PATH=$ROOT_PATH" HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        "SUITE=$SUITE" "TCPSINK_BUILD_JOBS=${TCPSINK_BUILD_JOBS:-2}" \
        bash "$TREE/$PACKAGE/tests/package/check_suite.sh" --job "$job"
}

# One job in its own layers; the builds without network, as on Debian's
# builders.
run_job() {
    local job=$1 layer=pristine
    [[ -d $WORK/root ]] || fail "no $SUITE root in $WORK (the root step makes it)"
    local -a network=()
    [[ $job == build_* || $job == cross_* ]] && network=(--net)
    if [[ $job != download ]]; then
        layer=$WORK/layers/$job
        rm -rf "$layer"
        mkdir -p "$layer/root.upper" "$layer/root.work" "$layer/archives.upper" "$layer/archives.work" "$layer/merged"
    fi
    rm -rf "${WORK:?}/out/$job"
    local status=0 started=$SECONDS
    timeout -k 10 "${JOB_LIMIT:-2400}" unshare --mount --propagation private --pid --fork --kill-child "${network[@]}" \
        bash "${BASH_SOURCE[0]}" --enter "$SUITE" "$WORK" "$layer" "$job" || status=$?
    # The mounts lived in the job's namespaces; should one show here,
    # removing the layer would reach through it.
    if awk -v work="$WORK/" 'index($5 "/", work) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
        fail "something is still mounted under $WORK: left as it is"
    fi
    if [[ $layer != pristine ]]; then
        rm -rf "$layer"
    fi
    echo "$SUITE $job: $((SECONDS - started)) s"
    return "$status"
}

step_root() {
    local source=$1
    command -v debootstrap >/dev/null || fail "debootstrap is not installed (see .ci/install-deps)"
    local mirror
    mirror=$(host_mirror | head -n 1)
    [[ -n $mirror ]] || fail "no Debian mirror in this machine's apt sources"
    rm -rf "$WORK"
    mkdir -p "$WORK/archives" "$WORK/out" "$WORK/layers"
    bash "$source/tools/build-deb" --copy-only "$WORK/tree" >"$WORK/out/tree.log" 2>&1 ||
        fail "tools/build-deb --copy-only: $(tail -n 3 "$WORK/out/tree.log")"
    mv "$WORK"/tree/"$PACKAGE"-* "$WORK/tree/$PACKAGE"
    bootstrap "$mirror"
    run_job download
    echo "PASS: a $SUITE root from $mirror, with $(du -sh "$WORK/archives" | cut -f 1) of packages for the jobs"
}

main() {
    case ${1:-} in
    --job)
        shift
        inside_job "$@"
        return
        ;;
    --enter)
        SUITE=$2 WORK=$3
        shift 3
        enter "$@"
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
    [[ $(id -u) -eq 0 ]] || skip "roots of another release, their mounts and namespaces need root"
    [[ $(dpkg --print-architecture) == amd64 ]] || skip "the roots are amd64: this machine is $(dpkg --print-architecture)"
    mkdir -p "$WORK"
    WORK=$(cd "$WORK" && pwd)
    if [[ $step == root ]]; then
        step_root "$source"
    else
        run_job "$step"
    fi
}

SUITE=${SUITE:-}
WORK=
main "$@"
