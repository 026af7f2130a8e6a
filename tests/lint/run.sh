#!/bin/bash
# Fails on a formatting difference (.clang-format) or a clang-tidy warning
# (.clang-tidy) in the project's own C++ files. The files are found by
# name, tracked or new, so files added later are covered without a change
# here.
#
# Usage: tests/lint/run.sh [--format | --tidy] [BUILD_DIR]
#   --format  only clang-format; --tidy only clang-tidy; both by default.
#   BUILD_DIR a configured build with compile_commands.json (for clang-tidy);
#             build/default unless given.
# Environment: CLANG_FORMAT, CLANG_TIDY (tool names), LINT_JOBS (default 2).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
readonly ROOT

# Files clang-tidy cannot compile on this OS; clang-format still checks them.
readonly TIDY_EXCLUDE=(
    platform/windows.cpp
    tests/windows/dynamic_runtime_probe.cpp
    tests/windows/hold_sockets.cpp
    tests/windows/console_event.cpp
    tests/windows/nowait_pipe.cpp
    tests/windows/start_with.cpp
    tests/windows/version_info.cpp
    # Built only by the fuzz preset, with clang's libFuzzer.
    tests/fuzz/line_forming_fuzz.cpp
    tests/fuzz/terminal_form_fuzz.cpp
)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The tool is the release's own version (the unversioned package), unless
# the environment names another.
pick_tool() {
    local wanted=$1 plain=$2
    local tool=${wanted:-$plain}
    command -v "$tool" >/dev/null || fail "$tool is not installed (see .ci/install-deps)"
    echo "$tool"
}

# The project's C++ files relative to ROOT: in git, every tracked or new
# file that is not ignored (so never a build tree); elsewhere, a search that
# skips build trees.
project_files() {
    cd "$ROOT"
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.cc' '*.h' '*.hpp' |
            while IFS= read -r -d '' file; do
                [[ -f $file ]] && printf '%s\n' "$file"
            done | sort -u
    else
        find . \( -name build -o -name 'build-*' -o -name .git \) -prune -o \
            -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print |
            sed 's|^\./||' | sort
    fi
}

check_format() {
    local clang_format
    clang_format=$(pick_tool "${CLANG_FORMAT:-}" clang-format)
    local files
    mapfile -t files < <(project_files)
    [[ ${#files[@]} -gt 0 ]] || fail "no C++ files found under $ROOT"
    cd "$ROOT"
    if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
        fail "formatting differs from .clang-format; fix with: $clang_format -i <file>"
    fi
    echo "clang-format: ${#files[@]} files match .clang-format"
}

is_excluded_from_tidy() {
    local file=$1 excluded
    for excluded in "${TIDY_EXCLUDE[@]}"; do
        [[ $file == "$excluded" ]] && return 0
    done
    return 1
}

out=
regex_escape() { sed 's/[][\.*^$+?(){}|/]/\\&/g' <<<"$1"; }

check_tidy() {
    local build=$1
    local clang_tidy
    clang_tidy=$(pick_tool "${CLANG_TIDY:-}" clang-tidy)
    [[ -d $build ]] || fail "no build directory $build (configure one first)"
    build=$(cd "$build" && pwd -P)
    local database=$build/compile_commands.json
    [[ -f $database ]] || fail "$database is missing (configure with CMAKE_EXPORT_COMPILE_COMMANDS=ON)"

    local files sources=() unbuilt=() file
    mapfile -t files < <(project_files)
    for file in "${files[@]}"; do
        [[ $file == *.cpp || $file == *.cc ]] || continue
        is_excluded_from_tidy "$file" && continue
        if grep -qF "\"file\": \"$ROOT/$file\"" "$database"; then
            sources+=("$file")
        else
            unbuilt+=("$file")
        fi
    done
    # A source this build does not compile would go unchecked without a
    # word; it belongs in the build or in TIDY_EXCLUDE with a reason.
    [[ ${#unbuilt[@]} -eq 0 ]] || fail "not in $database, so not checked: ${unbuilt[*]}"
    [[ ${#sources[@]} -gt 0 ]] || fail "no C++ sources found under $ROOT"

    # Headers are checked only where they are the project's own: under one
    # of the folders that hold its files, never in the build tree.
    local folders
    folders=$(printf '%s\n' "${files[@]}" | grep / | cut -d/ -f1 | sort -u | paste -sd'|')
    local header_filter
    header_filter="^$(regex_escape "$ROOT")/(${folders})/"

    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
    export LINT_TIDY=$clang_tidy LINT_BUILD=$build LINT_OUT=$out LINT_HEADERS=$header_filter
    # shellcheck disable=SC2016 # the inner script expands its own variables
    printf '%s\0' "${sources[@]}" | (cd "$ROOT" && xargs -0 -n 1 -P "${LINT_JOBS:-2}" bash -c '
        file=$1
        log=$LINT_OUT/$(tr / _ <<<"$file").log
        if ! "$LINT_TIDY" -p "$LINT_BUILD" --quiet --header-filter="$LINT_HEADERS" \
                --extra-arg=-Wno-unknown-warning-option "$file" >"$log" 2>&1; then
            echo "$file" >>"$LINT_OUT/failed"
        fi' lint-tidy)

    if [[ -s $out/failed ]]; then
        local failed
        while IFS= read -r failed; do
            echo "--- clang-tidy: $failed" >&2
            grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' "$out/$(tr / _ <<<"$failed").log" >&2 || true
        done <"$out/failed"
        fail "clang-tidy found problems in $(wc -l <"$out/failed") of ${#sources[@]} files"
    fi
    echo "clang-tidy: ${#sources[@]} files clean (excluded: ${TIDY_EXCLUDE[*]})"
}

main() {
    local mode=all
    case ${1:-} in
        --format) mode=format; shift ;;
        --tidy) mode=tidy; shift ;;
    esac
    local build=${1:-$ROOT/build/default}
    if [[ $mode != tidy ]]; then
        check_format
    fi
    if [[ $mode != format ]]; then
        check_tidy "$build"
    fi
}

main "$@"
