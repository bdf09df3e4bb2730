"""The SNMP agent going away and coming back, again and again, while
managers keep asking: the daemon reconnects every time, announces each new
registration with exactly one cold start, and leaves no descriptor behind."""

import re
import threading
import time

import harness
from harness import VXLUPS, le32, wait_for

COLD_START = "1.3.6.1.6.3.1.1.5.1"
TRAP_ENTERPRISE = "1.3.6.1.6.3.1.1.4.3.0"
RESTARTS = 20
GET_RESPONSE_TAG = 0xA2
# How snmpd's -Dsmux log names a registration of vxlUps ("iso.3.6.1.4.1...").
_VXLUPS_SUBTREE = re.compile(r"\[smux_rreq_process\] smux subtree: (?:iso|1)"
                             + re.escape(VXLUPS[1:]) + "$")
_LATE_ANSWER = re.compile(rf"\[smux_pdu_process\] Wrong type {GET_RESPONSE_TAG}$")


def _our_cold_starts(trapd):
    """Cold starts that carry our identity (snmpd sends its own as well)."""
    return [t for t in trapd.traps(COLD_START) if t.value(TRAP_ENTERPRISE, None) == VXLUPS]


def _agent_sessions(text):
    """(vxlUps registrations, sessions closed by snmpd on a late answer) in
    the log of one snmpd run with -Dsmux.

    snmpd 5.9.3 takes whatever PDU comes next from the peer as the answer to
    a GET it forwards (only a trap is set aside). A GET that comes in after
    vxlUps is granted, while our registration of the next view is on its way,
    gets that registration as its answer; the real answer then arrives
    outside any request, and snmpd closes the session ("Wrong type 162",
    reason packetFormat). The daemon makes a new session at once and
    announces it with a cold start of its own, which is right."""
    registrations = late_answers = 0
    lines = text.splitlines()
    for n, line in enumerate(lines):
        if _VXLUPS_SUBTREE.search(line):
            if any("[smux_rreq_process] operation 2" in later for later in lines[n + 1:n + 4]):
                registrations += 1
        elif _LATE_ANSWER.search(line):
            late_answers += 1
    return registrations, late_answers


class _GetLoad:
    """A thread that keeps asking the agent for one of our objects and
    counts the answers that came from the daemon."""

    def __init__(self):
        self.answered = 0
        self.other = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            r = harness.snmpget(VXLUPS + ".1.1.0", timeout=1, retries=0)
            try:
                if r.value(VXLUPS + ".1.1.0") == 1:
                    self.answered += 1
                    continue
            except KeyError:
                pass
            self.other += 1  # agent down, or up without our registration yet
            self._stop.wait(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


def _answers_from_daemon():
    r = harness.snmpget(VXLUPS + ".1.1.0", VXLUPS + ".2.5.0", timeout=1, retries=0)
    try:
        return r.value(VXLUPS + ".1.1.0") == 1 and r.value(VXLUPS + ".2.5.0") == "VXLZEL"
    except KeyError:
        return False


@harness.timeout(300)
def test_agent_restarts_under_load(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    log = sb.listen_syslog()
    trapd = sb.start_snmptrapd()
    # snmpd logs the sessions it grants and the ones it closes only with
    # -Dsmux; every start rewrites its log, so each run's log is kept.
    sb.start_snmpd(debug="smux")
    agent_logs = []
    d = sb.start_stack()
    wait_for(lambda: len(_our_cold_starts(trapd)) == 1, 30, "the first cold start")
    wait_for(_answers_from_daemon, 20, "the daemon answering through the agent")
    # The count with the session open, once start-up has settled.
    d.wait_launcher()
    baseline = len(d.fds())
    started = 1

    lines_before, t0 = len(log.records()), time.monotonic()
    with _GetLoad() as load:
        for i in range(RESTARTS):
            # Alternate a quick restart with one that leaves the agent down
            # long enough for several refused connection attempts.
            sb.snmpd.stop()
            agent_logs.append(sb.snmpd.log())
            wait_for(lambda: not sb.snmpd.peer_connected(), 5, "the SMUX connection to drop")
            if i % 2:
                time.sleep(1.0)
            sb.snmpd.start()
            started += 1
            wait_for(lambda: len(_our_cold_starts(trapd)) >= started, 20,
                     f"cold start #{started} (restart {i + 1})")
            # The running load gets through to the daemon again.
            before = load.answered
            wait_for(lambda: load.answered >= before + 2, 10, f"GETs answered after restart {i + 1}")
        assert load.answered >= 2 * RESTARTS
    # The event log tells the story without a line for every attempt.
    lines, seconds = len(log.records()) - lines_before, time.monotonic() - t0
    harness.log(f"{lines} log lines in {seconds:.1f} s of restarts")
    assert lines <= 3 * seconds, f"{lines} log lines in {seconds:.1f} s"
    log.wait(r"^session with the host agent lost; connecting again$", "warning")
    log.assert_no_secrets(sb.peer_password, "private", "public")
    # One session per snmpd run, and a second one only after snmpd closed
    # the first on the late answer (see _agent_sessions).
    sessions = [_agent_sessions(text) for text in agent_logs + [sb.snmpd.log()]]
    assert len(sessions) == started, (len(sessions), started)
    for run, (registrations, late_answers) in enumerate(sessions):
        assert registrations == 1 + late_answers, (
            f"snmpd run {run}: {registrations} registrations of vxlUps, "
            f"{late_answers} session(s) closed by snmpd")
    granted = sum(r for r, _ in sessions)
    harness.log(f"{granted} sessions over {started} snmpd runs")
    # Exactly one cold start per registration: nothing more comes late.
    harness.still_true(lambda: len(_our_cold_starts(trapd)) == granted, 3,
                       f"{granted} cold starts for {granted} registrations")
    for t in _our_cold_starts(trapd):
        assert not t.payload(), t  # no variable bindings of its own

    wait_for(lambda: sb.snmpd.peer_connected(), 5, "the SMUX connection")
    fds = d.fds()
    assert len(fds) == baseline, f"descriptors grew from {baseline} to {len(fds)}: {fds}"
    tcp = [s for s in d.sockets() if s["proto"] == "tcp"]
    assert len(tcp) == 1 and tcp[0]["state"] == harness.TCP_ESTABLISHED, tcp
    assert d.alive()


harness.main(globals())
