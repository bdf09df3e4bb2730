"""SETs that settle, over either way to snmpd: a long run of SETs of the poll
count each succeeds and the last value stands (in the daemon and in
zelagent.cfg), and two managers setting at the same time all succeed."""

import threading

import harness
import snmpclient
from harness import VXLUPS, le32, read_bytes, wait_for

POLL_FREQ = VXLUPS + ".4.1.0"
# Poll counts so long that no poll cycle runs during the test (and under
# the longest a SET takes: one poll a day at the tick of -pA).
BASE = 500000
RUN = 1000


def start_up(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(BASE))
    sb.start_stack("-pA")
    wait_for(harness.status_words, 60, "the end of the start-up")
    m = snmpclient.Manager()
    wait_for(lambda: (a := m.get(POLL_FREQ)) is not None and a.bindings[0][2] == BASE, 30,
             "the poll count through snmpd")
    return m


def set_run(m, values, results):
    for v in values:
        a = m.set(POLL_FREQ, "i", v)
        results.append((v, None if a is None else a.error))


@harness.timeout(300)
def test_a_long_run_of_sets_each_succeeds(sb):
    m = start_up(sb)
    results = []
    values = [BASE + 1 + i % 2 for i in range(RUN)]
    set_run(m, values, results)
    failed = [(i, r) for i, r in enumerate(results) if r[1] != "noError"]
    assert not failed, failed[:5]
    assert m.get(POLL_FREQ).bindings[0][2] == values[-1]
    assert read_bytes(sb.ups_path("zelagent.cfg")) == le32(values[-1])
    # Another value after the run, checked by Net-SNMP's own client too.
    r = harness.snmpset(POLL_FREQ, "i", BASE + 7)
    assert r.ok(), r
    assert harness.snmpget(POLL_FREQ).value(POLL_FREQ) == BASE + 7
    assert read_bytes(sb.ups_path("zelagent.cfg")) == le32(BASE + 7)


@harness.timeout(300)
def test_two_managers_setting_at_once(sb):
    m = start_up(sb)
    runs = {"a": [BASE + 10 + i % 2 for i in range(300)],
            "b": [BASE + 20 + i % 2 for i in range(300)]}
    results = {k: [] for k in runs}
    managers = {k: snmpclient.Manager() for k in runs}
    threads = [threading.Thread(target=set_run, args=(managers[k], runs[k], results[k]))
               for k in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(240)
    for k in runs:
        assert len(results[k]) == len(runs[k]), k
        failed = [r for r in results[k] if r[1] != "noError"]
        assert not failed, (k, failed[:5])
    final = m.get(POLL_FREQ).bindings[0][2]
    assert final in (runs["a"][-1], runs["b"][-1]), final
    assert read_bytes(sb.ups_path("zelagent.cfg")) == le32(final)
    # The last SET of all stands.
    assert m.set(POLL_FREQ, "i", BASE + 5).error == "noError"
    assert m.get(POLL_FREQ).bindings[0][2] == BASE + 5
    assert read_bytes(sb.ups_path("zelagent.cfg")) == le32(BASE + 5)


harness.main(globals(), modes=harness.MODES)
