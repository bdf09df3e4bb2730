#!/usr/bin/env bash
# Installs what is missing, builds with sanitizers, installs into a staging
# prefix, runs a bounded fuzz run and the unit and end-to-end tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${ZEL_BUILD:-build-test}
JOBS=${ZEL_JOBS:-$(nproc)}   # lower it when several builds share the machine
export ZEL_JOBS=$JOBS        # the package test builds the package with as many
STAGE=$PWD/$BUILD/stage
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_SANITIZE=ON \
      -DZEL_E2E_PREFIX="$STAGE"
cmake --build "$BUILD" -j "$JOBS"
rm -rf "$STAGE"
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null
# A bounded fuzz run of every parser of outside input (clang, libFuzzer).
ZEL_JOBS=$JOBS ZEL_FUZZ_BUILD="$BUILD-fuzz" scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-10}"
# A test that fails is run once more before the run counts it failed: the
# end-to-end tests run real snmpd, upsd and exporters side by side on one
# machine, and a fault that is really there fails both runs.
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 900 --repeat until-pass:2
