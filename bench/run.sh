#!/usr/bin/env bash
# Builds the server and the benchmark (default preset) and runs the whole
# benchmark: tcpsink, the ceiling and the peers, side by side, each run in a
# network namespace of its own. Prints the table; the CSV goes to
# build/bench/results-<date>.csv and its chart (bench/chart.sh, gnuplot) to
# results-<date>.svg beside it. Extra arguments go to tcpsink_bench
# (--quick for a short trial, --help for the rest).
#
# Needs the peers and gnuplot (Debian: socat ncat netcat-openbsd gnuplot-nox)
# and root, or user namespaces, for the private network namespaces. The
# method and the latest results: bench/README.md.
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
for tool in socat ncat nc.openbsd gnuplot; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "missing: ${missing[*]} (Debian: apt-get install socat ncat netcat-openbsd gnuplot-nox)" >&2
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default -j2 --target tcpsink tcpsink_ceiling tcpsink_bench >/dev/null

mkdir -p build/bench
csv=build/bench/results-$(date +%Y%m%d-%H%M%S).csv
build/default/bench/tcpsink_bench --dir build/bench --csv "$csv" "$@"
# The same figures as a chart beside the CSV (none for --help).
if [ -s "$csv" ]; then
  bench/chart.sh "$csv" "tcpsink benchmark: each system's median in each scenario"
fi
