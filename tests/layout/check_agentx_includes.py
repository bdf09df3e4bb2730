"""src/agentx/ (or another fenced folder: src/nut/) stands alone: its files
include only each other and system or standard headers, never another part
of the daemon.

    check_agentx_includes.py SOURCE_DIR [FOLDER]   (default agentx)"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def main() -> int:
    fenced = sys.argv[2] if len(sys.argv) > 2 else "agentx"
    folder = os.path.join(sys.argv[1], "src", fenced)
    bad = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".h", ".cpp")):
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for target in INCLUDE.findall(f.read()):
                if not target.startswith(fenced + "/"):
                    bad.append(f"src/{fenced}/{name}: #include \"{target}\"")
    for line in bad:
        print(line)
    if bad:
        print(f"FAIL: src/{fenced}/ includes only itself and the standard library")
        return 1
    print(f"PASS: src/{fenced}/ includes only itself")
    return 0


if __name__ == "__main__":
    sys.exit(main())
