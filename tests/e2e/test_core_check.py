"""Bad settings are never silent: each unknown key, bad value or bad line
of zelagent.conf is warned about at the start with its file and line and
what is used instead (the starting terminal and the log). `zelagent -t`
reads every input file the daemon would, says each fault, ends 0 or 1 and
starts nothing."""

import os
import re
import time

import harness
from harness import COMM_PATH, PEERS_PATH, UPS_DIR, read_bytes, wait_for

CONF = f"{UPS_DIR}/zelagent.conf"

# (line, the warning) as an operator writes them wrong.
BAD_LINES = [
    ("log_level = verbose", 'log_level = "verbose": not emerg, alert, crit, err, warning, '
                            "notice, info or debug; using info (the default)"),
    # The shipped file sets it earlier: that value stays.
    ("standard_ups_mib = maybe", 'standard_ups_mib = "maybe": not yes or no; using yes'),
    ("event_comand = /opt/ups/zelevent.sh", 'unknown key "event_comand" (event_command?): line ignored'),
    # A secret's value is never shown: the earlier line's value stays.
    ("credential_index_key = 300", "credential_index_key: not a number from 0 to 255 (decimal or "
                                   "0x hexadecimal); using the value of line {index_line}"),
    ("master_protocol = snmp", 'master_protocol = "snmp": not smux, agentx or auto; using smux (the default)'),
    ("event_command = zelevent.sh", 'event_command = "zelevent.sh": not an absolute path; using none (the default)'),
    ("just some words", 'not a "key = value" line: ignored'),
]


def write_bad_settings() -> list[str]:
    """The shipped settings with the bad lines added; the warnings, in order,
    with their file:line."""
    text = harness.read_text(CONF)
    lines = text.splitlines()
    index_line = next(i + 1 for i, ln in enumerate(lines) if ln.startswith("credential_index_key"))
    expected = []
    for line, warning in BAD_LINES:
        lines.append(line)
        expected.append(f"{CONF}:{len(lines)}: " + warning.format(index_line=index_line))
    harness.write_text(CONF, "\n".join(lines) + "\n", 0o600)
    return expected


def test_settings_faults_warned_at_start_daemon_uses_the_defaults(sb):
    log = sb.listen_syslog()
    expected = write_bad_settings()
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    d = sb.start_daemon("-pA")
    assert d.wait_launcher() == 0
    assert d.stderr().decode().splitlines() == [f"zelagent: {w}" for w in expected], d.stderr()
    for w in expected:
        log.wait("^" + re.escape(w) + "$", "warning")
    # What it said it uses: SMUX, the standard view on, the shipped key.
    wait_for(lambda: harness.snmpget(harness.VXLUPS + ".2.2.0").value(harness.VXLUPS + ".2.2.0")
             == "Test UPS", 40, "the start-up fetch through the logon")
    r = harness.snmpget("1.3.6.1.2.1.33.1.1.1.0")
    assert r.ok(), r
    assert sb.snmpd.peer_connected()


def test_shipped_settings_start_without_a_word(sb):
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    d = sb.start_daemon()
    assert d.wait_launcher() == 0 and d.stderr() == b"", d.stderr()


def starts_nothing() -> None:
    assert not os.path.exists("/etc/zelagent.pid")
    assert harness.segment_info() is None
    assert not os.path.exists(f"{UPS_DIR}/zelagent.cfg"), "the poll count file was made"
    assert [p for p in harness.pid_namespace_processes()
            if harness.proc_stat(p)["comm"] == "zelagent"] == []


def test_check_mode_in_order(sb):
    log = sb.listen_syslog()
    t0 = time.monotonic()
    status, out, err = sb.run_daemon("-t")
    assert (status, out, err) == (0, b"zelagent: the files the daemon reads are in order\n", b""), \
        (status, out, err)
    assert time.monotonic() - t0 < 3, "it waited as a detaching start does"
    starts_nothing()
    # With -p too: the rate is taken, the check the same.
    assert sb.run_daemon("-pA", "-t")[0] == 0
    assert log.records() == [], "the check wrote to the system log"


@harness.timeout(120)
def test_check_mode_says_every_fault_and_fails(sb):
    log = sb.listen_syslog()
    write_bad_settings()
    harness.write_text(CONF, harness.read_text(CONF).replace("fallback_community = tarvel\n", ""),
                       0o600)
    hook = "/run/zel/hook.sh"
    harness.write_text(hook, "#!/bin/sh\n", 0o644)
    harness.write_text(CONF, harness.read_text(CONF) + f"event_command = {hook}\n", 0o600)
    harness.write_text(PEERS_PATH, '"other" 1.3.6.1.4.1.646.12.2 "pw"\n', 0o600)
    harness.write_text(COMM_PATH, "public 0.0.0.0 READ\n", 0o600)
    harness.write_bytes(f"{UPS_DIR}/alert.cfg", read_bytes(f"{UPS_DIR}/alert.cfg")[:148 * 100])
    harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", b"\x05\x00")
    harness.write_text(f"{UPS_DIR}/vxlups.defs", "-- nothing here\n")
    cfg_before = read_bytes(f"{UPS_DIR}/zelagent.cfg")
    status, out, err = sb.run_daemon("-t", timeout=20)
    text = err.decode()
    faults = text.splitlines()
    assert status == 1, (status, out, err)
    assert out == f"zelagent: {len(faults)} faults in the files the daemon reads\n".encode(), out
    conf_faults = [f for f in faults if f.startswith(CONF + ":")]
    assert len(conf_faults) == len(BAD_LINES), text
    for line, (bad, _) in zip(conf_faults, BAD_LINES):
        number = int(line.split(":")[1])
        assert harness.read_text(CONF).splitlines()[number - 1] == bad, (line, bad)
    for pattern in (
            rf"^{re.escape(hook)}: not executable \(event_command\): the events run no command$",
            rf"^{PEERS_PATH}: no SMUX peer entry \"zelagent\"",
            rf"^{COMM_PATH}: no WRITE line .*no fallback_community in {CONF}",
            rf"^{UPS_DIR}/alert.cfg: 14800 bytes, not the 162 records of 148 bytes",
            rf"^{UPS_DIR}/zelagent.cfg .*: poll count \d+ \(the default\) used$",
            rf"^{UPS_DIR}/vxlups.defs: "):
        assert re.search(pattern, text, re.M), (pattern, text)
    assert len(faults) == len(BAD_LINES) + 6, text
    # Nothing started, nothing written, nothing logged.
    assert not os.path.exists("/etc/zelagent.pid")
    assert harness.segment_info() is None
    assert read_bytes(f"{UPS_DIR}/zelagent.cfg") == cfg_before
    assert log.records() == []


def test_check_mode_missing_files(sb):
    for path in (CONF, PEERS_PATH, f"{UPS_DIR}/vxlups.defs", f"{UPS_DIR}/alert.cfg"):
        os.unlink(path)
    status, out, err = sb.run_daemon("-t")
    text = err.decode()
    assert status == 1, (status, out, err)
    for path in (CONF, PEERS_PATH, f"{UPS_DIR}/vxlups.defs", f"{UPS_DIR}/alert.cfg"):
        assert re.search(rf"^{re.escape(path)}: No such file or directory", text, re.M), (path, text)
    assert out == f"zelagent: {len(text.splitlines())} faults in the files the daemon reads\n".encode()


if __name__ == "__main__":
    harness.main(globals())
