"""The AgentX session's life with the real snmpd as Debian starts it (SMUX
off, master agentx, its socket in the sandbox): the choice of `auto`, the
orderly end at the hang-up, a master restarted under GET load, and a daemon
stopped for longer than the master's time-out while snmpd keeps answering
its own objects."""

import os
import re
import signal
import threading
import time

import harness
from harness import AGENTX_SOCKET, SYS_NAME, VXLUPS, snmpget, wait_for

NAME = VXLUPS + ".2.2.0"
LINE = VXLUPS + ".2.1.0"


def set_mode(sb, mode, socket=AGENTX_SOCKET):
    conf = sb.ups_path("zelagent.conf")
    text = harness.read_text(conf)
    harness.write_text(conf, text + f"\nmaster_protocol = {mode}\nagentx_socket = {socket}\n", 0o600)


def smux_connected():
    return any(r["local"][1] == 199 and r["state"] == harness.TCP_ESTABLISHED
               for r in harness._net_table("tcp"))


def answered(oid=LINE, timeout=2):
    r = snmpget(oid, timeout=timeout)
    return r if r.ok() and r.bindings and r.bindings[0].type not in (
        "noSuchObject", "noSuchInstance") else None


def start(sb, mode="agentx", **snmpd):
    sb.start_snmptrapd()
    sb.start_snmpd(**snmpd)
    sb.start_zelsim(harness.standalone_config())
    set_mode(sb, mode)
    d = sb.start_daemon("-pA")
    wait_for(answered, 30, "an answer through the master")
    return d


def test_auto_takes_agentx_when_the_socket_is_there(sb):
    d = start(sb, "auto", agentx=True, smux=True)
    assert harness.agentx_connected() and not smux_connected(), "AgentX, not SMUX"
    assert d.alive()


def test_auto_takes_smux_without_a_socket(sb):
    d = start(sb, "auto", agentx=False, smux=True)
    assert smux_connected() and not harness.agentx_connected()
    # The master now offers AgentX as well: the next session goes that way.
    sb.snmpd.stop()
    sb.start_snmpd(agentx=True, smux=True)
    wait_for(harness.agentx_connected, 30, "the AgentX session after the restart")
    wait_for(answered, 30, "answers over AgentX")
    assert d.alive()


def test_agentx_needs_no_peers_file(sb):
    harness.remove(harness.PEERS_PATH)
    d = start(sb, agentx=True)
    def named():
        r = answered(NAME)
        return r is not None and r.value(NAME) == "Test UPS"

    wait_for(named, 30, "the UPS name")
    assert d.alive()


def test_bad_agentx_socket_ends_the_start(sb):
    set_mode(sb, "agentx", socket="tcp:no-such-host.invalid:705")
    status, _, err = sb.run_daemon("-pA", timeout=20)
    assert status == 1 and b"no-such-host.invalid" in err, (status, err)
    set_mode(sb, "agentx", socket="relative/path")
    status, _, err = sb.run_daemon("-pA", timeout=20)
    assert status == 1 and b"agentx_socket" in err, (status, err)


def test_hangup_unregisters_and_closes(sb):
    d = start(sb, agentx=True, debug="agentx/master")
    d.hangup()
    assert d.wait_exit() == 0
    wait_for(lambda: not harness.agentx_connected(), 10, "the session gone")
    r = snmpget(LINE)
    assert r.ok() and r.bindings[0].type in ("noSuchObject", "noSuchInstance"), r
    log = sb.snmpd.log()
    # The master took our close (its session number, not -1 for a
    # connection that just went away).
    assert re.search(r"closed \S+, \d+ okay", log), log[-3000:]


def test_tcp_master(sb):
    port_socket = "tcp:localhost:7050"
    sb.start_snmptrapd()
    sb.start_snmpd(agentx=True, agentx_socket="tcp:127.0.0.1:7050")
    sb.start_zelsim(harness.standalone_config())
    set_mode(sb, "agentx", socket=port_socket)
    d = sb.start_daemon("-pA")
    wait_for(answered, 30, "an answer over TCP")
    assert any(s["proto"] == "tcp" and s["remote"][1] == 7050 for s in d.sockets()), d.sockets()


@harness.timeout(400)
def test_master_restarted_under_get_load(sb):
    d = start(sb, agentx=True)
    stop = threading.Event()
    results = {"ok": 0, "other": 0}

    def load():
        while not stop.is_set():
            r = snmpget(LINE, timeout=1)
            results["ok" if r.ok() else "other"] += 1

    worker = threading.Thread(target=load)
    worker.start()
    try:
        for round_ in range(10):
            sb.snmpd.stop()
            sb.start_snmpd(agentx=True)
            wait_for(answered, 30, f"answers after restart {round_ + 1}")
    finally:
        stop.set()
        worker.join(30)
    assert d.alive()
    assert results["ok"] > 0, results
    harness.log(f"GETs under load: {results}")


def test_daemon_stopped_longer_than_the_timeout(sb):
    d = start(sb, agentx=True)
    pid = d.find_child()
    os.kill(pid, signal.SIGSTOP)
    try:
        # A request to the stopped daemon times out at the master; snmpd
        # answers its own objects meanwhile, each in well under its time-out.
        pending = threading.Thread(target=lambda: snmpget(LINE, timeout=8, retries=0))
        pending.start()
        time.sleep(0.5)
        deadline = time.monotonic() + 8
        while time.monotonic() < deadline:
            began = time.monotonic()
            r = snmpget(SYS_NAME, timeout=2)
            assert r.ok() and time.monotonic() - began < 2, r
            time.sleep(0.5)
    finally:
        os.kill(pid, signal.SIGCONT)
    pending.join(30)
    # Back: the session is made again if the master dropped it, and answers.
    wait_for(answered, 30, "answers after the resume")
    assert d.alive()


harness.main(globals())
