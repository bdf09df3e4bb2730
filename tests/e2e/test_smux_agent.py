"""The SMUX session with Net-SNMP's snmpd as the master agent: an agent that
comes up late, restarts, refuses the peer's password, and SNMP answered while
the daemon still waits for a UPS server."""

import socket
import time

import harness
from harness import PEER_OID, VXLUPS, wait_for

REV_MAJOR = VXLUPS + ".1.1.0"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
TRAP_ENTERPRISE = "1.3.6.1.6.3.1.1.4.3.0"



def _our_cold_starts(trapd):
    """Cold-start notifications the agent relayed for the peer (snmpd sends
    one of its own at every start, with its own enterprise)."""
    return [t for t in trapd.traps(COLD_START) if t.value(TRAP_ENTERPRISE, None) == PEER_OID]


def _wait_cold_starts(trapd, count, timeout=20):
    return wait_for(lambda: (lambda got: got if len(got) >= count else None)(_our_cold_starts(trapd)),
                    timeout, f"{count} cold-start trap(s) from the peer")


def _smux_sockets(d):
    return [s for s in d.sockets() if s["proto"] == "tcp" and s["remote"][1] == 199]


def _rev_major_answered():
    got = harness.snmpget(REV_MAJOR, version="1", timeout=2, retries=0)
    return got.ok() and got.value(REV_MAJOR) == 1


def test_agent_started_after_the_daemon(sb):
    trapd = sb.start_snmptrapd()
    sim = sb.start_zelsim(harness.standalone_config())
    d = sb.start_daemon()
    # No agent: the daemon gets through its start-up and polls all the same
    # (its helper scripts wait out their SNMP time-outs, hence the bounds).
    wait_for(lambda: sim.requests("modcount") >= 1, 60, "the start-up fetch")
    fetched = sum(v for k, v in sim.show().items() if k.startswith("count."))
    wait_for(lambda: sum(v for k, v in sim.show().items() if k.startswith("count.")) > fetched,
             60, "the poller's first request")
    assert d.alive()
    assert not _smux_sockets(d), d.sockets()

    snmpd = sb.start_snmpd()
    listening = time.monotonic()
    wait_for(snmpd.peer_connected, 15, "the peer connecting to the agent")
    took = time.monotonic() - listening
    sb.note(f"connected {took:.2f} s after the agent came up")
    # Tried at every tick; a helper script that runs meanwhile (an SNMP
    # time-out of up to 4 s) delays the attempt, nothing else may.
    assert took < 6, f"connected {took:.1f} s after the agent came up"
    (trap,) = _wait_cold_starts(trapd, 1)
    assert trap.payload() == [], trap
    wait_for(_rev_major_answered, 10, "vxlUpsMibRevMajor.0 = 1 over SNMPv1")
    assert len(_smux_sockets(d)) == 1, d.sockets()


def test_agent_restarts(sb):
    trapd = sb.start_snmptrapd()
    sb.start_snmpd()
    d = sb.start_daemon()
    _wait_cold_starts(trapd, 1)
    wait_for(_rev_major_answered, 10, "the first session serving")
    fds = sorted(d.fds())
    for n in range(2, 5):
        sb.snmpd.kill()  # no close PDU: the peer sees the end of the stream
        sb.start_snmpd()
        _wait_cold_starts(trapd, n)
        wait_for(_rev_major_answered, 10, f"session {n} serving")
        assert sorted(d.fds()) == fds, f"descriptors after restart {n - 1}: {d.fds()}"
        assert len(_smux_sockets(d)) == 1, d.sockets()
    assert len(_our_cold_starts(trapd)) == 4, "one cold start per session"
    # The subtree of the latest session is withdrawn at the hang-up.
    d.hangup()
    assert d.wait_exit() == 0
    answer = harness.snmpget(REV_MAJOR, harness.SYS_NAME)
    assert answer.binding(REV_MAJOR).type == "noSuchObject", answer
    assert answer.value(harness.SYS_NAME) == harness.HOSTNAME, answer


@harness.timeout(150)
def test_wrong_password_is_retried_at_a_growing_pace(sb):
    snmpd = sb.start_snmpd(password="not-" + sb.peer_password)
    sb.start_zelsim(harness.standalone_config())
    d = sb.start_daemon()

    def refusals():
        return snmpd.log().count("refused smux peer")

    wait_for(lambda: refusals() >= 1, 20, "the agent refusing the peer")
    # Each refusal doubles the pause before the next attempt (1, 2, 4, 8,
    # 16 s...): a handful of lines in the agent's log over 30 s, not one per
    # tick.
    first = refusals()
    started = time.monotonic()
    harness.still_true(lambda: refusals() <= first + 5, 30, "at most 5 more refusals in 30 s")
    seen = refusals() - first
    sb.note(f"{seen} more refusals in {time.monotonic() - started:.1f} s")
    assert seen >= 3, "the peer gave up trying"
    # A leak would show one descriptor more per attempt.
    assert len(_smux_sockets(d)) <= 1, d.fds()
    assert not _rev_major_answered()
    # The agent keeps answering, and the hang-up is not held up by the pause.
    assert harness.snmpget(harness.SYS_NAME).value(harness.SYS_NAME) == harness.HOSTNAME
    d.hangup()
    assert d.wait_exit(timeout=5) == 0


def test_snmp_served_while_no_ups_server_answers(sb):
    trapd = sb.start_snmptrapd()
    sb.start_snmpd()
    d = sb.start_daemon()
    d.wait_ipc_endpoints()
    _wait_cold_starts(trapd, 1)

    def timed_gets(seconds):
        worst = 0.0
        end = time.monotonic() + seconds
        count = 0
        while time.monotonic() < end:
            started = time.monotonic()
            answer = harness.snmpget(REV_MAJOR, version="1", timeout=2, retries=0)
            took = time.monotonic() - started
            assert answer.ok() and answer.value(REV_MAJOR) == 1, answer
            worst = max(worst, took)
            count += 1
            time.sleep(0.15)
        return count, worst

    # No UPS service at all: the logon is repeated for ever.
    count, worst = timed_gets(6)
    sb.note(f"no service: {count} GETs, slowest {worst:.3f} s")
    assert worst < 0.5, f"a GET took {worst:.2f} s during the logon wait"

    # A service port that takes the logon datagrams and never answers.
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("0.0.0.0", 3069))
    silent.settimeout(15)
    silent.recv(1024)  # a logon request reached it
    count, worst = timed_gets(6)
    sb.note(f"silent service: {count} GETs, slowest {worst:.3f} s")
    assert worst < 0.5, f"a GET took {worst:.2f} s during the logon wait"
    assert d.alive()


harness.main(globals())
