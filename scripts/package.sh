#!/usr/bin/env bash
# scripts/package.sh [OUTDIR]: builds the Debian package from a copy of the
# source tree (dpkg-buildpackage writes beside the tree it builds, so the
# copy keeps the checkout's parent clean) and checks it with lintian.
# The package and the lintian report end up in OUTDIR (default build-deb).
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=$(realpath -m "${1:-build-deb}")
JOBS=${ZEL_JOBS:-$(nproc)}
rm -rf "$OUT"
mkdir -p "$OUT/zelagent"
# Tracked and new files, not the build directories.
git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
  [ -e "$f" ] && printf '%s\0' "$f"
done | tar -c --null -T - | tar -x -C "$OUT/zelagent"
(cd "$OUT/zelagent" && DEB_BUILD_OPTIONS="parallel=$JOBS nocheck" \
  dpkg-buildpackage -us -uc -b >"$OUT/build.log" 2>&1) || {
  tail -n 60 "$OUT/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed (log: $OUT/build.log)" >&2
  exit 1
}
deb=$(ls "$OUT"/zelagent_*.deb)
# Errors fail; warnings must be fixed or overridden with a reason.
lintian --fail-on error,warning --display-info --info "$deb" "$OUT"/zelagent_*.changes \
  >"$OUT/lintian.txt" 2>&1 || {
  cat "$OUT/lintian.txt" >&2
  echo "package.sh: lintian found problems" >&2
  exit 1
}
cat "$OUT/lintian.txt"
echo "package.sh: $deb"
