#!/usr/bin/env bash
# Builds zelagent (Release) into build-demo, installs it into a temporary
# prefix and runs the demonstration in a sandbox of Linux namespaces: snmpd
# with the SMUX peer, snmptrapd, the UPS simulator and the daemon; a walk, the
# shared status, SETs, a power failure with its countdown and traps, the return
# of the power, a hang-up. With --nut NUT's upsd and dummy-ups driver are the
# UPS source instead of the simulator. Ends with status 0 when every step did
# what it shows, 1 otherwise. Needs root; the host's own configuration is not
# touched.
#   scripts/demo.sh [--nut]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh needs root (it uses Linux namespaces)" >&2
  exit 1
fi
scripts/install-deps.sh
BUILD=${ZEL_DEMO_BUILD:-build-demo}
PREFIX=$(mktemp -d /tmp/zelagent-demo.XXXXXX)
LOG="$PREFIX.build.log"
trap 'rm -rf "$PREFIX" "$LOG"' EXIT

run_logged() {  # the command's output only when it fails
  if ! "$@" >>"$LOG" 2>&1; then
    tail -n 60 "$LOG" >&2
    echo "demo.sh: FAILED: $*" >&2
    exit 1
  fi
}

echo "== building into $BUILD (Release; the first build takes a minute or two)"
run_logged cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_SANITIZE=OFF -DZEL_TESTS=OFF
run_logged cmake --build "$BUILD"
run_logged cmake --install "$BUILD" --prefix "$PREFIX"
echo "== installed into $PREFIX: $(ls "$PREFIX" | tr '\n' ' ')"
status=0
ZEL_E2E_PREFIX="$PREFIX" ZEL_SOURCE_DIR="$PWD" /usr/bin/python3 tests/e2e/demo.py "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "demo.sh: the demonstration FAILED (status $status); the step and its reason are above" >&2
fi
exit "$status"
