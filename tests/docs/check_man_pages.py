#!/usr/bin/env python3
"""Checks that the manual pages keep up with the code.

  check_man_pages.py SOURCE_DIR [MAN_DIR]

- every settings key the daemon parses (src/platform/settings.cpp) is described
  in zelagent.conf(5) and in docs/OPERATIONS.md;
- every option the daemon and each tool compare their arguments with is in
  that program's page, every zelsimctl command of the simulator's help text
  in zelsimctl(1), every option of zelagent-setup-snmpd in its page;
- with MAN_DIR (the built pages), each page renders with
  `MANWIDTH=80 man --warnings -l` without a warning.

Prints one line per problem and ends with "N passed, N failed"; exit status
0 when all passed.
"""

from __future__ import annotations

import glob
import os
import re
import subprocess
import sys

SOURCE = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAN_DIR = sys.argv[2] if len(sys.argv) > 2 else None
PAGES = os.path.join(SOURCE, "docs", "man")

# A comparison of an argument or key with a literal: strcmp(arg, "-v"),
# strncmp(argument, "-p", 2), key == "name", verb == "hosts".
STRCMP = re.compile(r'\bstrn?cmp\s*\([^;]*?"([^"]+)"')
EQUALS = re.compile(r'==\s*"([^"]+)"')

passed = 0
failed = 0


def check(ok: bool, what: str) -> None:
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAIL: {what}")


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def page(name: str) -> str:
    return read(os.path.join(PAGES, name + ".scd"))


def strip_comments(code: str) -> str:
    code = re.sub(r"/\*.*?\*/", "", code, flags=re.S)
    return re.sub(r"//[^\n]*", "", code)


def documented(text: str, word: str) -> bool:
    """The word set in bold, as the pages name keys, options and commands."""
    return f"*{word}*" in text


def settings_keys() -> list[str]:
    """The names of the key table (kSettingKeys: {"name", apply, show})."""
    code = strip_comments(read(os.path.join(SOURCE, "src", "platform", "settings.cpp")))
    table = re.search(r"kSettingKeys\[\]\s*=\s*\{(.*?)\n\};", code, re.S)
    keys = sorted(set(re.findall(r'\{\s*"([^"]+)"\s*,', table.group(1)))) if table else []
    check(bool(keys), "the key table of src/platform/settings.cpp found")
    return keys


def options(paths: list[str]) -> list[str]:
    found = set()
    for path in paths:
        code = strip_comments(read(path))
        for literal in STRCMP.findall(code) + EQUALS.findall(code):
            if literal.startswith("-") and len(literal) > 1:
                found.add(literal)
    return sorted(found)


def main() -> int:
    keys = settings_keys()
    # No key found means the parser changed shape: the check must follow it.
    check(bool(keys), "no settings key found in src/platform/settings.cpp (update this check)")
    conf_page = page("zelagent.conf.5")
    operations = read(os.path.join(SOURCE, "docs", "OPERATIONS.md"))
    for key in keys:
        check(documented(conf_page, key), f"settings key {key} not in zelagent.conf(5)")
        check(f"`{key}`" in operations, f"settings key {key} not in docs/OPERATIONS.md")

    daemon_options = options(glob.glob(os.path.join(SOURCE, "src", "core", "*.cpp")))
    check("-p" in daemon_options, "the daemon's -p option not found (update this check)")
    daemon_page = page("zelagent.8")
    for opt in daemon_options:
        check(documented(daemon_page, opt), f"zelagent option {opt} not in zelagent(8)")

    tools = sorted(d for d in os.listdir(os.path.join(SOURCE, "tools"))
                   if os.path.isfile(os.path.join(SOURCE, "tools", d, "main.cpp")))
    check(bool(tools), "no tool found under tools/")
    for tool in tools:
        pages = glob.glob(os.path.join(PAGES, f"{tool}.[0-9].scd"))
        check(len(pages) == 1, f"no manual page for {tool} in docs/man")
        if len(pages) != 1:
            continue
        text = read(pages[0])
        for opt in options([os.path.join(SOURCE, "tools", tool, "main.cpp")]):
            check(documented(text, opt), f"{tool} option {opt} not in its page")

    # zelalert's commands, zelsimctl's commands (the simulator's help text).
    alert = strip_comments(read(os.path.join(SOURCE, "tools", "zelalert", "main.cpp")))
    alert_commands = [c for c in STRCMP.findall(alert) if not c.startswith("-")]
    check(bool(alert_commands), "no zelalert command found (update this check)")
    for command in alert_commands:
        check(documented(page("zelalert.1"), command), f"zelalert command {command} not in zelalert(1)")
    control = read(os.path.join(SOURCE, "tools", "zelsim", "sim_control.cpp"))
    help_text = re.search(r'kHelp\s*=\s*((?:\s*"[^"]*")+)\s*;', control)
    check(help_text is not None, "the simulator's help text not found (update this check)")
    if help_text:
        lines = "".join(re.findall(r'"([^"]*)"', help_text.group(1))).split("\\n")
        commands = [ln.split()[0] for ln in lines[1:] if ln and ln.split()[0].islower()
                    and ln.split()[0] != "commands:"]
        commands = [c for c in commands if re.fullmatch(r"[a-z-]+", c) and c != "is"]
        check(len(commands) >= 5, f"too few simulator commands found: {commands}")
        for command in commands:
            check(documented(page("zelsimctl.1"), command),
                  f"simulator command {command} not in zelsimctl(1)")

    setup = read(os.path.join(SOURCE, "dist", "zelagent-setup-snmpd"))
    setup_options = sorted(set(re.findall(r"^\s*(--[a-z-]+)(?:\s*\|[^)]*)?\)", setup, re.M)))
    check(len(setup_options) >= 3, "no zelagent-setup-snmpd option found (update this check)")
    for opt in setup_options:
        if opt != "--help":
            check(documented(page("zelagent-setup-snmpd.8"), opt),
                  f"zelagent-setup-snmpd option {opt} not in its page")

    if MAN_DIR:
        sources = sorted(os.path.basename(p)[:-4] for p in glob.glob(os.path.join(PAGES, "*.scd")))
        for name in sources:
            path = os.path.join(MAN_DIR, name)
            if not os.path.isfile(path):
                check(False, f"{name} was not built into {MAN_DIR}")
                continue
            cp = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                                env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"), timeout=60)
            text = re.sub(r".\x08", "", cp.stdout)  # overstruck bold and underline
            check(cp.returncode == 0 and not cp.stderr.strip() and "NAME" in text,
                  f"man --warnings -l {name}: status {cp.returncode}: {cp.stderr.strip()}")

    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
