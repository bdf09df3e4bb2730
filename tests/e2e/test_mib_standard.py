"""The standard UPS-MIB (RFC 1628) view through the real snmpd: a clean walk
of upsMIB, each object's value on line, during a power failure, in the
countdown's last minute, after the power returns, with the UPS service silent
and answering again; the alarm rows with their standard traps at snmptrapd;
the view switched off; a generic RFC 1628 poller (NUT's snmp-ups driver)."""

import os
import re
import socket
import time

import fakemaster as fm
import harness
from harness import HOST_ADDRESS, SNMP_TRAP_OID, VXLUPS, Fail, wait_for
from test_monitor_power import start_monitored, status_polls

UPS_MIB = "1.3.6.1.2.1.33"
OBJ = UPS_MIB + ".1."
MANUFACTURER, MODEL = OBJ + "1.1.0", OBJ + "1.2.0"
BATTERY_STATUS, SECONDS_ON_BATTERY, MINUTES = OBJ + "2.1.0", OBJ + "2.2.0", OBJ + "2.3.0"
LINE_BADS, NUM_LINES, SOURCE = OBJ + "3.1.0", OBJ + "3.2.0", OBJ + "4.1.0"
ALARMS_PRESENT, LOW_BATT_TIME = OBJ + "6.1.0", OBJ + "9.7.0"
ALARM_ID, ALARM_DESCR, ALARM_TIME = OBJ + "6.2.1.1.", OBJ + "6.2.1.2.", OBJ + "6.2.1.3."
WELL_KNOWN = OBJ + "6.3."
ON_BATTERY, LOW_BATTERY, COMMS_LOST, PENDING, IMMINENT = 2, 3, 20, 22, 23
UPS_TRAPS = UPS_MIB + ".2."


def traps_prefix(mode):
    """What a v2c receiver sees: upsTraps.0.N through SMUX (snmpd's v1 to
    v2 rule), the notification's own upsTraps.N through AgentX."""
    return UPS_TRAPS + "0." if mode == "smux" else UPS_TRAPS


TRAP_ON_BATTERY, TRAP_ADDED, TRAP_REMOVED = 1, 3, 4


def walk() -> dict:
    """A walk of upsMIB, checked clean: in strictly increasing order, every
    name inside the subtree, ended without an error."""
    r = harness.snmpwalk(UPS_MIB, extra=("-Cc",))
    assert r.ok(), r
    names = [tuple(int(a) for a in b.oid.split(".")) for b in r.bindings]
    assert names == sorted(set(names)), names
    assert all(b.oid.startswith(UPS_MIB + ".") for b in r.bindings), r
    assert "No Such" not in r.out and "End of MIB" not in r.out, r
    return r.values()


def alarms(values: dict) -> dict:
    """The alarm rows of a walk: id -> well-known alarm number."""
    rows = {}
    for oid, value in values.items():
        if oid.startswith(ALARM_DESCR):
            assert value.startswith(WELL_KNOWN), value
            rows[int(oid[len(ALARM_DESCR):])] = int(value[len(WELL_KNOWN):])
    return rows


def standard_traps(sb) -> list:
    prefix = traps_prefix(sb.mode)
    return [t for t in sb.snmptrapd.traps() if t.trap_oid and t.trap_oid.startswith(prefix)
            and "." not in t.trap_oid[len(prefix):]]


def wait_standard_traps(sb, count: int, timeout: float) -> list:
    return wait_for(lambda: (lambda t: t if len(t) >= count else None)(standard_traps(sb)),
                    timeout, f"{count} standard traps", interval=0.2)


def alarm_trap(trap, mode="smux") -> tuple:
    """(added / removed, row id, well-known alarm) of an alarm-entry trap."""
    kind = int(trap.trap_oid[len(traps_prefix(mode)):])
    got = {b.oid: b.value for b in trap.payload()}
    (id_oid, row), = [(o, v) for o, v in got.items() if o.startswith(ALARM_ID)]
    descr = got[ALARM_DESCR + id_oid[len(ALARM_ID):]]
    return kind, row, int(descr[len(WELL_KNOWN):])


@harness.timeout(240)
def test_values_and_alarms_through_a_power_failure(sb):
    # 3 battery minutes less a delay of 1: a countdown of 2 minutes.
    start_monitored(sb, battery=300, delay=1)
    v = walk()
    assert {k: v[k] for k in (MANUFACTURER, MODEL, BATTERY_STATUS, SECONDS_ON_BATTERY, MINUTES,
                              LINE_BADS, NUM_LINES, SOURCE, ALARMS_PRESENT, LOW_BATT_TIME)} == {
        MANUFACTURER: "Vexlor", MODEL: "Test UPS", BATTERY_STATUS: 2, SECONDS_ON_BATTERY: 0,
        MINUTES: 3, LINE_BADS: 0, NUM_LINES: 1, SOURCE: 3, ALARMS_PRESENT: 0, LOW_BATT_TIME: 2}
    assert v[OBJ + "1.4.0"].startswith("zelagent "), v
    assert not any(k.startswith(OBJ + "8.") for k in v), "upsControl must be absent"

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    on_battery, *added = wait_standard_traps(sb, 3, 30)
    assert on_battery.trap_oid == traps_prefix(sb.mode) + str(TRAP_ON_BATTERY), on_battery
    assert [(b.oid, b.value) for b in on_battery.payload()] == [
        (MINUTES, 3), (SECONDS_ON_BATTERY, 0), (LOW_BATT_TIME, 2)], on_battery
    assert [alarm_trap(t, sb.mode) for t in added] == [(TRAP_ADDED, 1, ON_BATTERY),
                                               (TRAP_ADDED, 2, PENDING)], added
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS], v[LINE_BADS], v[ALARMS_PRESENT]) == (5, 2, 1, 2), v
    assert alarms(v) == {1: ON_BATTERY, 2: PENDING}
    wait_for(lambda: harness.snmpget(SECONDS_ON_BATTERY).value(SECONDS_ON_BATTERY) >= 2, 10,
             "seconds on battery counting")

    # The countdown's last minute: low battery and shutdown imminent.
    traps = wait_standard_traps(sb, 5, 100)
    assert [alarm_trap(t, sb.mode) for t in traps[3:]] == [(TRAP_ADDED, 3, LOW_BATTERY),
                                                  (TRAP_ADDED, 4, IMMINENT)], traps
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS], v[ALARMS_PRESENT]) == (5, 3, 4), v

    # The power returns: every row leaves with its trap.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    traps = wait_standard_traps(sb, 9, 30)
    assert sorted(alarm_trap(t, sb.mode) for t in traps[5:]) == [
        (TRAP_REMOVED, 1, ON_BATTERY), (TRAP_REMOVED, 2, PENDING), (TRAP_REMOVED, 3, LOW_BATTERY),
        (TRAP_REMOVED, 4, IMMINENT)], traps
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS], v[SECONDS_ON_BATTERY], v[ALARMS_PRESENT],
            v[LINE_BADS]) == (3, 2, 0, 0, 1), v
    assert alarms(v) == {}
    # The shipped module names every trap and binding that came.
    names = {t.trap_oid for t in traps} | {b.oid for t in traps for b in t.payload()}
    cp = harness.run(["snmptranslate", "-M", os.path.join(harness.UPS_DIR, "mibs"), "-m", "UPS-MIB",
                      *sorted("." + n for n in names)])
    assert cp.returncode == 0 and not cp.stderr.strip(), cp
    assert all(line.startswith("UPS-MIB::") for line in cp.stdout.split()), cp.stdout
    # The seed's own traps are still there, under vxlUps.
    assert sb.snmptrapd.enterprise_traps(VXLUPS), sb.snmptrapd.traps()


@harness.timeout(240)
def test_lost_contact_is_an_alarm_until_the_first_answer(sb):
    start_monitored(sb)
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    (trap,) = wait_standard_traps(sb, 1, 90)
    assert alarm_trap(trap, sb.mode) == (TRAP_ADDED, 1, COMMS_LOST), trap
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS], v[ALARMS_PRESENT]) == (1, 1, 1), v
    assert alarms(v) == {1: COMMS_LOST}

    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    trap = wait_standard_traps(sb, 2, 60)[1]
    assert alarm_trap(trap, sb.mode) == (TRAP_REMOVED, 1, COMMS_LOST), trap
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS], v[ALARMS_PRESENT]) == (3, 2, 0), v


def test_standard_view_switched_off(sb):
    conf = sb.ups_path("zelagent.conf")
    harness.write_text(conf, harness.read_text(conf) + "\nstandard_ups_mib = no\n", 0o600)
    start_monitored(sb)
    r = harness.snmpget(SOURCE)
    assert r.ok() and "No Such Object" in r.out, r
    assert harness.snmpget(VXLUPS + ".1.1.0").value(VXLUPS + ".1.1.0") == 1


@harness.timeout(180)
def test_bad_requests_get_exact_errors_and_keep_the_session(sb):
    start_monitored(sb)
    cases = [OBJ + "1.3.0", OBJ + "1.1", OBJ + "1.1.0.0", OBJ + "5.1.0", OBJ + "8.2.0",
             OBJ + "6.2.1.1.99", OBJ + "9.1.0", UPS_MIB + ".4.0"]
    for oid in cases:
        r = harness.snmpget(oid)
        assert r.ok() and re.search(r"No Such (Object|Instance)", r.out), (oid, r)
        r1 = harness.snmpget(oid, version="1")
        assert r1.error == "noSuchName", (oid, r1)
    # Every object, and the control group, refuse a SET of any type: over
    # SMUX the master passes the peer's SNMPv1 noSuchName on, as for vxlUps;
    # over AgentX the view answers notWritable itself.
    refused = "notWritable" if sb.mode == "agentx" else "noSuchName"
    for oid, kind, value in [(SOURCE, "i", "1"), (MODEL, "s", "x"), (OBJ + "1.5.0", "s", "x"),
                             (OBJ + "8.2.0", "i", "0"), (OBJ + "8.1.0", "i", "2"),
                             (LOW_BATT_TIME, "s", "long"), (ALARM_ID + "1", "i", "1")]:
        r = harness.snmpset(oid, kind, value)
        assert (r.error, r.error_oid) == (refused, oid), (oid, r)
    # GET-NEXT between and past the objects.
    for oid, expected in [(OBJ + "1.3", OBJ + "1.4.0"), (OBJ + "5", OBJ + "6.1.0"),
                          (OBJ + "6.2", OBJ + "9.7.0")]:
        r = harness.snmpgetnext(oid)
        assert r.ok() and r.bindings[0].oid == expected, (oid, r)
    r = harness.snmpgetnext(OBJ + "9.7.0")
    assert r.ok() and not r.bindings[0].oid.startswith(UPS_MIB + "."), r
    # The session is the one it was: vxlUps and the walk still answer.
    walk()
    assert harness.snmpget(VXLUPS + ".1.1.0").value(VXLUPS + ".1.1.0") == 1
    assert sb.snmpd.peer_connected()


OTHER_PEER, OTHER_PASSWORD = "1.3.6.1.4.1.99999.1", "other-secret"


def other_agent_holding_upsmib():
    """A second SMUX peer of snmpd that registers upsMIB at priority 0 and
    answers nothing; returns its socket and the register response value."""
    sock = socket.create_connection(("127.0.0.1", 199), timeout=10)
    sock.sendall(fm.open_pdu(OTHER_PEER, "another UPS agent", OTHER_PASSWORD))
    sock.sendall(fm.ber_seq(fm.ber_oid(UPS_MIB), fm.ber_int(0), fm.ber_int(2), tag=fm.TAG_RREQ))
    data = b""
    while len(data) < 2 or len(data) < 2 + data[1]:
        chunk = sock.recv(100)
        assert chunk, "snmpd closed the other agent's session"
        data += chunk
    assert data[0] == fm.TAG_RRSP, data
    return sock, fm.decode_int(data[2:2 + data[1]])


@harness.timeout(180)
@harness.smux_only("the other agent is a SMUX peer")
def test_second_agent_already_holding_upsmib(sb):
    sb.start_snmptrapd()
    sb.start_snmpd(extra=f"smuxpeer .{OTHER_PEER} {OTHER_PASSWORD}")
    sock, granted = other_agent_holding_upsmib()
    assert granted == 0, granted
    start_monitored(sb)
    # vxlUps is served as ever, the daemon runs on, and its session holds.
    assert harness.snmpget(VXLUPS + ".1.1.0").value(VXLUPS + ".1.1.0") == 1
    status_polls(sb)
    assert sb.snmpd.peer_connected() and harness.snmpget(VXLUPS + ".2.1.0").ok()
    # snmpd granted the daemon's priority -1 registration below the other
    # agent's: once that agent leaves, the daemon answers upsMIB.
    sock.close()
    wait_for(lambda: harness.snmpget(SOURCE).values().get(SOURCE) == 3, 30,
             "upsMIB answered by the daemon")
    walk()


SNMP_UPS = "/lib/nut/snmp-ups"


def nut_read(sb) -> dict:
    """One round of NUT's generic RFC 1628 driver against snmpd: its variables."""
    env = sb.env()
    env["NUT_STATEPATH"] = harness.SCRATCH
    cp = harness.run([SNMP_UPS, "-s", "ups", "-x", "port=127.0.0.1", "-x", "mibs=ietf",
                      "-x", "snmp_version=v2c", "-x", "pollfreq=1", "-d", "1"], timeout=60, env=env)
    found = dict(re.findall(r"^([a-z][\w.]+): (.*)$", cp.stdout, re.M))
    assert "ups.status" in found, (cp.returncode, cp.stdout[-3000:], cp.stderr[-3000:])
    return found


@harness.timeout(200)
def test_generic_rfc1628_poller_sees_the_power_fail_and_return(sb):
    if not os.access(SNMP_UPS, os.X_OK):
        harness.skip("NUT's snmp-ups driver (package nut-snmp) is not installed")
    start_monitored(sb)
    got = nut_read(sb)
    assert got["ups.status"].split()[0] == "OL", got
    assert got.get("ups.mfr") == "Vexlor", got
    assert int(float(got["battery.runtime"])) == 36 * 60, got
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_for(lambda: harness.snmpget(SOURCE).value(SOURCE) == 5, 30, "on battery")
    got = nut_read(sb)
    assert "OB" in got["ups.status"].split(), got
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_for(lambda: harness.snmpget(SOURCE).value(SOURCE) == 3, 30, "on line")
    assert "OL" in nut_read(sb)["ups.status"].split()


@harness.timeout(240)
def test_low_battery_holds_after_the_countdown_ends(sb):
    if not os.access(SNMP_UPS, os.X_OK):
        harness.skip("NUT's snmp-ups driver (package nut-snmp) is not installed")
    # 2 battery minutes less a delay of 1: the first countdown step is the last minute.
    start_monitored(sb, battery=200, delay=1)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    traps = wait_standard_traps(sb, 5, 30)
    began = time.monotonic()
    assert [alarm_trap(t, sb.mode) for t in traps[1:]] == [
        (TRAP_ADDED, 1, ON_BATTERY), (TRAP_ADDED, 2, LOW_BATTERY), (TRAP_ADDED, 3, PENDING),
        (TRAP_ADDED, 4, IMMINENT)], traps
    # The countdown's end comes a minute later; the host is still on battery.
    while time.monotonic() - began < 62:
        time.sleep(0.5)
    status_polls(sb)
    v = walk()
    assert (v[SOURCE], v[BATTERY_STATUS]) == (5, 3), v
    assert alarms(v) == {1: ON_BATTERY, 2: LOW_BATTERY, 3: PENDING, 4: IMMINENT}
    assert len(standard_traps(sb)) == 5, "a row left while still on battery"
    assert {"OB", "LB"} <= set(nut_read(sb)["ups.status"].split())

    # The power returns: every row leaves with its trap, and NUT sees the line.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    traps = wait_standard_traps(sb, 9, 30)
    assert sorted(alarm_trap(t, sb.mode) for t in traps[5:]) == [
        (TRAP_REMOVED, 1, ON_BATTERY), (TRAP_REMOVED, 2, LOW_BATTERY), (TRAP_REMOVED, 3, PENDING),
        (TRAP_REMOVED, 4, IMMINENT)], traps
    assert walk()[BATTERY_STATUS] == 2
    status = nut_read(sb)["ups.status"].split()
    assert "OL" in status and "LB" not in status, status


def project_version() -> str:
    """The version CMakeLists.txt sets, the one the daemon must tell."""
    text = harness.read_text(os.path.join(harness._source_dir(), "CMakeLists.txt"))
    return re.search(r"^project\(zelagent VERSION ([0-9.]+)", text, re.M).group(1)


@harness.timeout(180)
def test_alarm_table_times_from_the_start_without_the_index_column(sb):
    launched = time.monotonic()
    start_monitored(sb)
    assert harness.snmpget(OBJ + "1.4.0").value(OBJ + "1.4.0") == "zelagent " + project_version()
    while time.monotonic() - launched < 8:  # the first alarm well after the start
        time.sleep(0.2)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    failed = time.monotonic() - launched
    wait_standard_traps(sb, 3, 30)
    seen = time.monotonic() - launched
    # upsAlarmTime: the daemon's uptime when the row came, counted from its start.
    times = {oid: value for oid, value in walk().items() if oid.startswith(ALARM_TIME)}
    assert set(times) == {ALARM_TIME + "1", ALARM_TIME + "2"}, times
    assert all((failed - 1) * 100 <= t <= (seen + 1) * 100 for t in times.values()), \
        (failed, seen, times)
    # upsAlarmId is the table's index, not-accessible: not served, skipped by walks.
    assert not any(oid.startswith(ALARM_ID) for oid in walk()), "upsAlarmId walked"
    r = harness.snmpget(ALARM_ID + "1")
    assert r.ok() and re.search(r"No Such (Object|Instance)", r.out), r
    cp = harness.run(["snmptable", "-v2c", "-c", "public", "-M", os.path.join(harness.UPS_DIR, "mibs"),
                      "-m", "UPS-MIB", "-Cf", "|", "127.0.0.1", "UPS-MIB::upsAlarmTable"])
    assert cp.returncode == 0 and not cp.stderr.strip(), cp
    assert "upsAlarmDescr|upsAlarmTime" in cp.stdout and "upsAlarmOnBattery" in cp.stdout, cp


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
