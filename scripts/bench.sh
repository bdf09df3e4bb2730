#!/usr/bin/env bash
# Builds zelagent and its benchmarks (Release), installs them into a staging
# prefix, runs every benchmark step and prints one table of their figures.
# Needs root (the steps run in sandboxes of Linux namespaces).
#
#   sudo scripts/bench.sh [STEP...]      (no STEP: all of them)
#
# A step is a name and a command run from the source tree with ZEL_E2E_PREFIX
# set to the staging prefix; it prints its figures as lines
#   BENCH METRIC VALUE [UNIT...]
# and ends with status 0. Add a benchmark by adding a line to STEPS.
set -euo pipefail
cd "$(dirname "$0")/.."

STEPS=(
  "get-latency|/usr/bin/python3 bench/bench_snmp.py get_latency"
  "get-latency-nut|/usr/bin/python3 bench/bench_snmp.py get_latency_nut"
  "get-concurrent|/usr/bin/python3 bench/bench_snmp.py get_concurrent"
  "get-peer|/usr/bin/python3 bench/bench_snmp.py get_peer"
  "serve-syscalls|/usr/bin/python3 bench/bench_snmp.py serve_syscalls"
  "walk|/usr/bin/python3 bench/bench_snmp.py walk"
  "get-modes|/usr/bin/python3 bench/bench_snmp.py get_modes"
  "get-phases|/usr/bin/python3 bench/bench_resources.py get_phases"
  "trap-latency|/usr/bin/python3 bench/bench_resources.py trap_latency"
  "resources|/usr/bin/python3 bench/bench_resources.py resources"
  "rss|/usr/bin/python3 bench/bench_resources.py rss"
  "startup-alone|/usr/bin/python3 bench/startup_bench.py standalone"
  "startup-group|/usr/bin/python3 bench/startup_bench.py group64"
)

if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh needs root (the benchmarks run in Linux namespaces)" >&2
  exit 1
fi
scripts/install-deps.sh
BUILD=${ZEL_BENCH_BUILD:-build-bench}
STAGE=$PWD/$BUILD/stage
echo "== building into $BUILD (Release)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_SANITIZE=OFF -DZEL_TESTS=OFF \
      -DZEL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${ZEL_JOBS:-$(nproc)}" >/dev/null  # lower it on a shared machine
rm -rf "$STAGE"
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null

RESULTS=$PWD/$BUILD/bench-results.txt
: > "$RESULTS"
# The figures are latencies of several processes: other load on the machine
# shows in them.
echo "== load before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
failed=()
for entry in "${STEPS[@]}"; do
  name=${entry%%|*}
  command=${entry#*|}
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then
    continue
  fi
  log=$PWD/$BUILD/bench-$name.log
  echo "== $name: $command (output in $log)"
  if ZEL_E2E_PREFIX="$STAGE" ZEL_SOURCE_DIR="$PWD" bash -c "$command" >"$log" 2>&1; then
    status=ok
  else
    status="failed ($?)"
    failed+=("$name")
    tail -20 "$log" | sed 's/^/   | /'
  fi
  found=$(grep -c '^BENCH ' "$log" || true)
  echo "   $status, $found figure(s)"
  grep '^BENCH ' "$log" | sed "s/^BENCH /$name /" >> "$RESULTS" || true
done

echo "== load after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
awk 'BEGIN { printf "%-15s %-32s %14s  %s\n", "step", "metric", "value", "unit";
             printf "%-15s %-32s %14s  %s\n", "----", "------", "-----", "----" }
     { unit = ""; for (i = 4; i <= NF; i++) unit = unit (i > 4 ? " " : "") $i;
       printf "%-15s %-32s %14s  %s\n", $1, $2, $3, unit }' "$RESULTS"
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
