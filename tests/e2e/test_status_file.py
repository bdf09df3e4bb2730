"""The status file (/run/zelagent/status) through the real stack: on line, a
power failure with its countdown and alarm rows, lost contact with the UPS
service, and snmpd stopped and started again. Each state must be in the file
within a few poll cycles, the file replaced whole each time."""

import os
import stat
import time

import json

import harness
import prometheus
from harness import HOST_ADDRESS, wait_for
from test_monitor_power import start_monitored, status_polls
# At the top: a checkout under /tmp is hidden inside the sandbox.
from test_nut_source import start_nut

STATUS_FILE = "/run/zelagent/status"
EXIT_STALE, EXIT_NOT_BELIEVED, EXIT_NO_CONTACT, EXIT_NO_STATUS_FILE = 3, 4, 5, 7


def zelstatus(*args: str):
    return harness.run([harness.UPS_DIR + "/zelstatus", *args])


def metrics(text: str) -> list:
    """The samples of zelstatus --prometheus, after promtool check metrics accepts them."""
    prometheus.require()
    cp = prometheus.promtool("check", "metrics", input_text=text)
    assert cp.returncode == 0 and not (cp.stdout + cp.stderr).strip(), (cp, text)
    return prometheus.parse_exposition(text)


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

    check_zelstatus_in_the_power_failure(sb)

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    wait_status(condition=2, line=2, countdown_minutes="none", alarms="none")


def check_zelstatus_in_the_power_failure(sb):
    cp = zelstatus()
    assert cp.returncode == 0 and not cp.stderr, cp
    report = {label.strip(): value for label, _, value in
              (row.partition(": ") for row in cp.stdout.splitlines())}
    assert report["condition"] == "3 (degraded)", cp.stdout
    assert report["line"] == "4 (power failure)", cp.stdout
    assert report["battery"] == "36 minutes" and report["shutdown delay"] == "5 minutes", cp.stdout
    assert report["countdown"] == "31 minutes left", cp.stdout
    assert report["battery charge"] == "unknown", cp.stdout
    assert "current" in report["status file"] and " s ago" in report["status file"], cp.stdout
    assert report["host agent"].startswith(f"{sb.mode} session up since "), cp.stdout
    assert report["UPS service"].startswith("contact ok, last answer "), cp.stdout
    assert "upsAlarmOnBattery" in report["alarms"], cp.stdout
    assert len(cp.stdout.splitlines()) <= 24, cp.stdout  # one screen

    cp = zelstatus("--json")
    assert cp.returncode == 0, cp
    v = json.loads(cp.stdout)
    assert (v["state"], v["condition"], v["line"], v["countdown_minutes"]) == (
        "current", 3, 4, 31), v
    assert v["battery_charge_percent"] is None and "upsAlarmOnBattery" in v["alarms"], v
    assert v["ups_name"] == "Test UPS" and v["session_state"] == "up", v
    assert 0 <= v["age_seconds"] <= v["stale_after_seconds"] == 15, v

    cp = zelstatus("--prometheus")
    assert cp.returncode == 0, cp
    m = metrics(cp.stdout)
    expected = {"zelagent_status_current": 1, "zelagent_condition": 3, "zelagent_on_battery": 1,
                "zelagent_battery_remaining_seconds": 36 * 60,
                "zelagent_countdown_remaining_seconds": 31 * 60, "zelagent_shutdown_delay_seconds": 300,
                "zelagent_contact_lost": 0, "zelagent_line_status": 4}
    assert {k: prometheus.value(m, k) for k in expected} == expected, cp.stdout
    assert prometheus.value(m, "zelagent_session_up", protocol=sb.mode) == 1, cp.stdout
    assert prometheus.value(m, "zelagent_alarm", alarm="upsAlarmOnBattery") == 1, cp.stdout
    assert prometheus.value(m, "zelagent_alarms_present") >= 1, cp.stdout
    assert abs(prometheus.value(m, "zelagent_last_update_seconds") - time.time()) < 5, cp.stdout

    # Into node_exporter's directory, replaced whole.
    target = "/run/zel/textfile/zelagent.prom"
    os.makedirs(os.path.dirname(target))
    cp = zelstatus("--prometheus", "--output", target)
    assert cp.returncode == 0 and not cp.stdout, cp
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644
    assert os.listdir(os.path.dirname(target)) == ["zelagent.prom"]
    assert prometheus.value(metrics(harness.read_text(target)), "zelagent_on_battery") == 1

    cp = zelstatus("--raw")
    assert (cp.returncode, cp.stdout) == (0, "3 4\n"), cp


@harness.timeout(180)
def test_lost_contact_and_back(sb):
    start_monitored(sb)
    wait_status(service_contact="ok")
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    silent = time.time()
    v = wait_status(90, service_contact="lost")
    # No answer since it went silent; the standard view's alarm row is there.
    assert int(v["service_last_answer"]) <= silent + 1, v
    wait_status(30, service_contact="lost", alarms="upsAlarmCommunicationsLost", condition=1)
    cp = zelstatus()
    assert cp.returncode == EXIT_NO_CONTACT, cp
    assert "contact LOST" in cp.stdout and "contact with the UPS service lost" in cp.stdout, cp
    cp = zelstatus("--prometheus")
    m = metrics(cp.stdout)
    assert cp.returncode == EXIT_NO_CONTACT, cp
    assert (prometheus.value(m, "zelagent_contact_lost"), prometheus.value(m, "zelagent_condition"),
            prometheus.value(m, "zelagent_status_current")) == (1, 1, 1), cp.stdout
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


def test_nut_source_gives_the_charge_and_its_alarms(sb):
    _, ups = start_nut(sb)
    v = wait_status(battery_charge_percent=100, battery_minutes=40, session_state="up")
    assert (v["condition"], v["line"], v["service_contact"]) == ("2", "2", "ok"), v
    ups.set(ups_status="OB LB RB", battery_charge="12", battery_runtime="300")
    v = wait_status(battery_charge_percent=12, line=4)
    for alarm in ("upsAlarmOnBattery", "upsAlarmLowBattery", "upsAlarmBatteryBad"):
        assert alarm in v["alarms"].split(), v
    m = metrics(zelstatus("--prometheus").stdout)
    assert prometheus.value(m, "zelagent_battery_charge_percent") == 12, m
    assert prometheus.value(m, "zelagent_alarm", alarm="upsAlarmBatteryBad") == 1, m


def test_status_file_none_writes_nothing(sb):
    conf = sb.ups_path("zelagent.conf")
    harness.write_text(conf, harness.read_text(conf) + "\nstatus_file = none\n", 0o600)
    start_monitored(sb)
    status_polls(sb)
    assert not os.path.exists(os.path.dirname(STATUS_FILE)), os.listdir("/run")
    # zelstatus says so plainly; the metrics say it too, and --raw still reads the segment.
    cp = zelstatus()
    assert cp.returncode == EXIT_NO_STATUS_FILE and not cp.stdout, cp
    assert cp.stderr == ("zelstatus: no status file /run/zelagent/status: zelagent is not "
                         "running, or runs with status_file = none (zelstatus --raw reads the "
                         "status segment)\n"), cp
    cp = zelstatus("--prometheus")
    assert cp.returncode == EXIT_NO_STATUS_FILE, cp
    assert [(s.name, s.value) for s in metrics(cp.stdout)] == [("zelagent_status_current", 0)]
    assert json.loads(zelstatus("--json").stdout) == {
        "status_file": STATUS_FILE, "state": "missing", "reason": cp.stderr[11:-1]}
    cp = zelstatus("--raw")
    assert (cp.returncode, cp.stdout) == (0, "2 2\n"), cp


def test_zelstatus_on_a_stale_gone_or_foreign_status_file(sb):
    # Status files written here by hand: (what, pid, age, format, mode, exit status, words).
    now = int(time.time())
    cases = [
        ("current", os.getpid(), 2, 1, 0o644, 0, None),
        ("stale", os.getpid(), 100, 1, 0o644, EXIT_STALE, "more than three poll cycles (15 s)"),
        ("daemon gone", 999999, 2, 1, 0o644, EXIT_STALE, "(pid 999999) is no longer running"),
        ("unknown format", os.getpid(), 2, 2, 0o644, EXIT_NO_STATUS_FILE, "not of the format"),
        ("writable by others", os.getpid(), 2, 1, 0o666, EXIT_NOT_BELIEVED, "not believed"),
    ]
    os.makedirs("/run/zel/st", mode=0o755)
    for what, pid, age, fmt, mode, status, words in cases:
        path = f"/run/zel/st/{what.replace(' ', '-')}"
        # A name and a text with the characters JSON and label values escape.
        harness.write_text(path, f"format {fmt}\nwritten {now - age}\ndaemon_pid {pid}\n"
                                 "phase running\npoll_cycle_seconds 5.000\ncondition 2\nline 2\n"
                                 'ups_name Rack "A" \\ 1\nalarm_text \u00e9t\u00e9 \\n "x"\n'
                                 "alarms none\nservice_contact ok\nsession_protocol smux\n"
                                 "session_state up\n")
        os.chmod(path, mode)
        for args in ((), ("--json",), ("--prometheus",)):
            cp = zelstatus("--file", path, *args)
            assert cp.returncode == status, (what, args, cp)
            assert (words is None) == (cp.stderr == ""), (what, args, cp)
            assert words is None or words in cp.stderr, (what, args, cp)
            if args == ("--prometheus",):
                m = metrics(cp.stdout)
                current = prometheus.value(m, "zelagent_status_current")
                assert current == (1 if status == 0 else 0), (what, cp.stdout)
                if status in (0, EXIT_STALE):
                    info = [labels for labels, _ in prometheus.values(m, "zelagent_info")]
                    assert info[0]["ups_name"] == 'Rack "A" \\ 1', (what, cp.stdout)
            if args == ("--json",):
                v = json.loads(cp.stdout)
                if status in (0, EXIT_STALE):
                    assert (v["ups_name"], v["alarm_text"], v["alarms"]) == (
                        'Rack "A" \\ 1', '\u00e9t\u00e9 \\n "x"', []), (what, v)


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
