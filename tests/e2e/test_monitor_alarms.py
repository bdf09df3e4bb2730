"""UPS monitoring through the real agent: status bytes other than the power
lines, a UPS service that is not ready or silent, and an alert file edited
while the daemon runs."""

import os
import re

import harness
from harness import HOST_ADDRESS, HOSTNAME, wait_for
from test_monitor_power import (ALARM, CONDITION, LINE, alert, check_trap, mib, start_monitored,
                                status_polls, wait_segment, wait_traps)


def requests_seen(sb, count: int = 2) -> None:
    """Waits until the simulator has received count more requests of any
    kind: that many poll cycles have begun since."""
    base = sb.zelsim.show()["requests"]
    wait_for(lambda: sb.zelsim.show()["requests"] >= base + count, 30,
             f"{count} more requests")


# status byte, new value, trap, alert message it carries (None: no text),
# condition after it; applied in this order
STEPS = [
    (5, 2, 13, 18, 4),
    (5, 0, 14, 19, 2),
    (1, 1, 14, 12, 3),      # byte 1 is reported when it changes alone
    (14, 1, 12, None, 4),   # its own trap, no text
    (6, 1, 14, 20, 4),      # a set byte never lowers a failed condition
]


def test_status_bytes_raise_their_alarms(sb):
    start_monitored(sb)
    codes = []
    text = ""
    for byte, value, trap, message, condition in STEPS:
        step = f"byte {byte} to {value}"
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, str(byte), str(value))
        codes.append(trap)
        got = wait_traps(sb, codes, 30)[-1]
        if message is None:
            check_trap(got, trap)
        else:
            text = alert(message)
            check_trap(got, trap, (ALARM, text))
        assert mib(CONDITION, LINE, ALARM) == {CONDITION: condition, LINE: 2, ALARM: text}, step
        wait_segment((condition, 2))


def test_not_ready_service_sets_status_zero_until_it_answers(sb):
    start_monitored(sb)
    sb.zelsim.ctl("answer", HOST_ADDRESS, "status", "7")
    check_trap(wait_traps(sb, [14], 30)[0], 14, (ALARM, alert(10)))
    assert mib(CONDITION, ALARM) == {CONDITION: 3, ALARM: alert(10)}
    # The daemon keeps asking, every 2 s, and finishes no poll cycle meanwhile:
    # the segment still shows the last cycle's status.
    status_polls(sb, 2)
    assert harness.status_words() == (2, 2)
    assert mib(CONDITION) == {CONDITION: 3}

    sb.zelsim.ctl("answer", HOST_ADDRESS, "status", "0")
    check_trap(wait_traps(sb, [14, 14], 30)[1], 14, (ALARM, alert(11)))
    assert mib(CONDITION, LINE, ALARM) == {CONDITION: 2, LINE: 2, ALARM: alert(11)}


def test_silent_service_is_lost_contact_until_it_answers_again(sb):
    # A status byte the daemon gives no meaning: the vector is not all zero,
    # and its changes are never reported.
    start_monitored(sb, extra="status = 40 1\n")
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    wait_for(lambda: mib(CONDITION) == {CONDITION: 1}, 60, "condition 1 (contact lost)")
    wait_segment((1, 2))
    # Its answers end the lost contact: the condition is the analysis's again.
    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    wait_for(lambda: mib(CONDITION) == {CONDITION: 2}, 60, "condition 2")
    wait_segment((2, 2))
    assert sb.snmptrapd.enterprise_traps() == []


def test_alert_file_edited_while_running(sb):
    start_monitored(sb)
    cfg = sb.ups_path("alert.cfg")
    loaded = os.stat(cfg).st_mtime_ns
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "5", "1")
    check_trap(wait_traps(sb, [14], 30)[0], 14, (ALARM, alert(18)))

    source = harness.read_text(sb.ups_path("alert.txt"))
    for number in (18, 19):
        source, n = re.subn(rf"^{number}:.*$", f"{number}: $MACHINE: edited $MSGNUM", source,
                            flags=re.M)
        assert n == 1
    edited = os.path.join(harness.SCRATCH, "edited.txt")
    harness.write_text(edited, source)
    harness.run([sb.ups_path("zelalert"), "compile", edited, cfg], check=True)

    # Within the second of the version loaded: not noticed.
    os.utime(cfg, ns=(loaded, loaded))
    requests_seen(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "5", "0")
    check_trap(wait_traps(sb, [14, 14], 30)[1], 14, (ALARM, alert(19)))

    later = loaded + 60 * 10**9
    os.utime(cfg, ns=(later, later))
    requests_seen(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "5", "1")
    check_trap(wait_traps(sb, [14, 14, 14], 30)[2], 14, (ALARM, f"{HOSTNAME}: edited 18"))
    assert mib(ALARM) == {ALARM: f"{HOSTNAME}: edited 18"}


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
