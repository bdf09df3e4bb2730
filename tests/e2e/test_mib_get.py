"""The vxlUps subtree as a manager sees it through snmpd: GET, GET-NEXT and
walks of the scalars, the member table and the module table, answered by the
daemon as SMUX peer with the values of a simulated UPS group."""

import harness
from harness import HOST_ADDRESS, VXLUPS, snmpget, snmpgetnext, snmpwalk, wait_for

# A group server (this host) with two members, two modules with dates.
GROUP_CONFIG = f"""[host {HOST_ADDRESS}]
role = 1
name = server
identity = "Test UPS 700"
battery_value = 4250
battery_valid = 1
delay = 7
group = 0 server {HOST_ADDRESS}
group = 1 member-a 127.0.0.3
group = 2 member-b 127.0.0.4
module = ups-monitor | 2.1 | 12/31/97 23:59:59 | watches the UPS hardware
module = ups-notify | 1.4 | 01/02/03 04:05:06 | sends messages to the hosts

[host 127.0.0.3]
role = 2
name = member-a
server = {HOST_ADDRESS}

[host 127.0.0.4]
role = 2
name = member-b
server = {HOST_ADDRESS}
"""

# Standing alone, without the module capability: both tables stay hidden.
ALONE_CONFIG = harness.standalone_config(identity="Lone UPS", extra="modules = no\n")

SCALARS = [  # (OID, value after the start-up of GROUP_CONFIG with -pA)
    (VXLUPS + ".1.1.0", 1),                  # vxlUpsMibRevMajor
    (VXLUPS + ".1.2.0", 3),                  # vxlUpsMibRevMinor
    (VXLUPS + ".1.3.0", 2),                  # vxlUpsMibCondition
    (VXLUPS + ".2.1.0", 2),                  # vxlUpsLineStatus
    (VXLUPS + ".2.2.0", "Test UPS 700"),     # vxlUpsName
    (VXLUPS + ".2.3.0", 42),                 # vxlUpsEstimatedBatteryLife: 4250 / 100
    (VXLUPS + ".2.4.0", 7),                  # vxlUpsAutoShutdownDelay
    (VXLUPS + ".2.5.0", "VXLZEL"),           # vxlUpsLaunchCommand
    (VXLUPS + ".2.6.0", ""),                 # vxlUpsAlarm: nothing selected yet
    (VXLUPS + ".4.1.0", 50),                 # vxlUpsOsCommonPollFreq: default of -pA
]
MEMBER = VXLUPS + ".3.1"
MODULE = VXLUPS + ".4.2.1"
DATES = [bytes.fromhex("07CD0C1F173B3B"), bytes.fromhex("07D30102040506")]

GROUP_ROWS = (
    [(f"{MEMBER}.1.{i}", i) for i in (1, 2, 3)]
    + [(f"{MEMBER}.2.{i}", a) for i, a in ((1, HOST_ADDRESS), (2, "127.0.0.3"), (3, "127.0.0.4"))]
    + [(f"{MEMBER}.3.{i}", "private") for i in (1, 2, 3)]  # the write community of snmpd.comm
)
MODULE_ROWS = (
    [(f"{MODULE}.1.{i}", i) for i in (1, 2)]
    + [(f"{MODULE}.2.1", "ups-monitor"), (f"{MODULE}.2.2", "ups-notify")]
    + [(f"{MODULE}.3.1", "2.1"), (f"{MODULE}.3.2", "1.4")]
    + [(f"{MODULE}.4.1", DATES[0]), (f"{MODULE}.4.2", DATES[1])]
    + [(f"{MODULE}.5.1", "watches the UPS hardware"), (f"{MODULE}.5.2", "sends messages to the hosts")]
)


def start_up(sb, config):
    """The stack up to the end of the daemon's start-up (the status segment
    is attached after the module table has been fetched)."""
    sb.start_stack("-pA", zelsim_config=config)
    wait_for(harness.status_words, 60, "the end of the start-up")


def v1_error(result, oids):
    """(error status name, error index) of a v1 answer, the index found from
    the position of the failed object among the requested names."""
    assert result.error, f"no error in {result}"
    assert result.error_oid is not None, result
    return result.error, [o.lstrip(".") for o in oids].index(result.error_oid) + 1


def in_subtree(oid):
    return oid.startswith(VXLUPS + ".")


def test_group_values_rows_and_walk(sb):
    start_up(sb, GROUP_CONFIG)

    for version in ("1", "2c"):
        r = snmpget(*[oid for oid, _ in SCALARS], version=version)
        assert r.ok(), r
        assert [(b.oid, b.value) for b in r.bindings] == SCALARS, (version, r)
    assert snmpget(VXLUPS + ".2.2.0").binding(VXLUPS + ".2.2.0").type == "STRING"

    # The whole subtree in OID order, each scalar's .0 then the visible rows;
    # the walk ends cleanly at the end of the subtree, in both versions.
    expected = SCALARS[:9] + GROUP_ROWS + SCALARS[9:] + MODULE_ROWS
    for version in ("1", "2c"):
        r = snmpwalk(VXLUPS, version=version)
        assert r.rc == 0 and not r.error and not r.timeout, r
        assert [(b.oid, b.value) for b in r.bindings] == expected, (version, r.out)
    # The dates as a manager reads them: 7 octets, shown in hexadecimal.
    r = snmpget(f"{MODULE}.4.1", f"{MODULE}.4.2")
    assert [(b.type, b.value) for b in r.bindings] == [("Hex-STRING", d) for d in DATES], r

    # Rows: extra sub-identifiers after the row number are not looked at by
    # GET; GET-NEXT goes on from the row number.
    r = snmpget(f"{MEMBER}.1.2.7")
    assert r.ok() and r.value(f"{MEMBER}.1.2.7") == 2, r
    r = snmpgetnext(f"{MEMBER}.1.2.7")
    assert [(b.oid, b.value) for b in r.bindings] == [(f"{MEMBER}.1.3", 3)], r
    next_cases = [
        (VXLUPS + ".2.2", (VXLUPS + ".2.2.0", "Test UPS 700")),     # no instance: the .0
        (VXLUPS + ".2.2.0", (VXLUPS + ".2.3.0", 42)),               # the next object
        (VXLUPS + ".2.6.0", (f"{MEMBER}.1.1", 1)),                  # into the member table
        (MEMBER, (f"{MEMBER}.1.1", 1)),                             # entry node: its first row
        (f"{MEMBER}.1.3", (f"{MEMBER}.2.1", HOST_ADDRESS)),         # last row: next column
        (f"{MEMBER}.3.3", (VXLUPS + ".4.1.0", 50)),                 # end of the table
        (f"{MODULE}.2.4294967295", (f"{MODULE}.3.1", "2.1")),       # row beyond any count
        (f"{MODULE}.1.3", (f"{MODULE}.2.1", "ups-monitor")),
    ]
    for oid, want in next_cases:
        r = snmpgetnext(oid, version="1")
        assert r.ok() and [(b.oid, b.value) for b in r.bindings] == [want], (oid, r)
    # Past the last object the master moves on beyond the subtree.
    r = snmpgetnext(f"{MODULE}.5.2")
    assert r.ok() and r.bindings and not in_subtree(r.bindings[0].oid), r

    # Rows outside the tables are no instance.
    for oid in (f"{MEMBER}.2.0", f"{MEMBER}.2.4", f"{MODULE}.4.3", f"{MODULE}.2.4294967295",
                MEMBER + ".2"):
        r = snmpget(oid, version="1")
        assert v1_error(r, [oid]) == ("noSuchName", 1), (oid, r)


def test_get_errors_name_the_failing_binding(sb):
    start_up(sb, ALONE_CONFIG)
    name = VXLUPS + ".2.2"
    for oid in (name, name + ".1", name + ".0.0", VXLUPS + ".2.9.0", VXLUPS + ".3.1.0"):
        r = snmpget(oid, version="1")
        assert r.rc != 0 and v1_error(r, [oid]) == ("noSuchName", 1), (oid, r)
        # v2c: snmpd turns the peer's noSuchName into an exception value.
        r = snmpget(oid)
        assert r.ok() and r.bindings[0].type in ("noSuchInstance", "noSuchObject"), (oid, r)

    oids = [VXLUPS + ".1.1.0", VXLUPS + ".9.9.0", VXLUPS + ".1.2.0"]
    r = snmpget(*oids, version="1")
    assert v1_error(r, oids) == ("noSuchName", 2), r
    r = snmpget(*oids)
    assert r.ok(), r
    assert [(b.oid, b.value) for b in r.bindings[::2]] == [(oids[0], 1), (oids[2], 3)], r
    assert r.bindings[1].type in ("noSuchInstance", "noSuchObject"), r
    # The first binding of a failed v1 GET made no difference to the next one.
    r = snmpget(oids[0], oids[2], VXLUPS + ".2.2.0", version="1")
    assert r.ok() and [b.value for b in r.bindings] == [1, 3, "Lone UPS"], r


def test_tables_hidden_alone_and_without_modules(sb):
    start_up(sb, ALONE_CONFIG)
    # One node and no module capability: no rows at all.
    changed = {VXLUPS + ".2.2.0": "Lone UPS", VXLUPS + ".2.3.0": 36, VXLUPS + ".2.4.0": 5}
    want = [(oid, changed.get(oid, value)) for oid, value in SCALARS]
    for version in ("1", "2c"):
        r = snmpwalk(VXLUPS, version=version)
        assert r.rc == 0 and not r.error, r
        assert [(b.oid, b.value) for b in r.bindings] == want, (version, r.out)
    for oid in (f"{MEMBER}.1.1", f"{MEMBER}.2.1", f"{MODULE}.1.1", f"{MODULE}.2.1"):
        assert v1_error(snmpget(oid, version="1"), [oid]) == ("noSuchName", 1), oid
    r = snmpgetnext(VXLUPS + ".2.6.0", version="1")
    assert [b.oid for b in r.bindings] == [VXLUPS + ".4.1.0"], r
    r = snmpgetnext(f"{MODULE}.2")
    assert r.ok() and r.bindings and not in_subtree(r.bindings[0].oid), r


def test_answers_before_the_logon(sb):
    # No UPS service: the daemon waits in its logon and answers meanwhile
    # with the start values.
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd()
    d = sb.start_daemon("-pA")
    wait_for(snmpd.peer_connected, 20, "the SMUX session")
    oids = [VXLUPS + s for s in (".1.3.0", ".2.1.0", ".2.2.0", ".2.3.0", ".2.4.0", ".2.6.0")]
    r = wait_for(lambda: (lambda r: r if r.ok() else None)(snmpget(*oids)), 20, "an answer")
    assert [b.value for b in r.bindings] == [2, 2, "", -1, -1, ""], r
    r = snmpwalk(VXLUPS)
    assert [b.oid for b in r.bindings] == [oid for oid, _ in SCALARS], r.out
    assert d.alive()


harness.main(globals(), modes=harness.MODES)
