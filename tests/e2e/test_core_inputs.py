"""Files that are not what they should be, and starts that would go on in a
degraded state: a FIFO or a device where the daemon expects one of its
files, a pid file that is a symbolic link, too few descriptors. Each ends
the daemon promptly with status 1 and its reason; none hangs or spins.

During its start-up the daemon hands its reason to the started process,
which prints it; the files read later (community list, alert texts) are
reported on the daemon's own standard error, by then /dev/null: those cases
bind a regular file over /dev/null (this test's own mount namespace) to read
what the daemon wrote there."""

import os
import re
import time

import harness
from harness import PEERS_PATH, SCRATCH, UPS_DIR, wait_for

DEFS = os.path.join(UPS_DIR, "vxlups.defs")
SETTINGS = os.path.join(UPS_DIR, "zelagent.conf")
POLL_FILE = os.path.join(UPS_DIR, "zelagent.cfg")
ALERTS = os.path.join(UPS_DIR, "alert.cfg")
# From the fork to the end of a daemon that finds a bad file at start-up; a
# hang (the FIFO) or a spin (/dev/zero) runs far past it.
PROMPT_SECONDS = 4.0


def replace_with(path: str, kind: str) -> bytes | None:
    """Puts a FIFO or a link to /dev/zero where path was; the old bytes."""
    saved = harness.read_bytes(path)
    harness.remove(path)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    else:
        os.symlink("/dev/zero", path)
    return saved


def restore(path: str, saved: bytes | None) -> None:
    harness.remove(path)
    if saved is not None:
        harness.write_bytes(path, saved, 0o600)


def ends_promptly_with_reason(sb, what: str, reason: str, pid_file: bool) -> None:
    # The started process ends as soon as the daemon does, with its status
    # and its reason; a hang (the FIFO) or a spin (/dev/zero) would keep it
    # for its whole wait with status 0.
    started = time.monotonic()
    d = sb.start_daemon(wait=False)
    status = d.wait_launcher(PROMPT_SECONDS + 5)
    took = time.monotonic() - started
    err = d.stderr().decode(errors="replace")
    assert status == 1, f"{what}: status {status} after {took:.1f} s, stderr {err!r}"
    assert took < PROMPT_SECONDS, f"{what}: ended only after {took:.1f} s"
    assert reason in err, f"{what}: {err!r}"
    # The poll count is read once the pid file is written; the rest before.
    assert os.path.exists(d.pid_file) == pid_file, f"{what}: pid file"


def test_start_up_files_that_are_no_regular_files(sb):
    cases = [
        ("FIFO peers file", PEERS_PATH, "fifo",
         f"cannot read the SMUX peers file {PEERS_PATH}: a FIFO, not a regular file"),
        ("peers file on /dev/zero", PEERS_PATH, "zero",
         f"cannot read the SMUX peers file {PEERS_PATH}: a character device, not a regular file"),
        ("FIFO defs file", DEFS, "fifo",
         f"cannot load the MIB definitions {DEFS}: a FIFO, not a regular file"),
        ("defs file on /dev/zero", DEFS, "zero",
         f"cannot load the MIB definitions {DEFS}: a character device"),
        ("FIFO poll count file", POLL_FILE, "fifo", f"poll count file: {POLL_FILE}: a FIFO"),
    ]
    for what, path, kind, reason in cases:
        saved = replace_with(path, kind)
        try:
            ends_promptly_with_reason(sb, what, f"zelagent: {reason}", path == POLL_FILE)
        finally:
            restore(path, saved)
    # Without the daemon's first files in the way it starts as ever.
    d = sb.start_daemon()
    assert d.alive()


def test_files_read_before_the_detach_are_refused_on_the_terminal(sb):
    # The settings file and the pid file are looked at before the fork: the
    # started process itself ends with 1 and says why.
    link = "/etc/zelagent.pid"
    harness.write_text(os.path.join(SCRATCH, "elsewhere"), "4242\n")
    cases = [
        ("FIFO settings file", lambda: replace_with(SETTINGS, "fifo"),
         lambda saved: restore(SETTINGS, saved), f"zelagent: settings: {SETTINGS}: a FIFO"),
        ("settings on /dev/zero", lambda: replace_with(SETTINGS, "zero"),
         lambda saved: restore(SETTINGS, saved), "a character device, not a regular file"),
        ("pid file a symbolic link", lambda: os.symlink(os.path.join(SCRATCH, "elsewhere"), link),
         lambda _: harness.remove(link), f"zelagent: pid file {link} is a symbolic link"),
    ]
    for what, breakage, mend, reason in cases:
        saved = breakage()
        try:
            d = sb.start_daemon(wait=False, clear_pidfile=False)
            status = d.wait_launcher(5)
            err = d.stderr().decode(errors="replace")
            assert status == 1, f"{what}: status {status}, stderr {err!r}"
            assert reason in err, f"{what}: {err!r}"
            assert d.find_child() is None, f"{what}: forked all the same"
        finally:
            mend(saved)
    assert harness.read_text(os.path.join(SCRATCH, "elsewhere")) == "4242\n"


def test_too_few_descriptors_are_refused_before_the_detach(sb):
    zelagent = os.path.join(UPS_DIR, "zelagent")
    d = sb.start_daemon("--nofile=8:8", zelagent, argv0="/usr/bin/prlimit", wait=False)
    status = d.wait_launcher(5)
    err = d.stderr().decode(errors="replace")
    assert status == 1, err
    assert "zelagent: open-file limit 8 is too low" in err, err
    # At the floor it starts and finds its host address as ever.
    d = sb.start_daemon("--nofile=16:16", zelagent, argv0="/usr/bin/prlimit", wait=False)
    d.pid_file = "/etc/zelagent.pid"
    d._exe_comm = "zelagent"
    d.wait_started()
    assert d.alive()


def test_community_and_alert_files_that_are_fifos(sb):
    # Both are read once the logon is done, in the detached daemon: the
    # reason goes to the event log.
    log = sb.listen_syslog()
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    for what, path, reason in [
        ("FIFO community file", harness.COMM_PATH, f"community file: {harness.COMM_PATH}: a FIFO"),
        ("FIFO alert file", ALERTS, f"alert texts: {ALERTS}: a FIFO"),
    ]:
        saved = replace_with(path, "fifo")
        try:
            seen = len(log.records())
            d = sb.start_daemon(wait=False)
            assert d.wait_exit(30) == 1, what
            log.wait(r"^exit status 1: " + re.escape(reason), "err", after=seen)
        finally:
            restore(path, saved)


harness.main(globals())
