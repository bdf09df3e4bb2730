"""The main loop end to end: the pace of the poll cycles (PollCount ticks of
1/PollRate seconds each, one scheduled request posted every second cycle),
and the status segment as zelstatus shows it before the first poll cycle and
after it, for a new segment and for one left by an earlier run."""

import time

import harness
from harness import HOST_ADDRESS, UPS_DIR, le32, wait_for

# (PollRate argument, PollCount): the poller posts one request and finishes
# it in the next cycle, so a request goes out every 2 * PollCount ticks.
PACE_CASES = {
    "rate_10_count_4": ("-pA", 4),      # 0.8 s a request
    "rate_20_count_3": ("-p14", 3),     # 0.3 s a request
    "rate_5_count_5": ("-p5", 5),       # 2 s a request
}
WINDOW = 12.0


def zelstatus() -> str:
    cp = harness.run([f"{UPS_DIR}/zelstatus", "--raw"])
    words = cp.stdout.strip()
    # Condition 1 (until the first publish too) has an exit status of its own.
    assert cp.returncode == (5 if words.startswith("1 ") else 0), cp
    return words


def make_pace_case(name, rate_arg, count):
    def test(sb):
        harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(count))
        sb.start_stack(rate_arg)
        wait_for(lambda: harness.status_words() == (2, 2), 30, "the first poll cycle")
        rate = int(rate_arg[2:], 16)
        seconds_per_request = 2 * count / rate
        # Start the window at a request, so the count is not off by one at its start.
        first = sb.zelsim.show()["requests"]
        wait_for(lambda: sb.zelsim.show()["requests"] > first, 10, "a poll")
        start, base = time.monotonic(), sb.zelsim.show()["requests"]
        while time.monotonic() - start < WINDOW:
            time.sleep(0.05)
        got = sb.zelsim.show()["requests"] - base
        elapsed = time.monotonic() - start
        expected = elapsed / seconds_per_request
        sb.note(f"{name}: {got} requests in {elapsed:.1f} s, {expected:.1f} expected")
        # Never faster than the ticks allow; slower only by the steps' own time.
        assert expected * 0.7 - 1 <= got <= expected + 1, (got, expected)
        # Every kind of request took its turn, the host shutdown data included.
        assert sb.zelsim.show()["count.hostshutdown"] >= 1

    test.__name__ = f"test_poll_pace_{name}"
    return test


for _name, _case in PACE_CASES.items():
    globals()[f"test_poll_pace_{_name}"] = make_pace_case(_name, *_case)


# (segment before the start (None: none), words at attachment)
SEGMENT_CASES = {
    "new": (None, "1 0"),
    "left_by_an_earlier_run": (le32(3) + le32(4), "1 4"),
}


def make_segment_case(name, before, attached):
    def test(sb):
        shmid = harness.create_segment(before) if before is not None else None
        # 30 ticks of 0.1 s: the first poll cycle comes 3 s after the start-up.
        harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(30))
        sb.start_stack("-pA")
        wait_for(lambda: harness.status_words() is not None and harness.status_words()[0] == 1,
                 30, "the segment attached")
        seen = time.monotonic()
        fetched = sb.zelsim.show()["count.battery"]
        assert fetched == 1, "the first poll cycle came at once"
        assert zelstatus() == attached
        # The words keep their values until the first poll cycle publishes,
        # PollCount ticks after the start-up.
        while zelstatus() == attached:
            assert time.monotonic() - seen < 10, "no poll cycle"
            time.sleep(0.05)
        published = time.monotonic()
        assert zelstatus() == "2 2"
        assert published - seen >= 2.4, f"published {published - seen:.1f} s after the start-up"
        assert sb.zelsim.show()["count.battery"] == fetched + 1  # in the first poll cycle
        info = harness.segment_info()
        if shmid is not None:
            assert info["shmid"] == shmid
        assert info["size"] == 8 and info["nattch"] == 1

    test.__name__ = f"test_segment_{name}"
    return test


for _name, _case in SEGMENT_CASES.items():
    globals()[f"test_segment_{_name}"] = make_segment_case(_name, *_case)


harness.main(globals())
