"""A guided run of the whole job in a sandbox: snmpd with the SMUX peer
configured, snmptrapd, the UPS simulator with a small group, the daemon; a
walk of the vxlUps subtree, the shared status, a power failure with its traps,
the return of the power, a SET and a clean hang-up.

Run by scripts/demo.sh (ZEL_E2E_PREFIX = an install prefix). Every step that
cannot be shown says why and the demonstration goes on."""

import time

import harness
from harness import HOST_ADDRESS, VXLUPS

NAMES = {
    VXLUPS + ".1.1.0": "vxlUpsMibRevMajor", VXLUPS + ".1.2.0": "vxlUpsMibRevMinor",
    VXLUPS + ".1.3.0": "vxlUpsMibCondition", VXLUPS + ".2.1.0": "vxlUpsLineStatus",
    VXLUPS + ".2.2.0": "vxlUpsName", VXLUPS + ".2.3.0": "vxlUpsEstimatedBatteryLife",
    VXLUPS + ".2.4.0": "vxlUpsAutoShutdownDelay", VXLUPS + ".2.5.0": "vxlUpsLaunchCommand",
    VXLUPS + ".2.6.0": "vxlUpsAlarm", VXLUPS + ".4.1.0": "vxlUpsOsCommonPollFreq",
    harness.SYS_NAME: "sysName.0", harness.HOST_CONDITION_OID: "hostCondition",
    harness.SYS_UPTIME: "sysUpTime.0", harness.SNMP_TRAP_OID: "snmpTrapOID.0",
}
COLUMNS = {VXLUPS + ".3.1.": ("vxlUpsMember", ["Index", "Name", "CommunityStr"]),
           VXLUPS + ".4.2.1.": ("vxlUpsOsCommonModule", ["Index", "Name", "Version", "Date",
                                                         "Purpose"])}
STANDARD_TRAPS = {"1.3.6.1.6.3.1.1.5.1": "coldStart", "1.3.6.1.4.1.8072.4.0.2": "agent shutdown"}
TRAPS = {6: "power failure", 7: "power returned", 8: "shutdown imminent", 10: "shutdown alarm",
         11: "battery alarm", 12: "UPS alarm", 13: "last minute", 14: "countdown / alarm"}

STEP = [0]


def step(title):
    STEP[0] += 1
    print(f"\n=== {STEP[0]}. {title}", flush=True)


def say(text=""):
    print("    " + str(text).replace("\n", "\n    "), flush=True)


def name_of(oid):
    if oid in NAMES:
        return NAMES[oid]
    for prefix, (base, cols) in COLUMNS.items():
        if oid.startswith(prefix):
            col, _, row = oid[len(prefix):].partition(".")
            if col.isdigit() and 1 <= int(col) <= len(cols):
                return f"{base}{cols[int(col) - 1]}.{row}"
    return oid


def show_binding(b):
    value = b.value if b.type != "STRING" else f'"{b.value}"'
    if b.type == "Hex-STRING" and len(b.value) in (8, 11):  # DateAndTime
        v = b.value
        value = (f"{int.from_bytes(v[0:2], 'big')}-{v[2]:02}-{v[3]:02} "
                 f"{v[4]:02}:{v[5]:02}:{v[6]:02}")
    say(f"{name_of(b.oid):34} {b.type}: {value}")


def show_trap(t):
    if t.trap_oid in STANDARD_TRAPS:
        say(f"trap {t.trap_oid} ({STANDARD_TRAPS[t.trap_oid]})")
        return
    code = t.trap_oid.rsplit(".", 1)[-1] if t.trap_oid else "?"
    meaning = TRAPS.get(int(code), "") if code.isdigit() else ""
    say(f"trap {t.trap_oid} (specific {code}: {meaning})")
    for b in t.payload():
        say("  " + f"{name_of(b.oid):32} {b.type}: {b.value!r}")


def attempt(what, fn):
    """Runs one part of the demonstration; a failure is told, not fatal."""
    try:
        return fn()
    except harness.Skip as e:
        say(f"(not shown: {e})")
    except Exception as e:  # noqa: BLE001 - the demonstration goes on
        say(f"(not shown: {what}: {e})")
    return None


def zelstatus():
    cp = harness.run([harness.UPS_DIR + "/zelstatus"])
    say((cp.stdout + cp.stderr).strip())


def demo(sb):
    started = time.monotonic()
    step("Starting the services in a private sandbox (host name upshost, 127.0.0.2)")
    trapd = sb.start_snmptrapd()
    say("snmptrapd listens on 127.0.0.1:162 and prints every notification")
    snmpd = sb.start_snmpd()
    say("snmpd answers on UDP 161 (public / private) and takes SMUX peers on 127.0.0.1:199;")
    say(f"  smuxpeer .{harness.PEER_OID} <password> in its configuration, the same entry in "
        f"{harness.PEERS_PATH}")
    sim = attempt("the UPS simulator", lambda: sb.start_zelsim())
    if sim:
        say("zelsim serves a UPS group: server 127.0.0.2 (this host), members 127.0.0.3 and .4")
        say(sim.ctl("hosts").strip())

    step("Starting the daemon: /opt/ups/zelagent")
    d = attempt("the daemon", lambda: sb.start_daemon())
    if d is None:
        say("the daemon could not be started; nothing more to show")
        return
    say(f"detached as pid {d.pid}; /etc/zelagent.pid holds {harness.read_text(d.pid_file)!r}")
    attempt("the SMUX registration", lambda: (
        harness.wait_for(snmpd.peer_connected, 15, "the SMUX connection"),
        say("connected to snmpd as a SMUX peer, subtree vxlUps registered")))
    if sim:
        attempt("the start-up", lambda: (
            harness.wait_for(harness.status_words, 60, "the end of the start-up"),
            say("logged on to the UPS server, start-up data fetched, status segment attached")))

    step("A walk of the vxlUps subtree, named by the shipped MIB module")

    def walk():
        mibs = f"+{harness.UPS_DIR}:{harness.UPS_DIR}/mibs"
        named = harness.run(["snmpwalk", "-v2c", "-c", "public", "-M", mibs, "-m", "+VXL-UPS-MIB",
                             "127.0.0.1", "." + VXLUPS])
        say(f"snmpwalk -v2c -c public -M {mibs} -m +VXL-UPS-MIB 127.0.0.1 .{VXLUPS}")
        if named.returncode == 0 and "VXL-UPS-MIB::" in named.stdout:
            say(named.stdout.rstrip())
            return
        r = harness.snmpwalk(VXLUPS)
        if not r.bindings or r.bindings[0].type in ("noSuchObject", "endOfMibView"):
            raise RuntimeError("the subtree does not answer yet "
                               f"({r.out.strip() or r.err.strip()})")
        say("(the MIB module did not load; numeric walk)")
        for b in r.bindings:
            show_binding(b)

    attempt("the walk", walk)

    step("The shared status segment (zelstatus)")

    def published():
        harness.wait_for(lambda: harness.status_words() not in (None, (1, 0)), 20,
                         "the first publish")
        zelstatus()

    attempt("zelstatus", published)

    step("A SET: snmpset -v2c -c private 127.0.0.1 vxlUpsOsCommonPollFreq.0 i 5")
    say("(5 ticks of 0.2 s: a poll cycle every second instead of every 5 s)")

    def set_poll():
        r = harness.snmpset(VXLUPS + ".4.1.0", "i", 5)
        if not r.ok():
            raise RuntimeError(f"refused: {r.error or r.err.strip()}")
        show_binding(r.bindings[0])
        say(f"zelagent.cfg now holds {harness.read_bytes(sb.ups_path('zelagent.cfg'))!r}")

    attempt("the SET", set_poll)

    step("A power failure: zelsimctl set-byte 127.0.0.2 2 1")

    def power_failure():
        if not sim:
            raise harness.Skip("the UPS simulator is not running")
        sim.ctl("set-byte", HOST_ADDRESS, "2", "1")
        t = trapd.wait_trap(VXLUPS + ".0.6", timeout=90)[-1]
        show_trap(t)
        r = harness.snmpget(VXLUPS + ".2.1.0", VXLUPS + ".1.3.0", VXLUPS + ".2.6.0")
        for b in r.bindings:
            show_binding(b)
        zelstatus()
        say("waiting for the first step of the shutdown countdown (once a minute)...")
        countdown = trapd.wait_trap(timeout=75, predicate=lambda x: x.trap_oid in (
            VXLUPS + ".0.14", VXLUPS + ".0.13"))[-1]
        show_trap(countdown)

    attempt("the power failure", power_failure)

    step("The power returns: zelsimctl set-byte 127.0.0.2 2 0")

    def power_return():
        if not sim:
            raise harness.Skip("the UPS simulator is not running")
        sim.ctl("set-byte", HOST_ADDRESS, "2", "0")
        show_trap(trapd.wait_trap(VXLUPS + ".0.7", timeout=90)[-1])
        harness.wait_for(lambda: harness.snmpget(VXLUPS + ".2.1.0").value(VXLUPS + ".2.1.0") == 2,
                         20, "line status normal")
        show_binding(harness.snmpget(VXLUPS + ".2.1.0").bindings[0])
        zelstatus()

    attempt("the return of the power", power_return)

    step("Hang-up: kill -HUP the daemon")

    def hangup():
        d.hangup()
        status = d.wait_exit(timeout=15)
        say(f"the daemon ended with status {status}")
        r = harness.snmpget(harness.SYS_NAME, VXLUPS + ".1.1.0")
        say("snmpd still answers:")
        for b in r.bindings:
            show_binding(b)

    attempt("the hang-up", hangup)

    step("All notifications snmptrapd received")
    for t in trapd.traps():
        show_trap(t)
    reports = sb.sanitizer_reports()
    if reports:
        say(f"sanitizer reports: {[p for p, _ in reports]}")
    print(f"\ndemonstration done in {time.monotonic() - started:.0f} s", flush=True)


if __name__ == "__main__":
    harness.sandbox(demo, timeout=420)
