"""The hang-up signal ends the daemon in good order with status 0, whatever
it is doing: deregistering its subtree and closing the SMUX session first.
SIGTERM and SIGINT do the same."""

import os
import signal

import harness
from fakemaster import FakeMaster
from harness import VXLUPS, wait_for


def test_hangup_while_waiting_for_a_ups_server(sb):
    # No UPS service and no SNMP agent: the daemon stays in its logon.
    d = sb.start_daemon()
    d.wait_ipc_endpoints()
    assert d.wait_launcher() == 0
    harness.still_true(d.alive, 1.0, "the daemon waits for a UPS server")
    pid = d.pid
    d.hangup()
    assert d.wait_exit(timeout=5) == 0
    assert not os.path.exists(f"/proc/{pid}")
    # The pid file stays behind.
    assert harness.read_bytes(d.pid_file) == f"{pid}\n".encode()


def test_hangup_before_the_starting_process_returns(sb):
    # The starting process ends with the daemon, with its status, and says
    # that the daemon did not stay.
    d = sb.start_daemon()
    assert d.launcher.poll() is None
    d.hangup()
    assert d.wait_launcher(timeout=4) == 0
    assert d.stderr() == b"zelagent: the daemon ended before it settled (exit status 0)\n"
    assert d.wait_exit() == 0


def test_stop_signals_deregister_and_close_the_session(sb):
    master = FakeMaster().start()
    for n, sig in enumerate((signal.SIGHUP, signal.SIGTERM, signal.SIGINT)):
        d = sb.start_daemon()
        conn = master.wait_connection(index=n)
        conn.wait_pdu("open")
        register = conn.wait_pdu("register")
        assert (register["subtree"], register["operation"]) == (VXLUPS, 2), register
        conn.wait_pdu("trap")  # the cold start once the registration was granted
        count = len(conn.pdus)
        d.kill(sig)
        deregister = conn.wait_pdu("register", after=count)
        assert (deregister["subtree"], deregister["priority"], deregister["operation"]) == \
            (VXLUPS, -1, 0), (sig, deregister)
        close = conn.wait_pdu("close", after=count)
        assert close["reason"] == 0, sig
        assert conn.pdus.index(deregister) < conn.pdus.index(close)
        conn.wait_eof()
        assert d.wait_exit() == 0, sig


def test_hangup_with_snmpd_leaves_the_agent_serving(sb):
    snmpd = sb.start_snmpd(debug="smux")
    d = sb.start_daemon()
    snmpd.wait_log(r"accepted smux peer", 20)
    wait_for(lambda: snmpd.peer_connected(), 10, "the SMUX connection")
    d.hangup()
    assert d.wait_exit() == 0
    # snmpd's own account (-Dsmux): the subtree deleted, then a close "going down".
    snmpd.wait_log(r"smux_rreq_process\] operation 0\n(.*\n)*.*close from peer on fd \d+ reason 0",
                   10, "the deregistration and the close in snmpd's log")
    wait_for(lambda: not snmpd.peer_connected(), 10, "the SMUX connection to close")
    assert snmpd.running()
    answer = harness.snmpget(harness.SYS_NAME, VXLUPS + ".1.1.0")
    assert answer.value(harness.SYS_NAME) == harness.HOSTNAME, answer
    assert answer.binding(VXLUPS + ".1.1.0").type == "noSuchObject", answer


harness.main(globals())
