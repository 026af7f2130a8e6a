#!/usr/bin/env bash
# Builds every configuration and runs every test; fails if any test fails.
#   windows  mingw-w64 cross build: unit tests under Wine, the .zip
#   arm64    aarch64 cross build: unit tests under qemu-user
#   armhf    32-bit ARM cross build: unit tests under qemu-user
#   default  optimised build: unit, end-to-end, stress and package tests (the
#            Debian packages, amd64, arm64 and armhf, and the release files),
#            the probe and end-to-end drivers again against the Windows, arm64
#            and armhf programs, then the benchmarks, which print figures
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer: unit and end-to-end
#   tsan     ThreadSanitizer: unit and end-to-end
#   fuzz     clang libFuzzer targets, about a minute each
set -euo pipefail
cd "$(dirname "$0")/.."

run_workflow() {
  echo "=== $1"
  cmake --workflow --preset "$1" || {
    echo "run_all: the $1 preset failed (its output is above)" >&2
    exit 1
  }
}

# Windows and ARM first: the default preset's tests also run their
# programs, under Wine and under qemu-user.
run_workflow windows
run_workflow arm64
run_workflow armhf
run_workflow default
echo "=== benchmarks"
build/default/bench/idle_memory_bench
build/default/bench/end_flush_bench
run_workflow asan
run_workflow tsan
run_workflow fuzz
