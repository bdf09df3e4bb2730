"""SET through snmpd: the poll count (kept in zelagent.cfg) and the UPS's
automatic shutdown delay (passed on to the UPS service as a 0x56 request);
what is refused, with which error and index, and what stays as it was: a SET
that fails in any binding changes nothing."""

import os
import subprocess

import harness
from harness import (HOST_ADDRESS, SYS_UPTIME, UPS_ROLE_OID, VXLUPS, le32, read_bytes, snmpget,
                     snmpset, wait_for)

POLL_FREQ = VXLUPS + ".4.1.0"
DELAY = VXLUPS + ".2.4.0"
NAME = VXLUPS + ".2.2.0"
# Poll periods so long that no poll cycle runs during a test: no delay poll
# replaces a delay just set (22 hours of 0.1 s ticks: under the day a poll
# period may last).
QUIET_POLL_COUNT = 800000


def start_up(sb, config=None, poll_count=QUIET_POLL_COUNT):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(poll_count))
    d = sb.start_stack("-pA", zelsim_config=config)
    wait_for(harness.status_words, 60, "the end of the start-up")
    return d


def get(oid):
    r = snmpget(oid)
    assert r.ok(), r
    return r.value(oid)


def settings_file(sb):
    return read_bytes(sb.ups_path("zelagent.cfg"))


def last_delay_request(sim):
    """The data of the last 0x56 request as they came on the wire, in hex."""
    for line in sim.ctl("show", HOST_ADDRESS).splitlines():
        if line.startswith("setdelay_last="):
            return line.partition("=")[2]
    raise AssertionError("zelsimctl show gave no setdelay_last")


def set_error(triples, version="1"):
    """(error status name, error index) of a refused SET; the index is the
    position of the failed object among the bindings."""
    r = snmpset(*triples, version=version)
    harness.log(f"v{version} set {triples}: {r.error} at {r.error_oid} ({r.err.strip()!r})")
    assert r.rc != 0 and r.error, (triples, r)
    oids = [str(o).lstrip(".") for o in triples[::3]]
    return r.error, oids.index(r.error_oid) + 1


def status(sb, version, v1, v2):
    """The error status a manager of this version gets: over SMUX snmpd
    passes our SNMPv1 status on to either; over AgentX an SNMPv2 manager
    gets our SNMPv2 one."""
    return v2 if version == "2c" and sb.mode == "agentx" else v1


def test_poll_frequency(sb):
    start_up(sb)
    assert get(POLL_FREQ) == QUIET_POLL_COUNT

    # Refused values change neither the count nor the file, in either version.
    # A day is 864000 ticks of 0.1 s: a longer poll period is no SET's value.
    for value in ("0", "-5", "864001", "2147483647"):
        for version in ("1", "2c"):
            assert set_error([POLL_FREQ, "i", value], version) == \
                (status(sb, version, "badValue", "wrongValue"), 1), (value, version)
    assert set_error([POLL_FREQ, "s", "fifty"]) == ("badValue", 1)
    assert get(POLL_FREQ) == QUIET_POLL_COUNT
    assert settings_file(sb) == le32(QUIET_POLL_COUNT)

    r = snmpset(POLL_FREQ, "i", 50, version="1")
    assert r.ok() and r.value(POLL_FREQ) == 50, r
    assert get(POLL_FREQ) == 50
    assert settings_file(sb) == le32(50)
    # Named without its instance: set all the same.
    r = snmpset(VXLUPS + ".4.1", "i", 60)
    assert r.ok(), r
    assert get(POLL_FREQ) == 60 and settings_file(sb) == le32(60)

    # The first of two bindings is undone when the second fails.
    assert set_error([POLL_FREQ, "i", 7, DELAY, "i", 0]) == ("badValue", 2)
    assert get(POLL_FREQ) == 60 and settings_file(sb) == le32(60)
    assert get(DELAY) == 5
    # Both applied when both are good.
    r = snmpset(POLL_FREQ, "i", 8, DELAY, "i", 9, version="1")
    assert r.ok(), r
    assert (get(POLL_FREQ), get(DELAY)) == (8, 9)


def test_objects_without_a_set_method(sb):
    start_up(sb)
    refused = [
        (NAME, "s", "renamed"),
        (VXLUPS + ".1.1.0", "i", 2),        # vxlUpsMibRevMajor
        (VXLUPS + ".2.1.0", "i", 4),        # vxlUpsLineStatus
        (VXLUPS + ".2.9.0", "i", 1),        # no object
        (VXLUPS + ".3.1.2.1", "s", "x"),    # a column of a hidden table
    ]
    for triple in refused:
        assert set_error(list(triple)) == ("noSuchName", 1), triple
        # v2c: snmpd passes the refusal on as one of its write errors.
        r = snmpset(*triple)
        assert not r.ok() and r.error in ("noSuchName", "notWritable", "noAccess", "noCreation"), \
            (triple, r)
    assert get(NAME) == "Test UPS"
    assert get(VXLUPS + ".1.1.0") == 1
    # A read-only object after a good binding: index 2, the first undone.
    assert set_error([POLL_FREQ, "i", 30, NAME, "s", "x"]) == ("noSuchName", 2)
    assert get(POLL_FREQ) == QUIET_POLL_COUNT


# Bindings that fail, each beside a good one: (what, oid, type, value).
FAILING = [
    ("our read-only object", NAME, "s", "renamed"),
    ("our object, wrong type", DELAY, "s", "16"),
    ("our object, bad value", DELAY, "i", 0),
    ("our object, bad value of the poll count", POLL_FREQ, "i", -5),
    ("an snmpd object, read-only", SYS_UPTIME, "t", 5),
    ("a writable snmpd object, wrong type", UPS_ROLE_OID, "s", "x"),
]
DELAY_5 = "01000500"  # the 0x56 data of the delay the simulator holds


def failed_sets_change_nothing(sb, good, version):
    """Each failing binding beside the good one, in both orders: the SET
    fails and nothing is changed, neither in the daemon nor in zelagent.cfg
    nor at the UPS service (a delay sent at the set-request is followed by
    the previous one)."""
    # Poll cycles every second (each delay poll would show a delay left
    # standing at the UPS service).
    start_up(sb, poll_count=10)
    sim = sb.zelsim
    assert get(DELAY) == 5
    requests_before = sim.requests("setdelay")
    role = get(UPS_ROLE_OID)  # as the daemon's set script left it
    for what, *failing in FAILING:
        if good[0] == failing[0]:
            continue
        for order in ("good first", "failing first"):
            triples = [*good, *failing] if order == "good first" else [*failing, *good]
            case = f"{what}, {order}, v{version}"
            r = snmpset(*triples, version=version)
            harness.log(f"{case}: {r.error} at {r.error_oid}")
            assert r.rc != 0 and not r.ok(), (case, r)
            assert get(POLL_FREQ) == 10, case
            assert settings_file(sb) == le32(10), case
            assert get(DELAY) == 5, case
            wait_for(lambda: sim.requests("setdelay") == requests_before
                     or last_delay_request(sim) == DELAY_5, 10,
                     f"{case}: the previous delay again at the UPS service")
    assert get(UPS_ROLE_OID) == role
    # Every delay request that went out was undone by one more.
    sent = sim.requests("setdelay") - requests_before
    harness.log(f"delay requests sent: {sent}")
    assert sent % 2 == 0, sent
    assert sent == 0 or last_delay_request(sim) == DELAY_5
    harness.still_true(lambda: sim.requests("setdelay") - requests_before == sent, 1.0,
                       "no further delay request")


def test_failed_set_with_the_poll_count_changes_nothing_v1(sb):
    failed_sets_change_nothing(sb, (POLL_FREQ, "i", 7), "1")


def test_failed_set_with_the_poll_count_changes_nothing_v2c(sb):
    failed_sets_change_nothing(sb, (POLL_FREQ, "i", 7), "2c")


def test_failed_set_with_the_delay_changes_nothing_v1(sb):
    failed_sets_change_nothing(sb, (DELAY, "i", 9), "1")


def test_failed_set_with_the_delay_changes_nothing_v2c(sb):
    failed_sets_change_nothing(sb, (DELAY, "i", 9), "2c")


def test_poll_frequency_when_the_settings_file_cannot_be_written(sb):
    start_up(sb, poll_count=40)
    # A read-only bind mount: root ignores permission bits, not this.
    cfg = sb.ups_path("zelagent.cfg")
    for args in (["--bind", cfg, cfg], ["-o", "remount,bind,ro", cfg]):
        subprocess.run(["mount", *args], check=True)
    for version in ("1", "2c"):
        assert set_error([POLL_FREQ, "i", 50], version) == ("genError", 1), version
    assert get(POLL_FREQ) == 40
    assert settings_file(sb) == le32(40)
    # Nothing of the attempts left beside it.
    assert sorted(n for n in os.listdir(os.path.dirname(cfg)) if n.startswith("zelagent.cfg")) == \
        ["zelagent.cfg"]


NOBODY = 65534


def symlinked_settings_file(sb, target_exists, untrusted):
    """zelagent.cfg a link that someone else may have planted (another
    user's, or in a directory others can write to): never read or written
    through, the SET refused, the file pointed at unchanged, the link left
    as it is; the operator is told at the start."""
    target = "/run/zel/elsewhere"
    if target_exists:
        harness.write_bytes(target, le32(7))
    cfg = sb.ups_path("zelagent.cfg")
    harness.remove(cfg)
    os.symlink(target, cfg)
    untrusted(cfg)
    d = sb.start_stack("-pA")
    wait_for(lambda: snmpget(POLL_FREQ).ok(), 60, "an answer from the daemon")
    assert d.wait_launcher() == 0
    assert b"zelagent.cfg is a symbolic link that is not followed" in d.stderr(), d.stderr()
    assert get(POLL_FREQ) == 50  # the default of the 100 ms tick, not the 7 behind the link
    for version in ("1", "2c"):
        assert set_error([POLL_FREQ, "i", 60], version) == ("genError", 1), version
    assert get(POLL_FREQ) == 50
    assert os.readlink(cfg) == target
    assert read_bytes(target) == (le32(7) if target_exists else None)


def test_poll_frequency_through_another_users_link(sb):
    symlinked_settings_file(sb, True, lambda cfg: os.lchown(cfg, NOBODY, NOBODY))


def test_poll_frequency_through_another_users_link_to_nothing(sb):
    symlinked_settings_file(sb, False, lambda cfg: os.lchown(cfg, NOBODY, NOBODY))


def test_poll_frequency_through_a_link_in_a_directory_others_can_write(sb):
    symlinked_settings_file(sb, True, lambda cfg: os.chmod(os.path.dirname(cfg), 0o777))


def test_poll_frequency_through_roots_link(sb):
    # Root's link in root's directory (as the package links the file into
    # /var): followed; the file is made at its target, a SET lands there,
    # the link stays.
    target = "/run/zel/var/zelagent.cfg"
    os.makedirs(os.path.dirname(target))
    cfg = sb.ups_path("zelagent.cfg")
    harness.remove(cfg)
    os.symlink(target, cfg)
    d = sb.start_stack("-pA")
    wait_for(lambda: snmpget(POLL_FREQ).ok(), 60, "an answer from the daemon")
    assert d.wait_launcher() == 0 and d.stderr() == b"", d.stderr()
    assert read_bytes(target) == le32(50)
    r = snmpset(POLL_FREQ, "i", 7, version="1")
    assert r.ok(), r
    assert read_bytes(target) == le32(7) and os.readlink(cfg) == target
    assert os.listdir(os.path.dirname(target)) == ["zelagent.cfg"]


def test_shutdown_delay(sb):
    start_up(sb)
    sim = sb.zelsim
    assert get(DELAY) == 5

    # (value, request data as sent on the little-endian wire)
    for value, data in ((16, "01001000"), (-1, "00000000"), (1, "01000100")):
        before = sim.requests("setdelay")
        r = snmpset(DELAY, "i", value, version="1")
        assert r.ok() and r.value(DELAY) == value, r
        assert get(DELAY) == value
        wait_for(lambda: sim.requests("setdelay") == before + 1, 10, f"the 0x56 request for {value}")
        assert last_delay_request(sim) == data, value

    before = sim.requests("setdelay")
    for value in (0, 17, -2, 65536):
        for version in ("1", "2c"):
            assert set_error([DELAY, "i", value], version) == \
                (status(sb, version, "badValue", "wrongValue"), 1), (value, version)
    assert set_error([DELAY, "s", "16"]) == ("badValue", 1)
    assert get(DELAY) == 1
    # Nothing went to the UPS service for the refused values.
    harness.still_true(lambda: sim.requests("setdelay") == before, 1.0, "no further 0x56 request")


def test_shutdown_delay_refused_by_the_server(sb):
    start_up(sb, harness.standalone_config(extra="set_delay = no\n"))
    assert set_error([DELAY, "i", 10]) == ("badValue", 1)
    assert get(DELAY) == 5
    assert sb.zelsim.requests("setdelay") == 0


def test_set_while_still_logging_on(sb):
    # No UPS service: no current server yet, so the delay cannot be set; the
    # poll count can.
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd()
    sb.start_daemon("-pA")
    wait_for(snmpd.peer_connected, 20, "the SMUX session")
    wait_for(lambda: snmpget(POLL_FREQ).ok(), 20, "an answer from the daemon")
    assert set_error([DELAY, "i", 5]) == ("badValue", 1)
    assert get(DELAY) == -1
    r = snmpset(POLL_FREQ, "i", 9)
    assert r.ok(), r
    assert get(POLL_FREQ) == 9 and settings_file(sb) == le32(9)


harness.main(globals(), modes=harness.MODES)
