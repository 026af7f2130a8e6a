#!/usr/bin/env bash
# Builds every configuration and runs every test; fails if any test fails.
#   windows  mingw-w64 cross build: unit tests under Wine, the .zip
#   <arch>   each Linux target of tools/linux-targets (arm64, armhf, armel,
#            i386, ppc64el, riscv64, s390x): its cross build, unit tests
#            under qemu-user or natively
#   default  optimised build: unit, end-to-end, stress and package tests (the
#            Debian packages, this machine's and the targets', and the release
#            files), the probe and end-to-end drivers again against the
#            Windows programs and each target's, then the benchmarks, which
#            print figures
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer: unit and end-to-end
#   tsan     ThreadSanitizer: unit and end-to-end
#   fuzz     clang libFuzzer targets, about a minute each
set -euo pipefail
cd "$(dirname "$0")/.."

# Every core compiles. Twice as many tests as cores run at once: most of
# them wait on a server, an emulator or the network far more than they
# compute. Of those that keep every core busy (the package checks,
# clang-tidy) no more than two run at once on a small machine
# (tests/CMakeLists.txt), and the stress tests run alone.
cores=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$cores}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$((2 * cores))}

run_workflow() {
  echo "=== $1"
  cmake --workflow --preset "$1" || {
    echo "run_all: the $1 preset failed (its output is above)" >&2
    exit 1
  }
}

# A preset's workflow in the background, its output in build/<preset>.log
# (shown should it fail); at most two at a time: one's configure step and
# its tests under qemu-user leave the cores to the other's compiler.
declare -A started=()
failed=""
start_workflow() {
  while ((${#started[@]} >= 2)); do
    wait_for_one
  done
  echo "=== $1"
  mkdir -p build
  cmake --workflow --preset "$1" >"build/$1.log" 2>&1 &
  started[$!]=$1
}

wait_for_one() {
  local pid status=0
  wait -n -p pid "${!started[@]}" || status=$?
  if ((status != 0)); then
    cat "build/${started[$pid]}.log"
    failed+=" ${started[$pid]}"
  fi
  unset "started[$pid]"
}

wait_for_all() {
  while ((${#started[@]} > 0)); do
    wait_for_one
  done
  if [[ -n $failed ]]; then
    echo "run_all: these presets failed (their output is above):$failed" >&2
    exit 1
  fi
}

# Windows and the Linux targets first: the default preset's tests also run
# their programs, under Wine and under qemu-user or natively.
run_workflow windows
for target in $(bash tools/linux-targets list); do
  start_workflow "$target"
done
wait_for_all
run_workflow default
echo "=== benchmarks"
build/default/bench/idle_memory_bench
build/default/bench/end_flush_bench
run_workflow asan
run_workflow tsan
run_workflow fuzz
