"""The hang-up signal in every state the daemon can wait in: it ends with
status 0, promptly, after taking its subtree back from the agent."""

import os

import harness
from fakemaster import FakeMaster
from harness import HOST_ADDRESS, VXLUPS, le32, standalone_config, wait_for

HANGUP_BOUND = 5.0
UPS_CTL = os.path.join(harness.UPS_DIR, "zelsimctl")


def _quick_get_script(sb, extra=""):
    """A get script that answers at once without an SNMP agent (so the fake
    master can stand in for one); extra runs before it answers."""
    harness.write_text(sb.ups_path("zelget.sh"),
                       f'#!/bin/sh\n{extra}\nprintf "Value: 1\\n" > "$4"\nexit 0\n', 0o755)


def _registered(master):
    conn = master.wait_connection()
    conn.wait_pdu("register", predicate=lambda p: p["operation"] == 2)
    conn.wait_pdu("trap", timeout=15)
    return conn


def _hangup_and_check(d, conn):
    """Hangs up; the subtree is deleted and the session closed, then the
    daemon ends with status 0 within the bound."""
    count = len(conn.pdus)
    d.hangup()
    # Collecting the status may have to wait for the starting process.
    wait_for(lambda: not d.alive(), HANGUP_BOUND, "the daemon to end after the hang-up")
    assert d.wait_exit() == 0
    delete = conn.wait_pdu("register", after=count, predicate=lambda p: p["operation"] == 0)
    assert (delete["subtree"], delete["priority"]) == (VXLUPS, -1), delete
    close = conn.wait_pdu("close", after=count)
    assert close["reason"] == 0 and conn.pdus.index(delete) < conn.pdus.index(close)
    conn.wait_eof()


def test_hangup_in_the_logon_wait(sb):
    master = FakeMaster().start()
    d = sb.start_daemon()
    conn = _registered(master)
    d.wait_ipc_endpoints()
    d.wait_launcher()
    harness.still_true(lambda: d.alive() and harness.segment_info() is None, 1.0,
                       "the daemon waits for a UPS server")
    _hangup_and_check(d, conn)


def test_hangup_in_the_start_up_fetch(sb):
    master = FakeMaster().start()
    sim = sb.start_zelsim(standalone_config())
    # The service falls silent right after the logon, while the values are read.
    ctl = f"{UPS_CTL} --control {sim.control_path} silent all on >/dev/null"
    _quick_get_script(sb, ctl)
    d = sb.start_daemon()
    conn = _registered(master)
    wait_for(lambda: sim.show().get("silent") == 1 and sim.requests("identity") >= 1, 20,
             "the first start-up request to the silent service")
    harness.still_true(lambda: d.alive() and harness.segment_info() is None, 1.0,
                       "the daemon waits in its start-up fetch")
    _hangup_and_check(d, conn)


def test_hangup_in_the_not_ready_loop(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    _quick_get_script(sb)
    master = FakeMaster().start()
    sim = sb.start_zelsim(standalone_config())
    d = sb.start_daemon()
    conn = _registered(master)
    wait_for(lambda: harness.status_words() == (2, 2), 30, "the main loop")
    sim.ctl("answer", HOST_ADDRESS, "status", "7")
    before = sim.requests("status")
    wait_for(lambda: sim.requests("status") >= before + 3, 30, "the status request repeated")
    _hangup_and_check(d, conn)


def test_hangup_while_a_script_runs(sb):
    harness.write_text(sb.ups_path("zelget.sh"), "#!/bin/sh\nsleep 30\n", 0o755)
    master = FakeMaster().start()
    sb.start_zelsim(standalone_config())
    d = sb.start_daemon()
    conn = _registered(master)

    def script_running():
        for pid in harness.proc_children(d.pid):
            cmdline = harness.read_bytes(f"/proc/{pid}/cmdline") or b""
            if b"zelget.sh" in cmdline or b"sleep" in cmdline:
                return pid
        return None

    wait_for(script_running, 20, "the get script running")
    _hangup_and_check(d, conn)


def test_hangup_in_the_main_loop_with_snmpd(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    d = sb.start_stack()
    wait_for(lambda: harness.status_words() == (2, 2), 40, "the main loop")
    wait_for(lambda: harness.snmpget(VXLUPS + ".1.1.0").values() == {VXLUPS + ".1.1.0": 1}, 10,
             "the subtree served")
    d.hangup()
    wait_for(lambda: not d.alive(), HANGUP_BOUND, "the daemon to end after the hang-up")
    assert d.wait_exit() == 0
    # The agent runs on and no longer serves the subtree.
    wait_for(lambda: not sb.snmpd.peer_connected(), 10, "the SMUX connection to close")
    r = harness.snmpget(harness.SYS_NAME, VXLUPS + ".1.1.0")
    assert r.value(harness.SYS_NAME) == harness.HOSTNAME, r
    assert r.binding(VXLUPS + ".1.1.0").type == "noSuchObject", r
    assert sb.snmpd.running()


harness.main(globals())
