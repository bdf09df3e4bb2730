#!/usr/bin/env python3
"""Fails when a header under src/ lets others write an owner's state.

Each piece of state lives in its owner's .cpp; a header exports it only
for reading (a const object or a reference to const, e.g.
`extern const UpsStateRecord& UpsState;`). The rules:

- every `extern` object a header under src/ declares is const (`extern
  const ...`), or a function pointer that tests replace (`extern R
  (*Name)(...)`), or named in SEAMS below with its reason;
- a `*_test_seam.h` header (writable access for the unit tests) is
  included by nothing under src/ or tools/;
- a `*_store.h` header (writable access for the owner's own files) is
  included only by the files of its own folder.

On a fault the script names the file, the line and the rule, and ends with 1.

Usage: check_owners.py [SOURCE_DIR]   (default: the repository)
"""
import os
import re
import sys

# Writable externs that stay, each with its reason.
SEAMS = {
    # a table of function pointers: the poller's calls, replaced by tests
    "PollerCalls": "test seam that replaces functions",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
EXTERN = re.compile(r'\bextern\s+(?!"C")([^;{}()]*(?:\([^;{}]*)?);', re.S)
FUNCTION_POINTER = re.compile(r'\(\s*\*\s*\w+\s*\)\s*\(')


def strip_comments(text):
    text = re.sub(r'/\*.*?\*/', lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text, flags=re.S)
    return re.sub(r'//[^\n]*', '', text)


def declared_name(decl):
    # the last identifier before an array bound, or at the end
    m = re.search(r'(\w+)\s*\)?\s*(?:\[[^\]]*\]\s*)*$', decl.strip())
    return m.group(1) if m else decl.strip()


def check_externs(src, faults):
    for base, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith(".h"):
                continue
            path = os.path.join(base, name)
            rel = os.path.relpath(path, src)
            text = strip_comments(open(path, encoding="utf-8", errors="replace").read())
            for m in EXTERN.finditer(text):
                decl = " ".join(m.group(1).split())
                if FUNCTION_POINTER.search(decl):
                    continue  # a function pointer: a seam that replaces a function
                if "(" in decl and not decl.lstrip().startswith("const"):
                    # a function declaration or a reference to an array
                    if re.search(r'\(\s*&', decl) is None:
                        continue
                if decl.startswith("const "):
                    continue
                var = declared_name(decl)
                if var in SEAMS:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                faults.append(f"src/{rel}:{line}: writable extern '{var}' "
                              "(export it as a const reference; writers go through the owner)")


def check_includes(root, faults):
    for top in ("src", "tools"):
        for base, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(base, name)
                rel = os.path.relpath(path, root)
                folder = os.path.relpath(base, os.path.join(root, "src")) if top == "src" else None
                for number, line in enumerate(open(path, encoding="utf-8", errors="replace"), 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    included = m.group(1)
                    if included.endswith("_test_seam.h"):
                        faults.append(f"{rel}:{number}: includes the test seam {included}")
                    elif included.endswith("_store.h") and os.path.dirname(included) != folder:
                        faults.append(f"{rel}:{number}: includes {included}, "
                                      "owner-only outside its folder")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    faults = []
    check_externs(os.path.join(root, "src"), faults)
    check_includes(root, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
