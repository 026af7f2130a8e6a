#!/usr/bin/env bash
# Builds every configuration and runs every test; fails if any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

run_workflow() {
  echo "=== $1"
  cmake --workflow --preset "$1"
}

run_workflow default
run_workflow asan
