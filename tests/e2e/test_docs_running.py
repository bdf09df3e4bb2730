"""Running the daemon as the operations guide describes it: the poll pace
(one UPS service request every second poll cycle, the status vector every
tenth cycle; -p and the poll count in zelagent.cfg set the cycle), and a host
without zelagent.conf and without a write community."""

import re
import statistics

import harness
from harness import HOST_ADDRESS, VXLUPS, le32, wait_for

REQUEST = re.compile(r"\[\s*([\d.]+)\] 127\.0\.0\.2 <- \S+ cmd=0x\w+\((\w+)\)")

# (arguments, poll count in zelagent.cfg, resulting poll cycle in seconds)
PACES = [((), 5, 1.0), (("-pA",), 5, 0.5)]


def requests_after_start_up(sim):
    """(time, command) of the requests after the start-up fetch (which ends
    with the module count and records) as the simulator logged them."""
    found = REQUEST.findall(sim.output())
    last_fetch = max(i for i, (_, c) in enumerate(found) if c in ("modcount", "modrecord"))
    return [(float(t), c) for t, c in found[last_fetch + 1:]]


def make_pace_test(args, count, cycle):
    def test(sb):
        harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(count))
        sb.start_stack(*args, zelsim_config=harness.standalone_config())
        # Three status polls give two intervals; the first poll cycle's
        # battery request is not a full period after the fetch.
        polls = wait_for(lambda: (lambda r: r if sum(c == "status" for _, c in r) >= 3 else None)(
            requests_after_start_up(sb.zelsim)), 60 * cycle + 10, "three status polls")
        times = [t for t, _ in polls]
        gaps = [b - a for a, b in zip(times[1:], times[2:])]
        status = [t for t, c in polls if c == "status"]
        status_gaps = [b - a for a, b in zip(status, status[1:])]
        assert 1.8 * cycle <= statistics.median(gaps) <= 2.5 * cycle, (args, gaps)
        assert all(9 * cycle <= g <= 12 * cycle for g in status_gaps), (args, status_gaps)
        assert [c for _, c in polls[:5]] == ["battery", "status", "getdelay", "identity",
                                             "hostshutdown"], polls
        assert harness.read_bytes(sb.ups_path("zelagent.cfg")) == le32(count)

    test.__name__ = f"test_pace_{'_'.join(a.strip('-') for a in args) or 'default_tick'}"
    return test


for _args, _count, _cycle in PACES:
    _test = make_pace_test(_args, _count, _cycle)
    globals()[_test.__name__] = _test


def test_without_settings_file_or_write_community_changes_go_unreported(sb):
    """No community for the helper scripts: sysName and the host condition
    are never read, and until they are the daemon reports no change."""
    harness.remove(sb.ups_path("zelagent.conf"))
    sb.write_comm("public 0.0.0.0 READ\n")
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(2))  # status polled every ~4 s
    sb.start_stack(zelsim_config=harness.standalone_config())
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    seen = sb.zelsim.requests("status")
    wait_for(lambda: sb.zelsim.requests("status") >= seen + 2, 30, "two status polls")
    assert harness.status_words() == (2, 2)
    assert harness.snmpget(VXLUPS + ".2.1.0").value(VXLUPS + ".2.1.0") == 2
    assert not sb.snmptrapd.enterprise_traps()
    assert harness.read_text(sb.ups_path("zelgetsy.ans")).startswith("Error: no community")


harness.main(globals())
