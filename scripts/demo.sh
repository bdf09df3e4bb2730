#!/usr/bin/env bash
# Builds zelagent (Release), installs it into a temporary prefix and runs the
# demonstration in a sandbox of Linux namespaces: snmpd with the SMUX peer,
# snmptrapd, the UPS simulator and the daemon; a walk, the shared status, a
# power failure with its traps, the return of the power, a SET, a hang-up.
# Needs root; the host's own configuration is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh needs root (it uses Linux namespaces)" >&2
  exit 1
fi
scripts/install-deps.sh
BUILD=${ZEL_DEMO_BUILD:-build-demo}
echo "== building into $BUILD (Release)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_SANITIZE=OFF -DZEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" >/dev/null
PREFIX=$(mktemp -d /tmp/zelagent-demo.XXXXXX)
trap 'rm -rf "$PREFIX"' EXIT
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
echo "== installed into $PREFIX: $(ls "$PREFIX" | tr '\n' ' ')"
ZEL_E2E_PREFIX="$PREFIX" ZEL_SOURCE_DIR="$PWD" /usr/bin/python3 tests/e2e/demo.py
