"""UPS monitoring through the real agent: a power failure staged in the UPS
simulator gives its traps, the MIB values and the shared status; the shutdown
countdown announces the minutes left once a minute; the return of the power
cancels it. The helpers here serve test_monitor_alarms.py too.

Every daemon runs with ten ticks a second and two ticks a poll period, so the
simulator is asked for the status vector about every two seconds."""

import os
import re

import harness
from harness import HOST_ADDRESS, HOSTNAME, SYS_NAME, SYS_UPTIME, VXLUPS, Fail, le32, wait_for

CONDITION = VXLUPS + ".1.3.0"
LINE = VXLUPS + ".2.1.0"
BATTERY = VXLUPS + ".2.3.0"
ALARM = VXLUPS + ".2.6.0"
POLL_RATE = "-pA"
POLL_COUNT = 2


def alert(number: int, minutes: int | None = None) -> str:
    """The shipped text of an alert message as the daemon fills it in."""
    texts = {}
    for line in harness.read_text(os.path.join(harness.UPS_DIR, "alert.txt")).splitlines():
        m = re.match(r"\s*(\d+):\s*(.*?)\s*$", line)
        if m:
            texts[int(m.group(1))] = m.group(2)
    text = texts[number].replace("$MSGNUM", str(number)).replace("$MACHINE", HOSTNAME)
    if minutes is not None:
        text = text.replace("$MINUTES", str(minutes))
    assert "$" not in text, text
    return text


def sim_config(battery: int = 3600, delay: int = 5, extra: str = "") -> str:
    """One UPS service on this host; battery is the raw battery value (100
    per minute), delay the automatic shutdown delay in minutes."""
    return (f"[host {HOST_ADDRESS}]\nname = {HOSTNAME}\nidentity = \"Test UPS\"\n"
            f"battery_value = {battery}\nbattery_valid = 1\ndelay = {delay}\n{extra}")


def start_monitored(sb, **config) -> harness.Daemon:
    """The whole stack with a fast poll; returns once the daemon has read the
    two values every trap carries, published its first status and analysed
    a status vector of the simulator."""
    harness.require_installed("zelsim", "zelsimctl", "alert.cfg", "alert.txt")
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(POLL_COUNT))
    d = sb.start_stack(POLL_RATE, zelsim_config=sim_config(**config))
    for answer in ("zelgetsy.ans", "zelgetfl.ans"):
        wait_for(lambda: "Value: " in harness.read_text(sb.ups_path(answer)), 30,
                 f"the value in {answer}")
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    status_polls(sb)
    return d


def status_polls(sb, count: int = 2) -> None:
    """Waits until the simulator has answered count more status-vector
    requests: every change staged before has been analysed."""
    base = sb.zelsim.requests("status")
    wait_for(lambda: sb.zelsim.requests("status") >= base + count, 30,
             f"{count} more status-vector polls")


def code(trap) -> int | None:
    prefix = VXLUPS + ".0."
    if trap.trap_oid and trap.trap_oid.startswith(prefix):
        return int(trap.trap_oid[len(prefix):])
    return None


def wait_traps(sb, codes: list[int], timeout: float) -> list:
    """Waits for the daemon's traps to be exactly these specific codes, in
    this order (a wrong or extra trap fails at once); returns them."""

    def got():
        traps = sb.snmptrapd.enterprise_traps()
        seen = [code(t) for t in traps]
        if seen != codes[:len(seen)]:
            raise Fail(f"traps {seen}, expected {codes}: {traps}")
        return traps if len(traps) == len(codes) else None

    return wait_for(got, timeout, f"traps {codes}", interval=0.1)


def check_trap(trap, specific: int, *extra) -> None:
    """The trap's bindings: the host name (the agent's answer), the host condition (2 in the test agent), then extra (OID, value)."""
    assert code(trap) == specific, trap
    got = [(b.oid, b.value) for b in trap.payload()]
    assert got == [(SYS_NAME, HOSTNAME), (harness.HOST_CONDITION_OID, 2), *extra], trap


def mib(*oids: str) -> dict:
    r = harness.snmpget(*oids)
    assert r.ok(), r
    return r.values()


def wait_segment(words: tuple[int, int], timeout: float = 20) -> None:
    wait_for(lambda: harness.status_words() == words, timeout, f"status segment {words}")


@harness.timeout(240)
def test_power_failure_counts_down_to_the_last_minute(sb):
    # 3 battery minutes less a delay of 1: a countdown of 2 minutes.
    start_monitored(sb, battery=300, delay=1)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    failure, first_step = wait_traps(sb, [6, 14], 30)
    check_trap(failure, 6, (BATTERY, 3))
    check_trap(first_step, 14, (ALARM, alert(0, minutes=2)))
    assert mib(LINE, CONDITION, BATTERY, ALARM) == {
        LINE: 4, CONDITION: 3, BATTERY: 3, ALARM: alert(0, minutes=2)}
    wait_segment((3, 4))
    cp = harness.run([sb.ups_path("zelstatus"), "--raw"])
    assert (cp.returncode, cp.stdout.split()) == (0, ["3", "4"]), cp

    # The next step comes a minute later: the last minute, then the one
    # trap that announces it.
    *_, last_step, last_minute = wait_traps(sb, [6, 14, 13, 8], 100)
    check_trap(last_step, 13, (ALARM, alert(1)))
    check_trap(last_minute, 8)
    # A minute apart by the agent's clock (hundredths of a second).
    waited = last_step.value(SYS_UPTIME) - first_step.value(SYS_UPTIME)
    assert 5950 <= waited <= 9000, f"{waited / 100} s between the countdown steps"
    assert mib(LINE, CONDITION, ALARM) == {LINE: 4, CONDITION: 3, ALARM: alert(1)}
    assert harness.status_words() == (3, 4)


@harness.timeout(240)
def test_countdown_follows_a_falling_battery(sb):
    # 1234 battery minutes less a delay of 5: 1229 minutes announced at once.
    start_monitored(sb, battery=123400, delay=5)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    check_trap(wait_traps(sb, [6, 14], 30)[1], 14, (ALARM, alert(0, minutes=1229)))
    # The battery now lasts 8 minutes: the next step announces what is left
    # of it after the delay, not 1228.
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "800")
    check_trap(wait_traps(sb, [6, 14, 14], 100)[2], 14, (ALARM, alert(0, minutes=3)))
    # Down to 3 minutes, less than the delay: the last minute comes next.
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "300")
    *_, last_step, last_minute = wait_traps(sb, [6, 14, 14, 13, 8], 100)
    check_trap(last_step, 13, (ALARM, alert(1)))
    check_trap(last_minute, 8)


# The countdown's start as the operations guide gives it: (raw battery value,
# delay, host shutdown minutes, the traps of the failure, the first step's minutes).
COUNTDOWN_START_CASES = {
    "battery_less_the_delay": (1000, 4, 7, [6, 14], 6),
    "battery_not_longer_than_the_delay": (400, 5, 7, [6, 13, 8], 1),
    "no_delay_host_shutdown_minutes": (3600, "off", 4, [6, 14], 4),
    "no_delay_battery_shorter_than_the_host_shutdown": (300, "off", 10, [6, 14], 3),
}


def make_countdown_start_case(name, battery, delay, host_shutdown, traps, minutes):
    @harness.smux_only("the countdown's length does not depend on the session")
    def test(sb):
        start_monitored(sb, battery=battery, delay=delay, extra=f"host_shutdown = {host_shutdown}\n")
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
        step = wait_traps(sb, traps, 30)[1]
        check_trap(step, traps[1], (ALARM, alert(0, minutes=minutes) if minutes > 1 else alert(1)))

    test.__name__ = f"test_countdown_start_{name}"
    return test


for _name, _case in COUNTDOWN_START_CASES.items():
    globals()[f"test_countdown_start_{_name}"] = make_countdown_start_case(_name, *_case)


def test_a_second_failure_counts_down_at_once(sb):
    start_monitored(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_traps(sb, [6, 14], 30)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_traps(sb, [6, 14, 7, 14], 30)
    # The power fails again well within the minute of the first countdown
    # step: the new failure's first step comes at once, on its own schedule.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    *_, failure, first_step = wait_traps(sb, [6, 14, 7, 14, 6, 14], 30)
    check_trap(first_step, 14, (ALARM, alert(0, minutes=31)))
    waited = first_step.value(SYS_UPTIME) - failure.value(SYS_UPTIME)
    assert waited <= 100, f"{waited / 100} s between the failure and its first step"


def test_power_returns_while_the_second_line_still_fails(sb):
    # 36 battery minutes less a delay of 5: 31 minutes announced at once.
    start_monitored(sb)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    check_trap(wait_traps(sb, [6, 14], 30)[1], 14, (ALARM, alert(0, minutes=31)))
    # The second line failing during the same failure is not a new failure.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "3", "1")
    status_polls(sb)
    assert mib(LINE, CONDITION) == {LINE: 4, CONDITION: 3}

    # One line back is the return of the power.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    *_, returned, text = wait_traps(sb, [6, 14, 7, 14], 30)
    check_trap(returned, 7)
    check_trap(text, 14, (ALARM, alert(2)))
    assert mib(LINE, CONDITION, ALARM) == {LINE: 2, CONDITION: 2, ALARM: alert(2)}
    wait_segment((2, 2))


def test_status_three_announces_the_last_minute_once(sb):
    start_monitored(sb)
    # A line status of 3 is the last minute at once: no countdown starts.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "3", "3")
    last_minute, failure = wait_traps(sb, [8, 6], 30)
    check_trap(last_minute, 8)
    check_trap(failure, 6, (BATTERY, 36))
    status_polls(sb)
    assert mib(LINE, CONDITION) == {LINE: 4, CONDITION: 3}
    # Another byte at 3 later: its own alarm, but trap 8 only ever once.
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "7", "3")
    check_trap(wait_traps(sb, [8, 6, 13], 30)[2], 13, (ALARM, alert(22)))
    assert mib(LINE, CONDITION) == {LINE: 4, CONDITION: 4}
    wait_segment((4, 4))


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
