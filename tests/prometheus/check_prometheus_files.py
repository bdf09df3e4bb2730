#!/usr/bin/env python3
"""The shipped Prometheus files hold what their tools make and accept:
dist/prometheus/snmp.yml is exactly what prometheus-snmp-generator makes of
generator.yml with the shipped MIB modules, snmp_exporter loads it, and
promtool accepts the alerting rules and their unit tests.

Usage: check_prometheus_files.py SOURCE_DIR
Exit status 0 all good, 1 a check failed, 77 a tool is not installed."""

import difflib
import os
import shutil
import subprocess
import sys
import tempfile

TOOLS = {
    "generator": "prometheus-snmp-generator",
    "exporter": "prometheus-snmp-exporter",
    "promtool": "promtool",
}


def run(cmd, **kw):
    cp = subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)
    if cp.returncode != 0:
        print(f"FAIL: {' '.join(cmd)} (exit {cp.returncode})\n{cp.stdout}{cp.stderr}")
    return cp


def main() -> int:
    source = os.path.abspath(sys.argv[1])
    dist = os.path.join(source, "dist")
    prom = os.path.join(dist, "prometheus")
    tools = {k: shutil.which(v) or os.path.join("/usr/bin", v) for k, v in TOOLS.items()}
    missing = [TOOLS[k] for k, path in tools.items() if not os.access(path, os.X_OK)]
    if missing:
        print(f"SKIP: not installed: {', '.join(missing)} (scripts/install-deps.sh)")
        return 77
    failed = False

    with tempfile.TemporaryDirectory() as work:
        shutil.copy(os.path.join(prom, "generator.yml"), work)
        env = dict(os.environ, MIBDIRS=f"{dist}:{os.path.join(dist, 'mibs')}")
        cp = run([tools["generator"], "--fail-on-parse-errors", "generate", "-o", "snmp.yml"],
                 cwd=work, env=env)
        if cp.returncode == 0:
            made = open(os.path.join(work, "snmp.yml")).read().splitlines(keepends=True)
            shipped = open(os.path.join(prom, "snmp.yml")).read().splitlines(keepends=True)
            if made != shipped:
                failed = True
                print("FAIL: dist/prometheus/snmp.yml is not what generator.yml makes; "
                      "run scripts/make-snmp-module.sh. The difference:")
                sys.stdout.writelines(difflib.unified_diff(shipped, made, "shipped", "made"))
        failed |= cp.returncode != 0

    failed |= run([tools["exporter"], "--dry-run",
                   f"--config.file={os.path.join(prom, 'snmp.yml')}"]).returncode != 0
    failed |= run([tools["promtool"], "check", "rules",
                   os.path.join(prom, "zelagent.rules.yml")]).returncode != 0
    tests = os.path.join(source, "tests", "prometheus", "rules_test.yml")
    if os.path.exists(tests):
        failed |= run([tools["promtool"], "test", "rules", tests]).returncode != 0
    print("FAIL" if failed else "OK: snmp.yml current, rules accepted")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
