"""The status file (/run/zelagent/status) through the real stack: on line, a
power failure with its countdown and alarm rows, lost contact with the UPS
service, and snmpd stopped and started again. Each state must be in the file
within a few poll cycles, the file replaced whole each time."""

import os
import stat
import time

import harness
from harness import HOST_ADDRESS, wait_for
from test_monitor_power import start_monitored, status_polls

STATUS_FILE = "/run/zelagent/status"


def read_status(path: str = STATUS_FILE) -> dict | None:
    """The file as key -> value; None when it is missing."""
    try:
        text = harness.read_text(path)
    except FileNotFoundError:
        return None
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        assert key not in values, f"{key} twice in {text!r}"
        values[key] = value
    return values


def wait_status(timeout: float = 30, **expected) -> dict:
    """Waits until the file holds every expected key with its value."""
    def holds():
        v = read_status()
        return v if v and all(v.get(k) == str(e) for k, e in expected.items()) else None

    try:
        return wait_for(holds, timeout, f"status file with {expected}")
    except AssertionError as e:
        raise harness.Fail(f"{e}; the file holds {read_status()}") from None


def test_on_line_then_power_failure_with_its_countdown(sb):
    d = start_monitored(sb, battery=3600, delay=5)
    v = wait_status(phase="running", session_state="up", service_contact="ok")
    assert v["format"] == "1" and v["daemon_pid"] == str(d.pid), v
    assert (v["condition"], v["line"], v["ups_name"]) == ("2", "2", "Test UPS"), v
    assert (v["battery_minutes"], v["shutdown_delay_minutes"], v["countdown_minutes"]) == (
        "36", "5", "none"), v
    assert (v["alarms_present"], v["alarms"]) == ("0", "none"), v
    assert v["session_protocol"] == sb.mode, v
    assert abs(int(v["written"]) - time.time()) < 5, v
    assert int(v["service_last_answer"]) <= int(v["written"]), v
    st = os.stat(STATUS_FILE)
    assert stat.S_IMODE(st.st_mode) == 0o644 and st.st_uid == os.geteuid(), st
    assert stat.S_IMODE(os.stat(os.path.dirname(STATUS_FILE)).st_mode) == 0o755
    assert os.listdir(os.path.dirname(STATUS_FILE)) == ["status"]

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    v = wait_status(condition=3, line=4, countdown_minutes=31, line_text="power-failure")
    assert "upsAlarmOnBattery" in v["alarms"].split(), v
    assert v["alarm_text"] and "31" in v["alarm_text"], v

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_status(condition=2, line=2, countdown_minutes="none", alarms="none")


@harness.timeout(180)
def test_lost_contact_and_back(sb):
    start_monitored(sb)
    wait_status(service_contact="ok")
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    silent = time.time()
    v = wait_status(90, service_contact="lost")
    # No answer since it went silent; the standard view's alarm row is there.
    assert int(v["service_last_answer"]) <= silent + 1, v
    wait_status(30, service_contact="lost", alarms="upsAlarmCommunicationsLost")
    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    v = wait_status(60, service_contact="ok", alarms="none")
    assert int(v["service_last_answer"]) > silent, v


def test_stopped_host_agent_is_written_at_once(sb):
    start_monitored(sb)
    v = wait_status(session_state="up")
    up_since = int(v["session_since"])
    stopped = time.time()
    sb.snmpd.stop()
    v = wait_status(10, session_state="down")
    assert int(v["session_since"]) >= int(stopped), v
    assert int(v["session_since"]) >= up_since, v
    sb.snmpd.start()
    v = wait_status(60, session_state="up")
    assert int(v["session_since"]) >= int(stopped), v


def test_status_file_none_writes_nothing(sb):
    conf = sb.ups_path("zelagent.conf")
    harness.write_text(conf, harness.read_text(conf) + "\nstatus_file = none\n", 0o600)
    start_monitored(sb)
    status_polls(sb)
    assert not os.path.exists(os.path.dirname(STATUS_FILE)), os.listdir("/run")


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
