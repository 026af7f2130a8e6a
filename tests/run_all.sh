#!/usr/bin/env bash
# Builds every configuration and runs every test; fails if any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

run_workflow() {
  echo "=== $1"
  cmake --workflow --preset "$1"
}

# Windows first: the default preset's tests also run its programs under Wine.
run_workflow windows
run_workflow default
run_workflow asan
