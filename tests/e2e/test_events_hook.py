"""The shutdown hook as installed: the settings file names the example event
command where the install put it, so uncommenting the line is all it takes;
an event command that cannot run is reported at the start (the starting
terminal and the log, at error priority) and the daemon runs on."""

import os
import re

import harness
from harness import HOST_ADDRESS, UPS_DIR
from test_monitor_power import start_monitored, wait_traps

HOOK_LINE = re.compile(r"(?m)^#event_command = (.*)$")


def test_shipped_hook_path_is_the_install_prefix(sb):
    log = sb.listen_syslog()
    conf_path = sb.ups_path("zelagent.conf")
    conf = harness.read_text(conf_path)
    m = HOOK_LINE.search(conf)
    assert m, conf
    # What `cmake --install --prefix` was given (the stage this run tests),
    # made absolute: the example itself, executable, lies there.
    installed = os.path.join(os.path.abspath(sb.prefix), "zelevent.sh")
    assert m.group(1) == installed, m.group(1)
    assert f"event_command = {installed}" in harness.read_text(os.path.join(UPS_DIR, "zelevent.sh"))
    if not os.access(installed, os.X_OK):
        harness.skip(f"{installed} is hidden inside the sandbox")
    # Uncommented as shipped: the hook runs at a power failure (it logs
    # through logger) and nothing says it cannot be started.
    harness.write_text(conf_path, HOOK_LINE.sub(r"event_command = \1", conf), 0o600)
    d = start_monitored(sb)
    assert d.stderr() == b"", d.stderr()
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_traps(sb, [6, 14], 30)
    harness.wait_for(lambda: any(r.text.startswith("UPS event power-failure, ")
                                 for r in log.records("zelevent")), 20, "the hook's log line")
    log.wait(r"^event command for power-failure done$", "info", timeout=20)
    assert not [r for r in log.records() if "cannot" in r.text or "event_command" in r.text], \
        log.records()


# (what is at the path, the reason the start gives)
BROKEN_HOOKS = {
    "missing": (None, "No such file or directory"),
    "directory": ("dir", "not a regular file"),
    "not_executable": ("0644", "not executable"),
}


@harness.timeout(200)
def test_unusable_event_command_reported_at_start_daemon_runs_on(sb):
    log = sb.listen_syslog()
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    base = harness.read_text(sb.ups_path("zelagent.conf"))
    for name, (kind, why) in BROKEN_HOOKS.items():
        path = f"/run/zel/hook-{name}"
        if kind == "dir":
            os.mkdir(path)
        elif kind is not None:
            harness.write_text(path, "#!/bin/sh\nexit 0\n", int(kind, 8))
        harness.write_text(sb.ups_path("zelagent.conf"), base + f"\nevent_command = {path}\n",
                           0o600)
        seen = len(log.records())
        d = sb.start_daemon("-pA")
        assert d.wait_launcher() == 0
        line = f"zelagent: event_command {path}: {why}: the events run no command until it is mended\n"
        assert d.stderr().decode() == line, (name, d.stderr())
        r = log.wait(rf"^event_command {re.escape(path)}: {why}", "err", after=seen)
        assert r is not None
        # The daemon itself is up: it answers over its session.
        harness.wait_for(lambda: harness.snmpget(harness.VXLUPS + ".2.1.0").ok(), 30,
                         "an answer from the daemon")
        d.hangup()
        assert d.wait_exit() == 0


if __name__ == "__main__":
    harness.main(globals())
