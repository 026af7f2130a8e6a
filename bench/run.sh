#!/usr/bin/env bash
# Builds the server and the benchmark (default preset) and runs the whole
# benchmark: tcpsink, the ceiling and the peers, side by side, each run in a
# network namespace of its own. Prints the table; the CSV goes to
# build/bench/results-<date>.csv. Extra arguments go to tcpsink_bench
# (--quick for a short trial, --help for the rest).
#
# Needs the peers (Debian: socat ncat netcat-openbsd) and root, or user
# namespaces, for the private network namespaces. The method and the
# latest results: bench/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."

for argument in "$@"; do
  case $argument in
  -h | --help)
    echo "bench/run.sh [OPTION...]: the benchmark; its method, scenarios and latest results are in bench/README.md."
    echo
    ;;
  esac
done

missing=()
for tool in socat ncat nc.openbsd; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "missing: ${missing[*]} (Debian: apt-get install socat ncat netcat-openbsd)" >&2
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default -j2 --target tcpsink tcpsink_ceiling tcpsink_bench >/dev/null

mkdir -p build/bench
exec build/default/bench/tcpsink_bench --dir build/bench \
  --csv "build/bench/results-$(date +%Y%m%d-%H%M%S).csv" "$@"
