#!/usr/bin/env bash
# Soak run: builds zelagent, installs it into a staging prefix and runs the
# whole stack in a sandbox for a while under steady SNMP load and periodic
# power failures, sampling the daemon's memory and descriptors once a minute
# (tests/e2e/soak.py). Fails on growth, unanswered requests, an unclean end
# or a sanitizer / valgrind report. Needs root (Linux namespaces).
#
#   sudo scripts/soak.sh [--minutes N] [--valgrind | --release] [--agentx]
#                        [--every-feature] [soak.py options...]
#
#   --minutes N       duration (default 30)
#   --valgrind        build without sanitizers and run the daemon under
#                     valgrind --leak-check=full
#   --release         the Release build (no sanitizers), as installed
#   --agentx          the daemon as an AgentX subagent (SMUX otherwise)
#   --every-feature   event command, debug log read from /dev/log, status
#                     file, standard UPS-MIB, zelstatus and pace SETs in the load
# Other options go to soak.py (--rss-tolerance-kb, --rss-tolerance-percent,
# --fd-tolerance, --power-period). ZEL_SOAK_BUILD names the build directory,
# ZEL_SOAK_JOBS the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

valgrind=0
release=0
args=()
while [ "$#" -gt 0 ]; do
  case $1 in
    --valgrind) valgrind=1; args+=("$1") ;;
    --release) release=1 ;;
    --minutes)
      [ "$#" -ge 2 ] || { echo "soak.sh: --minutes needs a value" >&2; exit 2; }
      args+=("$1" "$2"); shift ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [ "$(id -u)" -ne 0 ]; then
  echo "soak.sh needs root (the stack runs in Linux namespaces)" >&2
  exit 1
fi
TYPE=RelWithDebInfo
if [ "$valgrind" -eq 1 ] && [ "$release" -eq 1 ]; then
  echo "soak.sh: --valgrind and --release exclude each other" >&2
  exit 2
elif [ "$valgrind" -eq 1 ]; then
  command -v valgrind >/dev/null || { echo "soak.sh: valgrind is not installed" >&2; exit 1; }
  BUILD=${ZEL_SOAK_BUILD:-build-soak-vg}
  SANITIZE=OFF
elif [ "$release" -eq 1 ]; then
  BUILD=${ZEL_SOAK_BUILD:-build-soak-release}
  SANITIZE=OFF
  TYPE=Release
else
  BUILD=${ZEL_SOAK_BUILD:-build-soak}
  SANITIZE=ON
fi
STAGE=$PWD/$BUILD/stage
echo "== building into $BUILD ($TYPE, sanitizers $SANITIZE)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=$TYPE -DZEL_SANITIZE=$SANITIZE \
      -DZEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" ${ZEL_SOAK_JOBS:+-j "$ZEL_SOAK_JOBS"} >/dev/null
rm -rf "$STAGE"
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null

echo "== soak ${args[*]}"
ZEL_E2E_PREFIX=$STAGE ZEL_SOURCE_DIR=$PWD /usr/bin/python3 tests/e2e/soak.py "${args[@]}"
