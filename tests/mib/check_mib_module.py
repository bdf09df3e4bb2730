"""The MIB module for managers: smilint accepts it, Net-SNMP loads it, and
every object and trap it names sits where the daemon answers it (the
definitions file the daemon loads, and the trap numbers it sends).

Run by CTest: python3 check_mib_module.py SOURCE_DIR"""

import os
import re
import subprocess
import sys

SRC = sys.argv[1]
DIST = os.path.join(SRC, "dist")
BASE = os.path.join(DIST, "mibs")
MODULE = os.path.join(DIST, "VXL-UPS-MIB.txt")
ROOTS = {"enterprises": "1.3.6.1.4.1"}
TRAPS = [6, 7, 8, 10, 11, 12, 13, 14]
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


lint = subprocess.run(["smilint", "-l", "3", MODULE], env={**os.environ, "SMIPATH": BASE},
                      capture_output=True, text=True)
check(lint.returncode == 0 and lint.stdout.strip() == "" and lint.stderr.strip() == "",
      f"smilint -l 3 reports nothing: {lint.stdout}{lint.stderr}".strip())
# At the strictest level only the two readable index columns are named, as
# the operations guide explains them; without that check it is clean.
strict = subprocess.run(["smilint", "-l", "6", "-m", MODULE], env={**os.environ, "SMIPATH": BASE},
                        capture_output=True, text=True)
named = sorted(re.findall(r"\{([\w-]+)\} warning: index element `(\w+)'",
                          strict.stdout + strict.stderr))
check(named == [("index-element-accessible", "vxlUpsMemberIndex"),
                ("index-element-accessible", "vxlUpsOsCommonModuleIndex")]
      and len((strict.stdout + strict.stderr).strip().splitlines()) == 2,
      f"smilint -l 6 names only the readable index columns: {strict.stdout}{strict.stderr}")
plain = subprocess.run(["smilint", "-l", "6", MODULE], env={**os.environ, "SMIPATH": BASE},
                       capture_output=True, text=True)
guide = open(os.path.join(SRC, "docs", "OPERATIONS.md")).read()
shown = [ln.split("VXL-UPS-MIB.txt:", 1)[1] for ln in guide.splitlines()
         if "should be not-accessible" in ln]
said = [ln.split("VXL-UPS-MIB.txt:", 1)[1] for ln in (plain.stdout + plain.stderr).splitlines()]
check(shown == said, f"the guide shows smilint -l 6 as it reports: {shown} / {said}")
quiet = subprocess.run(["smilint", "-l", "6", "-i", "index-element-accessible", MODULE],
                       env={**os.environ, "SMIPATH": BASE}, capture_output=True, text=True)
check(quiet.returncode == 0 and (quiet.stdout + quiet.stderr).strip() == "",
      f"smilint -l 6 -i index-element-accessible reports nothing: {quiet.stdout}{quiet.stderr}")


def translate(*names):
    cp = subprocess.run(["snmptranslate", "-M", f"{BASE}:{DIST}", "-m", "VXL-UPS-MIB:SNMPv2-MIB",
                         "-On", *names], capture_output=True, text=True)
    return cp.returncode, cp.stdout.split(), cp.stderr


# Every object of the daemon's definitions file, at the same identifier.
defs = {}
for line in open(os.path.join(DIST, "vxlups.defs")):
    line = line.split("--", 1)[0].split()
    if len(line) < 2:
        continue
    name, (parent, _, arc) = line[0], line[1].partition(".")
    defs[name] = (defs[parent] if parent in defs else ROOTS[parent]) + "." + arc
names = sorted(defs)
rc, oids, err = translate(*[f"VXL-UPS-MIB::{n}" for n in names])
check(rc == 0 and len(oids) == len(names), f"snmptranslate loads every object ({err.strip()})")
for n, oid in zip(names, oids):
    check(oid == "." + defs[n], f"{n} is {defs[n]} in both (module: {oid})")

# The traps: one notification per specific number, under vxlUps.0.
for n in TRAPS:
    cp = subprocess.run(["snmptranslate", "-M", f"{BASE}:{DIST}", "-m", "VXL-UPS-MIB",
                         f".1.3.6.1.4.1.646.12.2.0.{n}"], capture_output=True, text=True)
    check(cp.returncode == 0 and cp.stdout.startswith("VXL-UPS-MIB::"),
          f"trap {n} is a notification of the module ({cp.stdout.strip()}{cp.stderr.strip()})")

# UPS-MIB (RFC 1628), the standard view: smilint names only the RFC's own
# known flaws, and every object and notification the daemon answers or sends
# is named at the identifier the daemon uses.
UPS_MIB = os.path.join(BASE, "UPS-MIB.txt")
lint = subprocess.run(["smilint", "-l", "3", UPS_MIB], env={**os.environ, "SMIPATH": BASE},
                      capture_output=True, text=True)
known = ["revision for last update is missing", "range limit exceeds underlying basetype",
         "range limit exceeds underlying basetype",
         "object `upsAlarmId' of notification `upsTrapAlarmEntryAdded' must not be `not-accessible'",
         "object `upsAlarmId' of notification `upsTrapAlarmEntryRemoved' must not be `not-accessible'"]
said = [ln.split(": ", 1)[1] for ln in (lint.stdout + lint.stderr).splitlines() if ": " in ln]
check(said == known, f"smilint -l 3 on UPS-MIB names the RFC's known flaws only: {said}")
STANDARD = {
    "upsIdentManufacturer": "1.1.1", "upsIdentModel": "1.1.2",
    "upsIdentAgentSoftwareVersion": "1.1.4", "upsIdentName": "1.1.5",
    "upsIdentAttachedDevices": "1.1.6", "upsBatteryStatus": "1.2.1",
    "upsSecondsOnBattery": "1.2.2", "upsEstimatedMinutesRemaining": "1.2.3",
    "upsInputLineBads": "1.3.1", "upsInputNumLines": "1.3.2", "upsOutputSource": "1.4.1",
    "upsAlarmsPresent": "1.6.1", "upsAlarmId": "1.6.2.1.1", "upsAlarmDescr": "1.6.2.1.2",
    "upsAlarmTime": "1.6.2.1.3", "upsConfigLowBattTime": "1.9.7",
    "upsAlarmOnBattery": "1.6.3.2", "upsAlarmLowBattery": "1.6.3.3",
    "upsAlarmGeneralFault": "1.6.3.18", "upsAlarmCommunicationsLost": "1.6.3.20",
    "upsAlarmShutdownPending": "1.6.3.22", "upsAlarmShutdownImminent": "1.6.3.23",
    "upsTrapOnBattery": "2.1", "upsTrapAlarmEntryAdded": "2.3", "upsTrapAlarmEntryRemoved": "2.4",
}
cp = subprocess.run(["snmptranslate", "-M", BASE, "-m", "UPS-MIB", "-On",
                     *[f"UPS-MIB::{n}" for n in STANDARD]], capture_output=True, text=True)
got = cp.stdout.split()
check(cp.returncode == 0 and not cp.stderr.strip() and len(got) == len(STANDARD),
      f"Net-SNMP loads UPS-MIB and names the standard objects ({cp.stderr.strip()})")
for (n, arcs), oid in zip(STANDARD.items(), got):
    check(oid == ".1.3.6.1.2.1.33." + arcs, f"{n} is upsMIB.{arcs} (module: {oid})")
# What an SNMPv2c receiver gets from snmpd for the v1-shaped traps.
for n in (1, 3, 4):
    cp = subprocess.run(["snmptranslate", "-M", BASE, "-m", "UPS-MIB", f".1.3.6.1.2.1.33.2.0.{n}"],
                        capture_output=True, text=True)
    check(cp.stdout.strip() == f"UPS-MIB::upsTraps.0.{n}", f"upsTraps.0.{n} is named ({cp.stdout.strip()})")

print(f"{len(TRAPS) + len(names) + 5 + 5 + len(STANDARD) - len(failures)} passed, "
      f"{len(failures)} failed")
sys.exit(1 if failures else 0)
