"""The daemon process: detaching, the pid file, where it finds its own
files, and the start-up failures that end it with status 1."""

import os
import shutil
import time

import harness
from harness import UPS_DIR, le32, read_bytes, wait_for


def test_detaches_into_its_own_session(sb):
    # A descriptor the starter leaves open must not survive in the daemon.
    marker = os.open("/tmp/inherited-marker", os.O_RDWR | os.O_CREAT, 0o600)
    os.dup2(marker, 40)
    started = time.monotonic()
    d = sb.start_daemon(pass_fds=(40,))
    pid = d.pid
    assert d.launcher.poll() is None, "the started process ended before its 5 s"
    assert harness.proc_stat(pid)["ppid"] == d.launcher.pid

    status = d.wait_launcher()
    took = time.monotonic() - started
    assert status == 0
    assert 4.5 <= took <= 9, f"the started process ended after {took:.1f} s"
    assert d.stdout() == b"" and d.stderr() == b""

    assert d.alive(), "the daemon did not outlive the started process"
    stat = d.stat()
    assert stat["session"] == pid and stat["pgrp"] == pid, stat
    assert stat["tty_nr"] == 0
    assert stat["ppid"] == 1  # re-parented to the namespace's init: the harness

    assert read_bytes(d.pid_file) == f"{pid}\n".encode()

    fds = d.fds()
    assert [fds.get(n) for n in (0, 1, 2)] == ["/dev/null"] * 3, fds
    assert 40 not in fds, fds
    # Its pid file stays open, locked against a second start.
    others = {n: link for n, link in fds.items() if n > 2 and not link.startswith("socket:")
              and link != d.pid_file}
    assert not others, f"descriptors beyond its sockets and its pid file: {others}"


def test_finds_its_files_by_program_path(sb):
    # (program as typed, working directory, PATH, where zelagent.cfg must appear, pid file)
    sb.copy_install("/opt/a", "smux.zelagent")
    sb.copy_install("/opt/b")
    sb.copy_install("/opt/c")
    sb.copy_install("/opt/d/bin")
    os.makedirs("/tmp/w")
    for name in ("vxlups.defs", "zelagent.conf", "alert.cfg", "zelget.sh", "zelset.sh"):
        if os.path.exists(os.path.join(UPS_DIR, name)):
            shutil.copy2(os.path.join(UPS_DIR, name), "/tmp/w")
    cases = [
        ("/opt/a/smux.zelagent", "/", None, "/opt/a/zelagent.cfg", "/etc/zelagent.pid"),
        ("./zelagent", "/opt/b", None, "/opt/b/zelagent.cfg", "/etc/zelagent.pid"),
        # Found through PATH: its files are those of the working directory.
        ("zelagent", "/tmp/w", "/opt/c:/usr/bin:/bin", "/tmp/w/zelagent.cfg", "/etc/zelagent.pid"),
        ("bin/zelagent", "/opt/d", None, "/opt/d/bin/zelagent.cfg", "/etc/zelagent.pid"),
    ]
    for argv0, cwd, path, cfg, pid_file in cases:
        env = sb.env("zelagent", {"PATH": path} if path else None)
        d = sb.start_daemon(argv0=argv0, cwd=cwd, env=env)
        assert d.pid_file == pid_file
        wait_for(lambda: read_bytes(cfg) == le32(25), 10, f"{argv0}: {cfg}")
        assert read_bytes(pid_file) == f"{d.pid}\n".encode(), argv0
        d.hangup()
        wait_for(lambda: not d.alive(), 10, f"{argv0}: the daemon to end")
    assert not os.path.exists("/opt/c/zelagent.cfg"), "the PATH start used the program's directory"
    assert not os.path.exists(os.path.join(UPS_DIR, "zelagent.cfg"))


def test_pid_file_named_after_the_program(sb):
    # "smux." is dropped only when something follows it.
    for program, pid_file in (("smux.upsd", "/etc/upsd.pid"), ("smux.", "/etc/smux..pid"),
                              ("ups-agent", "/etc/ups-agent.pid")):
        argv0 = sb.copy_install("/opt/p-" + program, program)
        d = sb.start_daemon(argv0=argv0)
        assert d.pid_file == pid_file
        assert read_bytes(pid_file) == f"{d.pid}\n".encode(), program
        d.hangup()
        wait_for(lambda: not d.alive(), 10, f"{program}: the daemon to end")


def test_fatal_start_up_errors_are_reported_by_the_started_process(sb):
    # The started process ends with the daemon's status and says why on its
    # standard error; the daemon itself writes no files.
    defs = os.path.join(UPS_DIR, "vxlups.defs")
    cases = [
        ("no peers file", lambda: harness.remove(harness.PEERS_PATH),
         "zelagent: cannot read the SMUX peers file /etc/netmgt/snmpd.peers: "
         "No such file or directory"),
        ("no zelagent entry", lambda: sb.write_peers(f'"otherpeer" {harness.PEER_OID} "pw"\n'),
         'zelagent: no SMUX peer entry "zelagent" in /etc/netmgt/snmpd.peers'),
        ("no MIB definitions", lambda: harness.remove(defs),
         f"zelagent: cannot load the MIB definitions {defs}"),
        ("no vxlUps object", lambda: harness.write_text(defs, "-- empty definitions\n"),
         f"zelagent: no vxlUps object in the MIB definitions {defs}"),
    ]
    saved_defs = read_bytes(defs)
    for what, breakage, reason in cases:
        sb.write_peers()
        harness.write_bytes(defs, saved_defs)
        breakage()
        started = time.monotonic()
        d = sb.start_daemon(wait=False)
        assert d.wait_launcher() == 1, what
        assert time.monotonic() - started < 4, f"{what}: the started process waited its 5 s"
        assert d.stderr().decode() == reason + "\n", (what, d.stderr())
        assert d.stdout() == b"", what
        assert d.wait_exit() == 1, what
        assert not os.path.exists(d.pid_file), f"{what}: pid file written"
        assert not os.path.exists(sb.ups_path("zelagent.cfg")), f"{what}: settings written"
    # Started through PATH, it looks for its definitions in the working
    # directory, not beside the program file.
    os.makedirs("/tmp/empty")
    harness.write_bytes(defs, saved_defs)
    sb.write_peers()
    d = sb.start_daemon(argv0="zelagent", cwd="/tmp/empty", wait=False,
                        env=sb.env("zelagent", {"PATH": UPS_DIR + ":/usr/bin:/bin"}))
    assert d.wait_launcher() == 1
    assert b"/tmp/empty/vxlups.defs" in d.stderr(), d.stderr()
    assert os.listdir("/tmp/empty") == []


harness.main(globals())
