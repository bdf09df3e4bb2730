"""One daemon at a time: a second start while one runs is refused at once
(exit status 1, one line on standard error) and changes nothing of the
running one (pid file, session, registration, status segment, polling); a
pid file left by a daemon that died does not stand in the way."""

import os
import re
import signal
import time

import harness
from harness import read_bytes, wait_for

PIDFILE = "/etc/zelagent.pid"
LINE = harness.VXLUPS + ".2.1.0"


def pidfile_state():
    st = os.stat(PIDFILE)
    return read_bytes(PIDFILE), st.st_ino, st.st_mtime_ns


@harness.timeout(180)
def test_second_start_refused_first_untouched(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(2))
    first = sb.start_stack("-pA")
    assert first.wait_launcher() == 0
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    wait_for(sb.snmpd.peer_connected, 20, "the session with snmpd")
    before = pidfile_state()
    assert before[0] == f"{first.pid}\n".encode()
    segment = harness.segment_info()
    sessions = len(first.sockets())
    for args in (("-pA",), ()):
        t0 = time.monotonic()
        second = sb.start_daemon(*args, wait=False, clear_pidfile=False)
        assert second.wait_launcher() == 1
        # Refused before the fork: no 5 s settle, no child.
        assert time.monotonic() - t0 < 3, time.monotonic() - t0
        err = second.stderr().decode()
        assert re.fullmatch(rf"zelagent: already running as pid {first.pid} "
                            rf"\({PIDFILE} is locked by it\): not started\n", err), err
        assert second.stdout() == b""
    assert pidfile_state() == before
    assert harness.segment_info() == segment
    assert first.alive() and len(first.sockets()) == sessions
    r = harness.snmpget(LINE)
    assert r.ok() and r.value(LINE) == 2, r
    assert "duplicate" not in sb.snmpd.log().lower(), sb.snmpd.log()[-2000:]
    # Only the running daemon's processes exist.
    assert [p for p in harness.pid_namespace_processes()
            if harness.proc_stat(p)["comm"] == "zelagent"] == [first.pid]


@harness.smux_only("the pid file lies before the session")
def test_stale_pid_file_does_not_block(sb):
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    first = sb.start_daemon("-pA")
    dead = first.pid
    first.kill(signal.SIGKILL)
    wait_for(lambda: first.poll_exit() is not None, 10, "the killed daemon collected")
    assert read_bytes(PIDFILE) == f"{dead}\n".encode(), "the dead daemon's pid file stays"
    # A longer pid in the file than the new one: the file is emptied first.
    harness.write_text(PIDFILE, "4194303\n")
    second = sb.start_daemon("-pA", clear_pidfile=False)
    assert second.wait_launcher() == 0 and second.stderr() == b""
    assert read_bytes(PIDFILE) == f"{second.pid}\n".encode()
    # Ended in good order, the lock goes with it: a start right after works.
    second.hangup()
    assert second.wait_exit() == 0
    third = sb.start_daemon("-pA", clear_pidfile=False)
    assert read_bytes(PIDFILE) == f"{third.pid}\n".encode()


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
