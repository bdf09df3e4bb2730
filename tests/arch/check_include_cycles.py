#!/usr/bin/env python3
"""Fails when the folders of src/ include each other in a circle, or a
folder of the known layers includes one above it.

Every `#include "folder/file.h"` of a file in src/ is an arrow from the
file's folder to the included file's folder (src/smux/codec is a folder of
its own, apart from src/smux). The arrows must form no circle, and between
the folders of LAYERS they run one way only, down the list: from the loop
to the platform. A folder not in the list (a new session, a new view) is
held to the circle rule alone until it is added. On a fault the script
names the folders and the include lines that make it, and ends with 1. The
two sessions (each with its wire format) must not include each other.

Usage: check_include_cycles.py [SOURCE_DIR]   (default: the repository)
"""
import os
import re
import sys

# Top to bottom; a folder may include only folders after it.
LAYERS = [
    "core",        # start-up order and the tick loop
    "smux",        # the SMUX session
    "smux/codec",  # its wire format
    "agentxsession",  # the AgentX session, beside the SMUX one
    "agentx",      # its wire format and connection (includes nothing of the daemon)
    "session",     # the session driver beneath both transports, the views' registrations
    "agent",       # the agent core: object table, GET / SET logic, trap bindings
    "monitor",     # UPS state, poller, analysis, alerts, the NUT source
    "nut",         # NUT's network protocol and client (includes nothing of the daemon)
    "upslink",     # the UPS service's datagram link
    "hostagent",   # the host's SNMP agent: write community, helper scripts
    "snmp",        # identifiers, bindings, object records, error statuses
    "platform",    # waits, process, paths, records, settings, pace
]

# The two sessions stand side by side on the layers below them: neither
# includes the other (a session and its own wire format are one side).
SIDES = [
    {"smux", "smux/codec"},
    {"agentxsession", "agentx"},
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_arrows(src):
    arrows = {}  # (from, to) -> first "file:line" that makes it
    folders = set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            here = os.path.relpath(root, src)
            folders.add(here)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = os.path.dirname(m.group(1))
                    if not target or not os.path.isfile(os.path.join(src, m.group(1))):
                        continue  # same folder, or not one of ours
                    if target != here:
                        arrows.setdefault((here, target),
                                          f"{os.path.relpath(path, src)}:{number}: {line.strip()}")
    return folders, arrows


def find_circle(folders, arrows):
    """A list of folders forming a circle, or None (depth-first search)."""
    out = {f: sorted(t for (s, t) in arrows if s == f) for f in folders}
    state = {}  # folder -> 1 on the current path, 2 done
    path = []

    def visit(f):
        state[f] = 1
        path.append(f)
        for t in out.get(f, []):
            if state.get(t) == 1:
                return path[path.index(t):] + [t]
            if state.get(t) is None:
                found = visit(t)
                if found:
                    return found
        path.pop()
        state[f] = 2
        return None

    for f in sorted(folders):
        if state.get(f) is None:
            found = visit(f)
            if found:
                return found
    return None


def main():
    base = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    src = os.path.join(base, "src")
    folders, arrows = folder_arrows(src)
    upward = [(a, b) for (a, b) in sorted(arrows)
              if a in LAYERS and b in LAYERS and LAYERS.index(b) < LAYERS.index(a)]
    for a, b in upward:
        print(f"include against the layers: {a} -> {b}", file=sys.stderr)
        print("  " + arrows[(a, b)], file=sys.stderr)
    across = [(a, b) for (a, b) in sorted(arrows)
              if any(a in one and b in other for one in SIDES for other in SIDES if one is not other)]
    for a, b in across:
        print(f"one session includes the other: {a} -> {b}", file=sys.stderr)
        print("  " + arrows[(a, b)], file=sys.stderr)
    circle = find_circle(folders, arrows)
    if circle is not None:
        print("include circle: " + " -> ".join(circle), file=sys.stderr)
        for a, b in zip(circle, circle[1:]):
            print("  " + arrows[(a, b)], file=sys.stderr)
    if upward or across or circle is not None:
        return 1
    print(f"no include circle between the {len(folders)} folders of src/; the layers run one way "
          "and the sessions side by side")
    return 0


if __name__ == "__main__":
    sys.exit(main())
