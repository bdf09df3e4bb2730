"""A NUT upsd as the UPS source: NUT's own upsd and dummy-ups driver in the
test's namespace, the UPS's state changed through the driver's .dev file or
upsrw, seen through snmpd over SMUX and AgentX: on line, on battery, low
battery, replace battery, overload, forced shutdown, the driver stopped,
upsd stopped and back; a fake upsd for the faults the real one never makes."""

import os
import re

import harness
import nut
from harness import SYS_NAME, VXLUPS, Fail, le32, wait_for

CONDITION = VXLUPS + ".1.3.0"
LINE = VXLUPS + ".2.1.0"
NAME = VXLUPS + ".2.2.0"
BATTERY = VXLUPS + ".2.3.0"
DELAY = VXLUPS + ".2.4.0"
ALARM = VXLUPS + ".2.6.0"
POLL_FREQ = VXLUPS + ".4.1.0"
UPS_MIB = "1.3.6.1.2.1.33"
OBJ = UPS_MIB + ".1."
SOURCE = OBJ + "4.1.0"
BATTERY_STATUS = OBJ + "2.1.0"
CHARGE = OBJ + "2.4.0"
ALARM_DESCR = OBJ + "6.2.1.2."
WELL_KNOWN = OBJ + "6.3."
POLL_RATE = "-pA"
POLL_COUNT = 2


def start_nut(sb, values=None, address=None, extra="", fake=None) -> tuple:
    """snmptrapd, snmpd, upsd with dummy-ups (unless a fake upsd is given)
    and the daemon reading it; returns (daemon, upsd) once the daemon has
    read the helper scripts' values and published its first status."""
    ups = fake if fake is not None else nut.Upsd(sb, values).start()
    nut.use_nut(sb, address or ups.address, extra=extra)
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(POLL_COUNT))
    sb.start_snmptrapd()
    sb.start_snmpd()
    d = sb.start_daemon(POLL_RATE)
    for answer in ("zelgetsy.ans", "zelgetfl.ans"):
        wait_for(lambda: "Value: " in harness.read_text(sb.ups_path(answer)), 30,
                 f"the value in {answer}")
    return d, ups


def mib(*oids: str) -> dict:
    r = harness.snmpget(*oids)
    assert r.ok(), r
    return r.values()


def value(oid: str):
    return harness.snmpget(oid).values().get(oid)


def wait_value(oid: str, expected, timeout: float = 30):
    wait_for(lambda: value(oid) == expected, timeout, f"{oid} = {expected!r}")


def codes(sb) -> list:
    prefix = VXLUPS + ".0."
    return [int(t.trap_oid[len(prefix):]) for t in sb.snmptrapd.traps()
            if t.trap_oid and t.trap_oid.startswith(prefix)]


def wait_codes(sb, expected: list, timeout: float = 30) -> None:
    def got():
        seen = codes(sb)
        if seen != expected[:len(seen)]:
            raise Fail(f"traps {seen}, expected {expected}")
        return len(seen) == len(expected)

    wait_for(got, timeout, f"traps {expected}", interval=0.1)


def alarms() -> list:
    r = harness.snmpwalk(OBJ + "6.2.1.2")
    return sorted(int(str(v)[len(WELL_KNOWN):]) for o, v in r.values().items()
                  if o.startswith(ALARM_DESCR))


@harness.timeout(240)
def test_power_failure_low_battery_and_return(sb):
    syslog = sb.listen_syslog()
    _, ups = start_nut(sb)
    expected = {CONDITION: 2, LINE: 2, NAME: "ups1", BATTERY: 40, DELAY: 1}
    wait_for(lambda: mib(*expected) == expected, 30, f"{expected}")
    assert mib(POLL_FREQ)[POLL_FREQ] == POLL_COUNT
    syslog.wait(r'UPS source NUT upsd 127\.0\.0\.1:3493, UPS "ups1"')
    harness.still_true(lambda: codes(sb) == [], 1.0, "no trap on line")

    # 10 battery minutes less the UPS's 1 minute of delay: the countdown.
    ups.set(ups_status="OB DISCHRG", battery_runtime=600)
    wait_codes(sb, [6, 14])
    assert mib(LINE, CONDITION, BATTERY) == {LINE: 4, CONDITION: 3, BATTERY: 10}
    assert "9 minutes" in str(value(ALARM)), value(ALARM)
    assert value(SOURCE) == 5
    syslog.wait("power fail", timeout=10)

    # The UPS's own low battery: its last minute.
    ups.set(ups_status="OB DISCHRG LB", battery_runtime=90)
    wait_for(lambda: 8 in codes(sb), 30, "the last-minute trap")
    assert value(BATTERY_STATUS) == 3
    assert 3 in alarms()  # upsAlarmLowBattery

    ups.set(ups_status="OL CHRG", battery_runtime=100)
    wait_for(lambda: 7 in codes(sb), 30, "the power-back trap")
    wait_value(LINE, 2)
    wait_value(CONDITION, 2)
    assert value(SOURCE) == 3


@harness.timeout(120)
def test_on_battery_at_start_is_a_power_failure(sb):
    # The first reading is compared with "on line": the countdown starts.
    start_nut(sb, dict(nut.ON_LINE, **{"ups.status": "OB DISCHRG", "battery.runtime": "900"}))
    wait_codes(sb, [6, 14])
    assert mib(LINE, CONDITION) == {LINE: 4, CONDITION: 3}


@harness.timeout(240)
def test_alarm_tokens_and_forced_shutdown(sb):
    _, ups = start_nut(sb)
    wait_value(CONDITION, 2)
    ups.set(ups_status="OL RB")
    wait_value(CONDITION, 3)
    assert value(ALARM) == "upshost: UPS ups1: the battery needs replacing (RB)", value(ALARM)
    wait_for(lambda: alarms() == [1], 20, "upsAlarmBatteryBad alone")
    # upsrw reaches the driver through upsd as well.
    ups.upsrw("ups.status", "OL OVER")
    wait_value(CONDITION, 4)
    wait_for(lambda: alarms() == [8], 20, "upsAlarmOutputOverload alone")
    ups.set(ups_status="OL")
    wait_value(CONDITION, 2)
    wait_for(lambda: alarms() == [], 20, "no alarm rows")

    # A forced shutdown: the shutdown trap, and the last minute at once.
    ups.set(ups_status="OB FSD", battery_runtime=3000)
    wait_for(lambda: {6, 10, 8} <= set(codes(sb)), 30, "power fail, shutdown, last minute")
    assert value(CONDITION) == 4
    assert 23 in alarms()  # upsAlarmShutdownImminent


@harness.timeout(300)
def test_driver_stopped_and_upsd_stopped(sb):
    syslog = sb.listen_syslog()
    events = os.path.join(harness.SCRATCH, "events")
    script = os.path.join(harness.SCRATCH, "event.sh")
    harness.write_text(script, f"#!/bin/sh\necho \"$1\" >> {events}\n", 0o755)
    _, ups = start_nut(sb, extra=f"event_command = {script}\n")
    wait_value(CONDITION, 2)

    # The driver stops answering: upsd calls its data stale.
    ups.freeze_driver()
    wait_value(CONDITION, 1, timeout=60)
    syslog.wait(r"NUT: no readings of ups1@127\.0\.0\.1:3493: upsd answers ERR "
                r"(DATA-STALE|DRIVER-NOT-CONNECTED)", timeout=10)
    wait_for(lambda: 20 in alarms(), 20, "upsAlarmCommunicationsLost")
    assert value(CHARGE) is None  # no value while there are no data
    wait_for(lambda: "contact-lost" in harness.read_text(events), 20, "the contact-lost event")
    ups.thaw_driver()
    wait_value(CONDITION, 2, timeout=60)
    wait_for(lambda: "contact-regained" in harness.read_text(events), 20, "contact regained")

    # upsd itself goes away, then comes back: the daemon reconnects.
    ups.stop_server()
    wait_value(CONDITION, 1, timeout=30)
    syslog.wait(r"NUT: no readings of ups1@127\.0\.0\.1:3493: (no connection|the connection was lost)",
                timeout=10)
    ups.start_server()
    wait_value(CONDITION, 2, timeout=60)
    wait_value(CHARGE, 100, timeout=10)


def _garbage(line):
    return b"hello, this is not NUT\n"


def _overlong(line):
    return b"BEGIN LIST UPS\nUPS ups1 \"" + b"x" * 5000 + b"\"\n"


def _cut(line):
    if line == "LIST UPS":
        return b'BEGIN LIST UPS\nUPS ups1 "fake"\nEND LIST UPS\n'
    return b'BEGIN LIST VAR ups1\nVAR ups1 ups.status "OL"\nCLOSE'


def _silent(line):
    if line == "LIST UPS":
        return b'BEGIN LIST UPS\nUPS ups1 "fake"\nEND LIST UPS\n'
    return None


@harness.timeout(300)
def test_fake_upsd_faults_are_survived(sb):
    fake = nut.FakeUpsd()
    fake.answer = nut.good_answer()
    d, _ = start_nut(sb, fake=fake)
    wait_value(CONDITION, 2)
    for name, answer in (("garbage", _garbage), ("over-long line", _overlong),
                         ("list cut in the middle", _cut), ("silent server", _silent)):
        harness.log(f"fault: {name}")
        before = fake.connections
        fake.answer = answer
        wait_value(CONDITION, 1, timeout=40)
        assert d.alive(), name
        if name != "silent server":
            wait_for(lambda: fake.connections >= before + 2, 40, f"reconnections after {name}")
        fake.answer = nut.good_answer()
        wait_value(CONDITION, 2, timeout=60)
    # Unknown UPS: upsd does not list it.
    fake.answer = lambda line: (b'BEGIN LIST UPS\nUPS other "x"\nEND LIST UPS\n'
                                if line == "LIST UPS" else b"ERR UNKNOWN-UPS\n")
    wait_value(CONDITION, 1, timeout=40)
    assert d.alive()
    assert all(r in ("LIST UPS", "LIST VAR ups1") for r in fake.requests), set(fake.requests)
    fake.close()


# ON_LINE's variables as the standard view gives them (units of RFC 1628).
STANDARD = {
    "1.1.0": "Acme Power", "1.2.0": "Model 1500", "1.3.0": "FW 2.1", "1.5.0": "ups1",
    "2.1.0": 2, "2.3.0": 40, "2.4.0": 100, "2.5.0": 273, "2.6.0": 15, "2.7.0": 32,
    "3.2.0": 1, "3.3.1.2.1": 500, "3.3.1.3.1": 230, "3.3.1.4.1": 21, "3.3.1.5.1": 310,
    "4.1.0": 3, "4.2.0": 500, "4.3.0": 1, "4.4.1.2.1": 230, "4.4.1.3.1": 18,
    "4.4.1.4.1": 290, "4.4.1.5.1": 23,
    "9.1.0": 230, "9.2.0": 500, "9.3.0": 230, "9.4.0": 500, "9.5.0": 1500, "9.6.0": 900,
    "9.7.0": 3, "9.9.0": 180, "9.10.0": 260,
}


@harness.timeout(240)
def test_standard_view_from_nut_variables(sb):
    _, ups = start_nut(sb)
    wait_value(CHARGE, 100)
    r = harness.snmpwalk(UPS_MIB, extra=("-Cc",))
    assert r.ok() and "No Such" not in r.out, r
    got = {o[len(OBJ):]: v for o, v in r.values().items()}
    for suffix, expected in STANDARD.items():
        assert got.get(suffix) == expected, (suffix, got.get(suffix), expected)
    assert not any(k.startswith("5.") for k in got), got  # no bypass variables: no bypass group
    # A variable NUT stops giving is an absent instance, never a made-up value.
    # (dummy-ups keeps a variable gone from its file until it starts again.)
    ups.set(battery_temperature=None, input_frequency=None)
    ups.stop_driver()
    ups.start_driver()
    wait_for(lambda: value(OBJ + "3.3.1.3.1") == 230 and value(OBJ + "2.7.0") is None
             and value(OBJ + "3.3.1.2.1") is None, 30, "the absent variables absent, the others there")
    # vxlUps: a clean walk; no member of a UPS service group, no modules.
    r = harness.snmpwalk(VXLUPS, extra=("-Cc",))
    assert r.ok() and "No Such" not in r.out, r
    assert not any(o.startswith(VXLUPS + ".3.1.") or o.startswith(VXLUPS + ".4.2.1.")
                   for o in r.values()), r.values()
    # The delay belongs to NUT's setting here: a SET is refused.
    assert not harness.snmpset(DELAY, "i", "5").ok()
    # The status file has the charge the UPS service never gives.
    status_file = "/run/zelagent/status"
    wait_for(lambda: "battery_charge_percent 100\n" in harness.read_text(status_file), 20,
             "the charge in the status file")


@harness.timeout(120)
def test_bad_nut_settings_end_the_start_with_their_reason(sb):
    conf = sb.ups_path("zelagent.conf")
    shipped = harness.read_text(conf)
    for text, reason, key in (
            ("ups_source = nut\n", b"ups_source = nut needs nut_ups", b"nut_ups"),
            ("ups_source = upsd\n", b"ups_source: not service or nut", b"ups_source"),
            ("ups_source = nut\nnut_ups = ups1@localhost:99999\n", b"nut_ups: the port",
             b"nut_ups"),
            ("ups_source = nut\nnut_poll_seconds = 0\nnut_ups = u\n", b"nut_poll_seconds",
             b"nut_poll_seconds"),
            ("ups_source = nut\nnut_ups = ups1@no-such-host.invalid\n",
             b"nut_ups: cannot look up no-such-host.invalid", b"cannot look up")):
        harness.write_text(conf, shipped + text, 0o600)
        status, _, err = sb.run_daemon()
        assert status == 1 and reason in err, (text, status, err)
        # The check mode says the same, and starts nothing.
        status, out, err = sb.run_daemon("-t")
        assert status == 1 and key in out + err, (text, status, out, err)
    harness.write_text(conf, shipped + "ups_source = nut\nnut_ups = ups1@127.0.0.1\n", 0o600)
    status, out, err = sb.run_daemon("-t")
    assert status == 0, (status, out, err)


SNMP_UPS = "/lib/nut/snmp-ups"
ROUND_TRIP = ("ups.status", "battery.charge", "battery.runtime", "input.voltage",
              "output.voltage", "ups.load")


def snmp_ups_read(sb) -> dict:
    """One round of NUT's snmp-ups driver (mibs=ietf) against snmpd."""
    env = sb.env()
    env["NUT_STATEPATH"] = harness.SCRATCH
    cp = harness.run([SNMP_UPS, "-s", "relay", "-x", "port=127.0.0.1", "-x", "mibs=ietf",
                      "-x", "snmp_version=v2c", "-x", "pollfreq=1", "-d", "1"], timeout=60, env=env)
    found = dict(re.findall(r"^([a-z][\w.]+): (.*)$", cp.stdout, re.M))
    assert "ups.status" in found, (cp.returncode, cp.stdout[-3000:], cp.stderr[-3000:])
    return found


def same_reading(source: dict, relayed: dict) -> list:
    """The round trip's variables that differ: numbers compared as numbers,
    the status as its set of tokens."""
    differ = []
    for name in ROUND_TRIP:
        a, b = source.get(name), relayed.get(name)
        if name == "ups.status":
            same = a is not None and b is not None and set(a.split()) == set(b.split())
        else:
            same = a is not None and b is not None and float(a) == float(b)
        if not same:
            differ.append((name, a, b))
    return differ


@harness.timeout(300)
def test_round_trip_through_snmp_ups_agrees_with_upsc(sb):
    if not os.access(SNMP_UPS, os.X_OK):
        harness.skip("NUT's snmp-ups driver (package nut-snmp) is not installed")
    # Whole volts and minutes: the units of the standard view.
    values = dict(nut.ON_LINE, **{"ups.status": "OL", "input.voltage": "231",
                                  "output.voltage": "229", "battery.runtime": "2400"})
    _, ups = start_nut(sb, values)
    wait_value(CHARGE, 100)
    for status, runtime, charge, load in (("OL", 2400, 100, 23), ("OB", 1200, 64, 41),
                                          ("OB LB", 120, 9, 41), ("OL", 180, 12, 20)):
        ups.set(ups_status=status, battery_runtime=runtime, battery_charge=charge, ups_load=load)
        wait_value(CHARGE, charge)
        source = ups.upsc()

        def agree():
            relayed = snmp_ups_read(sb)
            return relayed if not same_reading(source, relayed) else None

        try:
            relayed = wait_for(agree, 60, f"snmp-ups reading {status}", interval=0.5)
            harness.log(f"{status}: " + ", ".join(f"{n} {source[n]} / {relayed[n]}" for n in ROUND_TRIP))
        except AssertionError:
            raise Fail(f"{status}: {same_reading(source, snmp_ups_read(sb))}")


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
