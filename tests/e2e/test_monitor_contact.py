"""Lost contact with the UPS service as every reader sees it: while the
contact watch says lost, vxlUpsMibCondition, the status segment's condition
word and zelstatus say 1 (with its exit status), whatever the last status
vector said; the first answer puts back what the analysis says. From the
launch on: a logon that never succeeds is lost contact after 30 s."""

import re
import time

import harness
from harness import HOST_ADDRESS, wait_for
from test_monitor_power import CONDITION, LINE, sim_config, start_monitored, wait_segment

COMMS_LOST_ROW = "1.3.6.1.2.1.33.1.6.2.1.2"
WELL_KNOWN_COMMS_LOST = "1.3.6.1.2.1.33.1.6.3.20"
EXIT_NO_CONTACT, EXIT_NO_CONTACT_YET, EXIT_NO_SEGMENT, EXIT_STALE = 5, 6, 2, 3


def told() -> tuple:
    """(vxlUpsMibCondition, vxlUpsLineStatus) through snmpd."""
    r = harness.snmpget(CONDITION, LINE)
    assert r.ok(), r
    return r.value(CONDITION), r.value(LINE)


def zelstatus(sb, *args) -> tuple:
    cp = harness.run([sb.ups_path("zelstatus"), *args])
    return cp.returncode, cp.stdout


# (segment before the start (None: none), zelstatus's exit once the daemon has ended)
LOGON_SEGMENT_CASES = {
    "no_segment": (None, EXIT_NO_SEGMENT),
    "segment_left_by_an_earlier_run": (harness.le32(3) + harness.le32(4), EXIT_STALE),
}


def make_logon_status_case(name, before, after):
    @harness.timeout(120)
    @harness.smux_only("zelstatus reads the segment and the pid file; the session plays no part")
    def test(sb):
        if before is not None:
            harness.create_segment(before)
        sb.start_snmpd()
        sb.start_zelsim(sim_config(extra="silent = 1\n"))
        d = sb.start_daemon("-pA")
        # Running and logging on: its own exit status, nothing on standard
        # output (old values are not the current state).
        cp = harness.run([sb.ups_path("zelstatus"), "--raw"])
        assert (cp.returncode, cp.stdout) == (EXIT_NO_CONTACT_YET, ""), cp
        assert (f"zelagent is running (pid {d.pid}), no contact with the UPS service yet"
                in cp.stderr), cp
        # The status file's report says the same, with the same exit status.
        cp = harness.run([sb.ups_path("zelstatus")])
        assert cp.returncode == EXIT_NO_CONTACT_YET and "starting" in cp.stdout, cp
        assert f"zelagent is running (pid {d.pid}), no contact with the UPS service yet" in cp.stderr
        # A pid file naming a live process that is not the daemon does not count.
        d.hangup()
        assert d.wait_exit() == 0
        harness.write_text(d.pid_file, f"{sb.snmpd.proc.pid}\n")
        cp = harness.run([sb.ups_path("zelstatus"), "--raw"])
        assert cp.returncode == after, cp

    test.__name__ = f"test_zelstatus_while_logging_on_{name}"
    return test


for _name, _case in LOGON_SEGMENT_CASES.items():
    globals()[f"test_zelstatus_while_logging_on_{_name}"] = make_logon_status_case(_name, *_case)


def comms_lost_row() -> bool:
    r = harness.snmpwalk(COMMS_LOST_ROW)
    return any(b.value == WELL_KNOWN_COMMS_LOST for b in r.bindings)


@harness.timeout(240)
def test_lost_contact_during_a_power_failure_then_back(sb):
    start_monitored(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_for(lambda: told() == (3, 4), 30, "the power failure in the MIB")
    wait_segment((3, 4))

    silenced = time.monotonic()
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    wait_for(lambda: told()[0] == 1, 60, "condition 1 while the service is silent", interval=0.3)
    assert time.monotonic() - silenced >= 25, "lost before the window of 30 s"
    # Every reader says the same, the standard view included.
    wait_segment((1, 4), 10)
    status, out = zelstatus(sb)
    assert status == EXIT_NO_CONTACT and re.search(
        r"^condition\s*: 1 \(contact with the UPS service lost\)", out, re.M), (status, out)
    assert comms_lost_row()
    harness.still_true(lambda: told() == (1, 4), 3, "condition 1 while it lasts", interval=0.5)

    # The first answer: back to the analysis's degraded, still on battery.
    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    wait_for(lambda: told() == (3, 4), 60, "condition 3 once the service answers", interval=0.3)
    wait_segment((3, 4))
    status, out = zelstatus(sb)
    assert status == 0 and re.search(r"^condition\s*: 3 ", out, re.M), (status, out)

    # And normal once the power is back.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_for(lambda: told() == (2, 2), 30, "the power back")
    wait_segment((2, 2))


@harness.timeout(240)
def test_logon_never_answered_is_lost_contact_after_thirty_seconds(sb):
    harness.require_installed("zelsim", "zelsimctl")
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim(sim_config(extra="silent = 1\n"))
    d = sb.start_daemon("-pA")
    launched = time.monotonic()
    # The first 30 s keep the start values: the logon takes its seconds.
    wait_for(lambda: told() == (2, 2), 20, "vxlUps answered during the logon")
    wait_for(lambda: told()[0] == 1, 60, "condition 1 with no logon answer", interval=0.3)
    assert time.monotonic() - launched >= 28, "lost before 30 s"
    assert told() == (1, 2)
    assert harness.status_words() is None, "the segment comes after the logon"

    # The service answers: the logon, the fetch and the first poll cycles.
    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    assert told() == (2, 2)
    assert zelstatus(sb)[0] == 0
    assert d.alive()


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
