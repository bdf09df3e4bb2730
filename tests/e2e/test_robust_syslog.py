"""A system log whose reader stops reading (a log daemon stopped or stuck)
never holds the daemon: SNMP requests are answered and the UPS polled at
their pace while lines wait, the lines that do not fit are counted, and
that count is logged once the reader is back."""

import socket
import threading
import time

import harness
from harness import VXLUPS, wait_for

DELAY = VXLUPS + ".2.4.0"
LINE = VXLUPS + ".2.1.0"
# One log line each: more than the socket holds (a reader's queue of ten
# datagrams), fewer than the daemon's own queue (the unit tests drop lines).
SETS = 24


class StoppableSyslog(harness.SyslogListener):
    """The sandbox's /dev/log, read only while `reading` is set."""

    def __init__(self):
        self.reading = threading.Event()
        self.reading.set()
        super().__init__()

    def _run(self):
        while not self._stop.is_set():
            if not self.reading.is_set():
                time.sleep(0.02)
                continue
            try:
                raw = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._lock:
                self._records.append(harness.LogRecord(raw))


def set_lines(log, after: int) -> list[str]:
    return [r.text for r in log.records()[after:]
            if r.text.startswith("SET vxlUpsAutoShutdownDelay")]


def polls_per_second(sb, seconds: float) -> float:
    base, t0 = sb.zelsim.show()["requests"], time.monotonic()
    time.sleep(seconds)
    return (sb.zelsim.show()["requests"] - base) / (time.monotonic() - t0)


@harness.timeout(240)
def test_a_reader_that_stops_holds_nothing(sb):
    log = sb.syslog = StoppableSyslog()
    d = sb.start_stack("-pA")  # a request every few tenths of a second
    log.wait(r"^zelagent \S+ started", "notice")
    wait_for(lambda: harness.snmpget(LINE).ok(), 30, "the first answer")
    pace = polls_per_second(sb, 4)
    assert pace > 0

    log.reading.clear()
    before = len(log.records())
    t0 = time.monotonic()
    base = sb.zelsim.show()["requests"]
    slowest = 0.0
    for i in range(SETS):
        start = time.monotonic()
        r = harness.snmpset(DELAY, "i", 6 + i % 2, version="1", timeout=2, retries=0)
        assert r.ok(), (i, r)
        r = harness.snmpget(LINE, timeout=2, retries=0)
        assert r.ok(), (i, r)
        slowest = max(slowest, time.monotonic() - start)
    during = (sb.zelsim.show()["requests"] - base) / (time.monotonic() - t0)
    assert slowest < 1.5, f"a SET and a GET took {slowest:.2f} s"
    assert during >= pace * 0.7, f"polling fell from {pace:.2f}/s to {during:.2f}/s"

    # Back to reading: every line comes, in its order, none dropped.
    log.reading.set()
    wait_for(lambda: len(set_lines(log, before)) == SETS, 10, "the waiting lines")
    assert [int(t.rsplit(" ", 1)[1]) for t in set_lines(log, before)] == \
        [6 + i % 2 for i in range(SETS)]
    assert not [r for r in log.records() if "dropped" in r.text]
    assert harness.snmpset(DELAY, "i", 9, version="1").ok()
    log.wait(r"^SET vxlUpsAutoShutdownDelay.0: \d+ -> 9$", "notice", timeout=5)
    assert d.alive()


if __name__ == "__main__":
    harness.main(globals(), modes=harness.MODES)
