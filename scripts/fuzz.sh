#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 30) over its seed corpus. Exits non-zero when a target crashes or fails to
# build. New inputs found go to BUILD/corpus/NAME, crashes to BUILD/artifacts/.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
shift || true
BUILD=${ZEL_FUZZ_BUILD:-build-fuzz}

CXX=${CXX:-clang++} cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_FUZZ=ON -DZEL_TESTS=OFF -DZEL_SANITIZE=ON >/dev/null

if [ "$#" -gt 0 ]; then
  TARGETS=("$@")
else
  TARGETS=()
  for src in tests/fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$BUILD" -j "${ZEL_JOBS:-$(nproc)}" --target "${TARGETS[@]}"

mkdir -p "$BUILD/artifacts"
status=0
for t in "${TARGETS[@]}"; do
  seeds=tests/fuzz/corpus/${t#fuzz_}
  work=$BUILD/corpus/${t#fuzz_}
  mkdir -p "$work"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $t for ${SECONDS_EACH}s"
  if ! "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
       -artifact_prefix="$BUILD/artifacts/$t-" "${dirs[@]}" >"$BUILD/$t.log" 2>&1; then
    echo "!! $t failed; see $BUILD/$t.log and $BUILD/artifacts/"
    tail -n 30 "$BUILD/$t.log"
    status=1
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$BUILD/$t.log" | sed "s/^/   /" || true
  fi
done
exit $status
