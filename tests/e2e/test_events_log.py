"""The operator's event log: the daemon's lines reach /dev/log with syslog
framing (facility daemon, ident zelagent, the daemon's pid) and the
priorities of the table in docs/OPERATIONS.md, in the order things happen,
and no password or community of the sandbox ever appears in them."""

import os

import harness
from harness import HOST_ADDRESS, Fail, wait_for
from test_monitor_power import alert, start_monitored, status_polls, wait_traps

EVENT_SCRIPT = "/opt/ups/record-event.sh"
EVENT_RECORD = "/run/zel/events.txt"


def secrets_of(sb) -> list[str]:
    """Every password and community of the sandbox, the shipped fallback included."""
    words = [sb.peer_password, "private", "public"]
    for line in harness.read_text(sb.ups_path("zelagent.conf")).splitlines():
        if line.strip().startswith("fallback_community"):
            words.append(line.split("=", 1)[1].strip())
    return [w for w in words if w]


def install_event_recorder(sb) -> None:
    """An event command that writes its arguments and environment, one line a run."""
    harness.write_text(EVENT_SCRIPT, (
        "#!/bin/sh\n"
        f"printf '%s|%s|%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$ZEL_EVENT\" \"$ZEL_MINUTES\" "
        f"\"$ZEL_ALERT\" >> {EVENT_RECORD}\n"), 0o755)
    conf = harness.read_text(sb.ups_path("zelagent.conf"))
    harness.write_text(sb.ups_path("zelagent.conf"), conf + f"\nevent_command = {EVENT_SCRIPT}\n",
                       0o600)


def recorded_events() -> list[list[str]]:
    return [line.split("|") for line in harness.read_text(EVENT_RECORD).splitlines()]


@harness.timeout(300)
def test_power_failure_countdown_return_and_hangup(sb):
    log = sb.listen_syslog()
    install_event_recorder(sb)
    # 3 battery minutes less a delay of 1: a countdown of 2 minutes.
    d = start_monitored(sb, battery=300, delay=1)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_traps(sb, [6, 14], 30)
    log.wait(r"^shutdown countdown: 2 min left", "warning")
    wait_traps(sb, [6, 14, 13, 8], 100)
    log.wait(r"^last minute before shutdown", "alert")
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_traps(sb, [6, 14, 13, 8, 7, 14], 30)
    log.wait(r"^power returned", "notice")
    pid = d.pid
    d.hangup()
    assert d.wait_exit() == 0
    log.wait(r"^hang-up signal: .*exit status 0$", "notice")

    records = log.expect_in_order([
        (r"^zelagent \d+\.\d+\.\d+ started: host agent at 127\.0\.0\.1 port 199 \(SMUX\), "
         rf"UPS service at {HOST_ADDRESS} over UDP port 3069, tick 0\.1 s, poll cycle 0\.2 s "
         rf"\(PollCount 2\), event command {EVENT_SCRIPT}$", "notice"),
        (rf"^logon to the UPS service at {HOST_ADDRESS} done: stand-alone host$", "info"),
        (r"^start-up fetch done: UPS \"Test UPS\", battery 3 min, automatic shutdown delay 1 min",
         "info"),
        (r"^power failure on UPS \"Test UPS\": battery 3 min, shutdown countdown 2 min$", "crit"),
        (r"^shutdown countdown: 2 min left: " + alert(0, minutes=2).replace("(", r"\(")
         .replace(")", r"\)").replace(".", r"\."), "warning"),
        (r"^last minute before shutdown: ", "alert"),
        (r"^power returned on UPS \"Test UPS\"", "notice"),
        (r"^hang-up signal", "notice"),
    ])
    assert records[4].text.endswith(alert(0, minutes=2)), records[4]
    assert records[5].text.endswith(alert(1)), records[5]
    log.wait(r"^session with the host agent up$", "info")
    log.wait(r"^helper script values read", "info")
    for r in log.records():
        assert (r.ident, r.pid, r.facility) == ("zelagent", pid, harness.SYSLOG_FACILITY_DAEMON), r
    log.assert_no_secrets(*secrets_of(sb))

    # The event command ran for each of these, with the same values as
    # arguments and in its environment, in order.
    wait_for(lambda: len(recorded_events()) >= 4, 20, "four event command runs")
    runs = recorded_events()
    assert [r[:3] for r in runs] == [
        ["power-failure", "2", ""],
        ["countdown", "2", alert(0, minutes=2)],
        ["last-minute", "1", alert(1)],
        ["power-returned", "-1", alert(2)],
    ], runs
    assert all(r[:3] == r[3:] for r in runs), runs


@harness.timeout(240)
def test_lost_session_and_snmpd_restart(sb):
    log = sb.listen_syslog()
    sb.start_stack()
    log.wait(r"^session with the host agent up$", "info")
    sb.snmpd.restart()
    log.wait(r"^session with the host agent lost; connecting again$", "warning")
    log.wait(r"^session with the host agent back after \d+ s$", "notice")
    # Down for a while: one line for the failed attempts of every tick.
    start = len(log.records())
    sb.snmpd.stop()
    log.wait(r"^host agent not reachable at 127\.0\.0\.1 port 199 \(SMUX\)", "warning", after=start)
    harness.still_true(lambda: len(log.records()) <= start + 3, 4, "no line for each attempt")
    sb.snmpd.start()
    log.wait(r"^session with the host agent back after \d+ s$", "notice", after=start)
    log.assert_no_secrets(*secrets_of(sb))


@harness.timeout(240)
def test_refused_open_is_explained_once(sb):
    log = sb.listen_syslog()
    sb.start_snmptrapd()
    sb.start_snmpd(password="another-" + sb.peer_password)
    sb.start_zelsim(harness.standalone_config())
    sb.start_daemon()
    log.wait(r"^host agent closed the session during the open: check the password", "err",
             timeout=30)
    harness.still_true(lambda: len([r for r in log.records() if "during the open" in r.text]) == 1,
                       5, "one line for the repeated refusals")
    log.assert_no_secrets(*secrets_of(sb), "another-" + sb.peer_password)


@harness.timeout(180)
def test_startup_failures_after_the_detach_are_explained(sb):
    log = sb.listen_syslog()
    # A status segment too small for the daemon: it runs on without one.
    harness.create_segment(b"\0" * 4)
    d = sb.start_stack()
    log.wait(r"^status segment key 877 cannot be made: Invalid argument; no status is published$",
             "warning")
    d.hangup()
    assert d.wait_exit() == 0
    harness.remove_segment()

    # No peer entry: the detached daemon ends with status 1 and says why.
    sb.write_peers("# nothing here\n")
    d = sb.start_daemon(wait=False)
    assert d.wait_exit(20) == 1
    record = log.wait(r"^exit status 1: no SMUX peer entry \"zelagent\" in /etc/netmgt/snmpd\.peers$",
                      "err")
    assert record.pid != d.launcher.pid, "written by the detached daemon, not the starting process"
    # The starting process tells the same reason on its standard error.
    reason = record.text[len("exit status 1: "):]
    assert reason in d.stderr().decode(), d.stderr()
    log.assert_no_secrets(*secrets_of(sb))


def test_log_level_lowers_what_is_written(sb):
    log = sb.listen_syslog()
    conf = harness.read_text(sb.ups_path("zelagent.conf"))
    harness.write_text(sb.ups_path("zelagent.conf"), conf + "\nlog_level = warning\n", 0o600)
    d = sb.start_stack()
    status_polls(sb)
    d.hangup()
    assert d.wait_exit() == 0
    # Start, session up, logon (info and notice) are below warning: nothing at all.
    harness.still_true(lambda: log.records() == [], 1, "no line below warning")


if __name__ == "__main__":
    harness.main(globals())
