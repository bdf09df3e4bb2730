"""Soak run of the whole stack (not part of CI; scripts/soak.sh runs it).

Runs snmptrapd, snmpd, zelsim and the daemon in a sandbox for a while under
a steady SNMP load (a few GETs a second, a walk and a SET now and then) and
periodic power failures and returns in the simulator. Once a minute it
samples the daemon's resident memory and descriptor count; at the end it
prints a table and fails when either grew beyond a small tolerance after
the warm-up minutes, when SNMP requests went unanswered, when the daemon
did not end cleanly on the hang-up, or when a sanitizer (or valgrind)
reported anything.

    python3 soak.py [--minutes N] [--valgrind] [--agentx] [--every-feature]
                    [--rss-tolerance-kb N] [--fd-tolerance N] [--power-period S]

--agentx runs the daemon as an AgentX subagent (SMUX otherwise).
--every-feature turns on what the settings can: the event command (each
run recorded), the event log at debug read from the sandbox's /dev/log,
the status file and the standard UPS-MIB (both on by default); the load
then also reads the standard UPS-MIB, walks it, SETs the poll pace to its
own value and runs zelstatus, and the end checks that every power change
ran the event command, that zelstatus always answered, that the status
file kept being written and that the log's lines kept coming.

Environment: ZEL_E2E_PREFIX (the installed daemon; for --valgrind one built
without sanitizers), ZEL_SOURCE_DIR.
"""

from __future__ import annotations

import argparse
import glob
import os
import re
import sys
import threading
import time

import harness
from harness import HOST_ADDRESS, VXLUPS, le32, standalone_config, wait_for

SAMPLE_SECONDS = 60
GET_PAUSE = 0.3
OBJECTS = [VXLUPS + s for s in (".1.3.0", ".2.1.0", ".2.2.0", ".2.3.0", ".2.4.0", ".2.6.0",
                                ".4.1.0")]
VALGRIND_LOGS = os.path.join(harness.SCRATCH, "valgrind")
STANDARD = ["1.3.6.1.2.1.33.1" + s for s in (".1.1.0", ".2.1.0", ".2.3.0", ".4.1.0", ".6.1.0")]
STANDARD_ROOT = "1.3.6.1.2.1.33"
EVENT_SCRIPT = "/opt/soak/record-event.sh"
EVENT_RECORD = os.path.join(harness.SCRATCH, "soak-events.txt")
STATUS_FILE = "/run/zelagent/status"


def _options() -> dict:
    return {
        "minutes": float(os.environ.get("ZEL_SOAK_MINUTES", "30")),
        "valgrind": os.environ.get("ZEL_SOAK_VALGRIND") == "1",
        "rss_kb": int(os.environ.get("ZEL_SOAK_RSS_KB", "512")),
        "rss_percent": float(os.environ.get("ZEL_SOAK_RSS_PERCENT", "2")),
        "fds": int(os.environ.get("ZEL_SOAK_FDS", "0")),
        "power_period": float(os.environ.get("ZEL_SOAK_POWER_PERIOD", "120")),
        "agentx": os.environ.get("ZEL_SOAK_AGENTX") == "1",
        "every": os.environ.get("ZEL_SOAK_EVERY") == "1",
    }


class Load:
    """A steady stream of requests through snmpd; counts the outcomes of
    the current minute."""

    def __init__(self, every: bool = False):
        self.every = every
        self.ok = 0
        self.failed = 0
        self.failures: list[str] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._lock = threading.Lock()

    def _count(self, good: bool, what: str) -> None:
        with self._lock:
            if good:
                self.ok += 1
            else:
                self.failed += 1
                if len(self.failures) < 20:
                    self.failures.append(what)

    def take(self) -> tuple[int, int]:
        with self._lock:
            counts = (self.ok, self.failed)
            self.ok = self.failed = 0
            return counts

    def _run(self):
        i = 0
        while not self._stop.is_set():
            i += 1
            if i % 40 == 0:
                root = STANDARD_ROOT if self.every and i % 80 == 0 else VXLUPS
                r = harness.snmpwalk(root, timeout=3, retries=1)
                self._count(r.rc == 0 and len(r.bindings) >= 10, f"walk {root}: {r}")
            elif self.every and i % 97 == 50:
                # The pace the soak set: the value stays.
                r = harness.snmpset(VXLUPS + ".4.1.0", "i", "5", timeout=3, retries=1)
                self._count(r.rc == 0 and r.error is None, f"set pace: {r}")
            elif self.every and i % 25 == 0:
                cp = harness.run([harness.UPS_DIR + "/zelstatus", "--raw"], timeout=5)
                self._count(cp.returncode == 0 and len(cp.stdout.split()) == 2,
                            f"zelstatus: {cp.returncode} {cp.stdout!r} {cp.stderr!r}")
            elif i % 97 == 0:
                # The delay the service reports anyway: the value stays.
                r = harness.snmpset(VXLUPS + ".2.4.0", "i", "5", timeout=3, retries=1)
                self._count(r.rc == 0 and r.error is None, f"set: {r}")
            else:
                objects = OBJECTS + STANDARD if self.every else OBJECTS
                oid = objects[i % len(objects)]
                r = harness.snmpget(oid, timeout=3, retries=1)
                good = r.rc == 0 and not r.timeout and bool(r.bindings) and \
                    r.bindings[0].type not in ("noSuchObject", "noSuchInstance")
                self._count(good, f"get {oid}: {r}")
            self._stop.wait(GET_PAUSE)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(30)


def _vm_rss_kb(pid: int) -> int:
    m = re.search(r"^VmRSS:\s+(\d+) kB", harness.read_text(f"/proc/{pid}/status"), re.M)
    return int(m.group(1)) if m else -1


def _start_daemon(sb, opts):
    if not opts["valgrind"]:
        return sb.start_daemon()
    # valgrind runs the program under its own path, so the daemon still
    # finds its files beside itself; the forked daemon stays under valgrind.
    os.makedirs(VALGRIND_LOGS, exist_ok=True)
    wrapper = "/opt/soak/zelagent"
    harness.write_text(wrapper, "#!/bin/sh\nexec valgrind --leak-check=full --show-leak-kinds=definite,indirect "
                       "--errors-for-leak-kinds=definite,indirect --track-fds=no "
                       f"--log-file={VALGRIND_LOGS}/%p.log {harness.UPS_DIR}/zelagent \"$@\"\n", 0o755)
    d = sb.start_daemon(argv0=wrapper, env=sb.env(), wait=False)
    d.wait_started(timeout=180)
    return d


def _valgrind_problems(pid: int) -> list[str]:
    text = harness.read_text(os.path.join(VALGRIND_LOGS, f"{pid}.log"))
    if not text:
        return [f"no valgrind log for {pid} in {glob.glob(VALGRIND_LOGS + '/*')}"]
    problems = []
    m = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    if not m:
        problems.append("valgrind wrote no error summary")
    elif int(m.group(1)):
        problems.append(f"valgrind: {m.group(1)} errors")
    for kind in ("definitely lost", "indirectly lost"):
        m = re.search(kind + r": ([\d,]+) bytes", text)
        if m and m.group(1).replace(",", "") != "0":
            problems.append(f"valgrind: {kind} {m.group(1)} bytes")
    if problems:
        print(text[-6000:])
    return problems


def every_feature(sb):
    """The settings that turn on what is off by default; the log listener."""
    os.makedirs(os.path.dirname(EVENT_SCRIPT), exist_ok=True)
    harness.write_text(EVENT_SCRIPT, f"#!/bin/sh\necho \"$1 $2\" >> {EVENT_RECORD}\n", 0o755)
    conf = sb.ups_path("zelagent.conf")
    harness.write_text(conf, harness.read_text(conf) +
                       f"\nevent_command = {EVENT_SCRIPT}\nlog_level = debug\n"
                       f"standard_ups_mib = yes\nstatus_file = {STATUS_FILE}\n", 0o600)
    return sb.listen_syslog()


def _status_file_age() -> float:
    try:
        return time.time() - os.stat(STATUS_FILE).st_mtime
    except OSError:
        return float("inf")


def soak(sb):
    opts = _options()
    minutes = opts["minutes"]
    warmup = 2 if minutes >= 10 else 1
    sb.mode = "agentx" if opts["agentx"] else "smux"
    harness.log(f"soak: {minutes:g} minutes, warm-up {warmup}, "
                f"{'valgrind' if opts['valgrind'] else 'the build as given'}, {sb.mode}"
                f"{', every feature' if opts['every'] else ''}")
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))  # a poll cycle a second
    log = every_feature(sb) if opts["every"] else None
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim(standalone_config())
    d = _start_daemon(sb, opts)
    wait_for(lambda: harness.status_words() == (2, 2), 300, "the first published status")
    pid = d.pid

    load = Load(opts["every"]).start()
    rows = []
    problems: list[str] = []
    started = time.monotonic()
    samples = max(1, round(minutes * 60 / SAMPLE_SECONDS))
    next_sample = started + SAMPLE_SECONDS
    next_power = started + opts["power_period"] / 2
    power_failed = False
    power_changes = 0
    traps_seen = 0
    while len(rows) < samples:
        now = time.monotonic()
        if now >= next_power:
            power_failed = not power_failed
            sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1" if power_failed else "0")
            power_changes += 1
            next_power += opts["power_period"] / 2
        if now >= next_sample:
            if not d.alive():
                problems.append("the daemon ended during the soak")
                break
            ok, failed = load.take()
            traps = len(sb.snmptrapd.enterprise_traps())
            rows.append({"minute": len(rows) + 1, "rss": _vm_rss_kb(pid), "fds": len(d.fds()),
                         "ok": ok, "failed": failed, "traps": traps - traps_seen,
                         "power": power_changes})
            if opts["every"]:
                rows[-1].update(events=len(harness.read_text(EVENT_RECORD).splitlines()),
                                log=len(log.records()), status_age=round(_status_file_age(), 1))
                if rows[-1]["status_age"] > 10:
                    problems.append(f"minute {len(rows)}: the status file is "
                                    f"{rows[-1]['status_age']} s old")
            traps_seen = traps
            harness.log("sample " + " ".join(f"{k}={v}" for k, v in rows[-1].items()))
            if sb.sanitizer_reports():
                problems.append("a sanitizer report appeared")
                break
            next_sample += SAMPLE_SECONDS
        time.sleep(min(1.0, max(0.05, min(next_sample, next_power) - time.monotonic())))
    load.stop()
    if power_failed:
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")

    # The table.
    every = opts["every"]
    print(f"\n{'minute':>6} {'VmRSS kB':>9} {'fds':>4} {'GETs ok':>8} {'failed':>7} "
          f"{'traps':>6} {'power changes':>13}" +
          (f" {'event runs':>10} {'log lines':>9}" if every else ""))
    for r in rows:
        print(f"{r['minute']:>6} {r['rss']:>9} {r['fds']:>4} {r['ok']:>8} {r['failed']:>7} "
              f"{r['traps']:>6} {r['power']:>13}" +
              (f" {r['events']:>10} {r['log']:>9}" if every else ""))

    # Growth after the warm-up.
    if len(rows) > warmup:
        base = rows[warmup - 1]
        peak_rss = max(r["rss"] for r in rows[warmup:])
        peak_fds = max(r["fds"] for r in rows[warmup:])
        allowed = max(opts["rss_kb"], base["rss"] * opts["rss_percent"] / 100)
        if peak_rss - base["rss"] > allowed:
            problems.append(f"VmRSS grew from {base['rss']} kB to {peak_rss} kB "
                            f"(tolerance {allowed:.0f} kB)")
        if peak_fds - base["fds"] > opts["fds"]:
            problems.append(f"descriptors grew from {base['fds']} to {peak_fds}")
    else:
        problems.append(f"only {len(rows)} samples: too short to judge growth")
    failed = sum(r["failed"] for r in rows)
    if failed:
        problems.append(f"{failed} SNMP requests failed, e.g. {load.failures[:3]}")
    if not sum(r["ok"] for r in rows):
        problems.append("no SNMP request was answered")
    if every and rows:
        # A power failure runs it at its start and each countdown step, the
        # return once: at least one run per change.
        runs = harness.read_text(EVENT_RECORD).split("\n")
        changes = sum(1 for line in runs if line.split(" ")[0] in ("power-failure", "power-returned"))
        if changes < power_changes - 1:
            problems.append(f"{changes} power events ran the event command for {power_changes} changes")
        if rows[-1]["log"] <= rows[0]["log"]:
            problems.append("no log line came after the first minute")
        dropped = [r.text for r in log.records() if "log lines dropped" in r.text]
        if dropped:
            problems.append(f"log lines dropped: {dropped[:3]}")

    # A clean end: deregistration, exit 0, and what the checkers say.
    d.hangup()
    try:
        wait_for(lambda: not d.alive(), 60, "the daemon to end on the hang-up")
        status = d.wait_exit(timeout=30)
        if status != 0:
            problems.append(f"the daemon ended with status {status}")
    except AssertionError as e:
        problems.append(str(e))
    if opts["valgrind"]:
        problems += _valgrind_problems(pid)
    reports = sb.sanitizer_reports()
    if reports:
        problems.append(f"sanitizer report(s): {[p for p, _ in reports]}")

    if problems:
        print("\nSOAK FAILED:\n  " + "\n  ".join(problems))
        raise AssertionError("soak failed")
    print(f"\nSOAK PASSED: {len(rows)} minutes, {sum(r['ok'] for r in rows)} requests answered, "
          f"{power_changes} power changes, {traps_seen} traps" +
          (f", {rows[-1]['events']} event command runs, {rows[-1]['log']} log lines" if every else ""))


def main() -> None:
    if len(sys.argv) >= 2 and sys.argv[1] == "--zel-inside":
        harness.sandbox(soak, timeout=0)  # inside: options come by the environment
        return
    p = argparse.ArgumentParser(description="Soak run of the daemon in a sandbox.")
    p.add_argument("--minutes", type=float, default=30)
    p.add_argument("--valgrind", action="store_true",
                   help="run the daemon under valgrind (the prefix built without sanitizers)")
    p.add_argument("--rss-tolerance-kb", type=int, default=512)
    p.add_argument("--rss-tolerance-percent", type=float, default=2)
    p.add_argument("--fd-tolerance", type=int, default=0)
    p.add_argument("--power-period", type=float, default=120,
                   help="seconds for one power failure and return")
    p.add_argument("--agentx", action="store_true", help="the daemon as an AgentX subagent")
    p.add_argument("--every-feature", action="store_true",
                   help="event command, debug log, status file, standard UPS-MIB, zelstatus")
    a = p.parse_args()
    os.environ.update({
        "ZEL_SOAK_MINUTES": str(a.minutes),
        "ZEL_SOAK_VALGRIND": "1" if a.valgrind else "0",
        "ZEL_SOAK_RSS_KB": str(a.rss_tolerance_kb),
        "ZEL_SOAK_RSS_PERCENT": str(a.rss_tolerance_percent),
        "ZEL_SOAK_FDS": str(a.fd_tolerance),
        "ZEL_SOAK_POWER_PERIOD": str(a.power_period),
        "ZEL_SOAK_AGENTX": "1" if a.agentx else "0",
        "ZEL_SOAK_EVERY": "1" if a.every_feature else "0",
    })
    sys.argv = sys.argv[:1]
    harness.sandbox(soak, timeout=a.minutes * 60 + (900 if a.valgrind else 300))


if __name__ == "__main__":
    main()
