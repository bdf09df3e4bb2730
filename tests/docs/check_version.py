#!/usr/bin/env python3
"""Checks that the version is written once and told the same everywhere.

  check_version.py SOURCE_DIR PROJECT_VERSION

CMakeLists.txt's project version (PROJECT_VERSION, as CMake read it) is the
one source: the generated header gives it to every program. The package's
version (the first entry of debian/changelog, without its epoch and Debian
revision) must be the same, and so must the version the docs show (the
package file name in README.md and the operations guide, the agent version
in the standard view's table).

Prints one line per problem; exit status 0 when there is none.
"""

import os
import re
import sys

source, version = sys.argv[1], sys.argv[2]
problems = []

with open(os.path.join(source, "debian", "changelog"), encoding="utf-8") as f:
    first = f.readline()
m = re.match(r"^zelagent \((?:\d+:)?([^)\s]+?)(?:-[^-)\s]+)?\) ", first)
if not m:
    problems.append(f"debian/changelog: no version in its first line: {first.strip()!r}")
elif m.group(1) != version:
    problems.append(f"debian/changelog names {m.group(1)}, CMakeLists.txt {version}: "
                    "make the two agree")

for doc in ("README.md", os.path.join("docs", "OPERATIONS.md")):
    with open(os.path.join(source, doc), encoding="utf-8") as f:
        text = f.read()
    for found in re.findall(r"zelagent_([0-9][0-9.]*[0-9])_", text):
        if found != version:
            problems.append(f"{doc}: the package file names version {found}, not {version}")
    for found in re.findall(r"`zelagent ([0-9][0-9.]*[0-9])`", text):
        if found != version:
            problems.append(f"{doc}: the agent version reads {found}, not {version}")

for p in problems:
    print(p)
print(f"version {version}: {'agrees everywhere' if not problems else f'{len(problems)} problem(s)'}")
sys.exit(1 if problems else 0)
