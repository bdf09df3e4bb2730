"""The operator's event command: run for the UPS events with the event's
name, the minutes left and the alert text as arguments and in its
environment; never holds the loop (SNMP answered, the UPS polled while a
slow one runs); one at a time, the others queued in order up to the bound,
the overflow logged; one that hangs is killed with its process group."""

import os
import re
import time

import harness
from harness import HOST_ADDRESS, VXLUPS, wait_for
from test_monitor_power import alert, start_monitored, status_polls, wait_traps

SCRIPT = "/opt/ups/record-event.sh"
RECORD = "/run/zel/events.txt"
HOLD = "/run/zel/hold"          # while it exists, the first run waits for it to go
QUEUE_BOUND = 16
SEVERITY_ALERT = harness.SEVERITY["alert"]
LINE = VXLUPS + ".2.1.0"


def install(sb, hold_first: bool = False, sleep: int = 0) -> None:
    """The event command: one line per run at its start ("start") and end,
    arguments and environment; the first run hangs while HOLD exists (its
    sleep is a child in its process group); every run sleeps `sleep` s."""
    hold = (f"if [ ! -e {RECORD}.first ]; then : > {RECORD}.first; "
            f"while [ -e {HOLD} ]; do sleep 1; done; fi\n") if hold_first else ""
    harness.write_text(SCRIPT, (
        "#!/bin/sh\n"
        f"printf 'start|%s|%s|%s|%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$ZEL_EVENT\" \"$ZEL_MINUTES\" "
        f"\"$ZEL_ALERT\" \"$$\" >> {RECORD}\n"
        f"{hold}"
        f"sleep {sleep}\n"
        f"printf 'end|%s\\n' \"$1\" >> {RECORD}\n"), 0o755)
    conf = harness.read_text(sb.ups_path("zelagent.conf"))
    harness.write_text(sb.ups_path("zelagent.conf"), conf + f"\nevent_command = {SCRIPT}\n", 0o600)


def runs() -> list[list[str]]:
    return [line.split("|")[1:] for line in harness.read_text(RECORD).splitlines()
            if line.startswith("start|")]


def ends() -> int:
    return sum(1 for line in harness.read_text(RECORD).splitlines() if line.startswith("end|"))


def snmp_answers_promptly() -> None:
    t0 = time.monotonic()
    r = harness.snmpget(LINE, timeout=2)
    assert r.ok(), r
    assert time.monotonic() - t0 < 1.5, f"GET took {time.monotonic() - t0:.1f} s"


@harness.timeout(240)
def test_arguments_and_environment_for_each_event(sb):
    log = sb.listen_syslog()
    install(sb)
    start_monitored(sb)  # 36 battery minutes less a delay of 5: 31 minutes
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_traps(sb, [6, 14], 30)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_traps(sb, [6, 14, 7, 14], 30)
    # The UPS service goes silent, then answers again.
    sb.zelsim.stop()
    log.wait(r"^contact with the UPS service at 127\.0\.0\.2 lost: no answer for \d+ s$", "err",
             timeout=60)
    sb.zelsim = None
    sb.start_zelsim(harness.standalone_config())
    log.wait(r"^contact with the UPS service regained after \d+ s", "notice", timeout=30)
    wait_for(lambda: ends() >= 5, 20, "five runs ended")
    log.wait(r"^event command for contact-regained done$", "info", timeout=10)
    got = runs()
    assert [r[:3] for r in got] == [
        ["power-failure", "31", ""],
        ["countdown", "31", alert(0, minutes=31)],
        ["power-returned", "-1", alert(2)],
        ["contact-lost", "-1", ""],
        ["contact-regained", "-1", ""],
    ], got
    assert all(r[:3] == r[3:6] for r in got), got
    assert [r.text for r in log.records() if r.text.startswith("event command for")] == [
        f"event command for {name} done" for name in
        ("power-failure", "countdown", "power-returned", "contact-lost", "contact-regained")]


@harness.timeout(300)
def test_shutdown_due_once_per_failure_at_the_end_of_the_last_minute(sb):
    log = sb.listen_syslog()
    install(sb)
    # 2 battery minutes less a delay of 1: the first step is the last minute.
    start_monitored(sb, battery=200, delay=1)
    due = (r'^shutdown due: the last minute is over and UPS "Test UPS" is still on battery: '
           + re.escape(alert(1)) + "$")
    for failure in (1, 2):
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
        # The vxlUps traps are the ones they were: none marks the end.
        wait_traps(sb, [6, 13, 8, 7, 14, 6, 13][:3 if failure == 1 else 7], 30)
        wait_for(lambda: len([r for r in log.records() if re.match(due, r.text)]) == failure, 90,
                 "the shutdown-due line", interval=0.2)
        assert [r.severity for r in log.records() if re.match(due, r.text)] == [SEVERITY_ALERT] * failure
        wait_for(lambda: runs() and runs()[-1][0] == "shutdown-due", 20, "the shutdown-due run")
        assert runs()[-1][:6] == ["shutdown-due", "0", alert(1)] * 2, runs()
        # Once: the host stays on battery, nothing more comes.
        status_polls(sb, 3)
        assert [r[0] for r in runs()].count("shutdown-due") == failure, runs()
        assert len([r for r in log.records() if re.match(due, r.text)]) == failure
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
        wait_traps(sb, [6, 13, 8, 7, 14, 6, 13, 7, 14][:5 if failure == 1 else 9], 30)
    assert [r[0] for r in runs()] == ["power-failure", "last-minute", "shutdown-due",
                                      "power-returned"] * 2, runs()


@harness.timeout(300)
def test_slow_command_queue_order_bound_and_kill(sb):
    log = sb.listen_syslog()
    harness.write_text(HOLD, "")
    install(sb, hold_first=True)
    d = start_monitored(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_for(lambda: len(runs()) == 1, 30, "the first run")
    first_pid = int(runs()[0][6])

    # While it hangs: SNMP is answered and the UPS polled; every power
    # return and failure queues its runs, until the queue is full.
    overflow = r"^event command queue full \(16 waiting\): \S+ not run$"
    for _ in range(40):
        if any(r.text.startswith("event command queue full") for r in log.records()):
            break
        snmp_answers_promptly()
        before = sb.zelsim.requests("status")
        for value in ("0", "1"):
            sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", value)
            status_polls(sb, 1)  # quick: the queue must fill before the first run is killed
        assert sb.zelsim.requests("status") > before
    log.wait(overflow, "err", timeout=1)
    assert len(runs()) == 1, runs()

    # The hanging run is killed after 60 s with its process group, then the
    # queued runs follow, in order.
    log.wait(r"^event command for power-failure still running after 60 s: killed$", "err",
             timeout=90)
    # The kill takes a moment; the sleep it had started goes with its group
    # (an orphan of this pid 1, seen as a zombie without a command line).
    wait_for(lambda: not harness.proc_exists(first_pid), 5, "the hanging run gone")
    wait_for(lambda: not [p for p in harness.pid_namespace_processes()
                          if b"sleep" in (harness.read_bytes(f"/proc/{p}/cmdline") or b"")],
             5, "its sleep gone with its process group")
    wait_for(lambda: ends() >= QUEUE_BOUND, 60, "the queued runs")
    # They ran in the order of the events, as the log shows them.
    kinds = {"power failure on": "power-failure", "shutdown countdown:": "countdown",
             "power returned on": "power-returned"}
    events = [name for r in log.records() for prefix, name in kinds.items()
              if r.text.startswith(prefix)]
    got = [r[0] for r in runs()]
    assert got[:1 + QUEUE_BOUND] == events[:1 + QUEUE_BOUND], (got, events)
    dropped = [r.text for r in log.records() if r.text.startswith("event command queue full")]
    assert dropped == [f"event command queue full (16 waiting): {events[1 + QUEUE_BOUND]} not run"]
    assert all(r[:3] == r[3:6] for r in runs()), runs()
    log.wait(r"^event command queue has room again: \d+ events were not run$", "notice")
    assert d.alive()
    harness.remove(HOLD)


if __name__ == "__main__":
    harness.main(globals())
