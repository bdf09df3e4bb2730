"""The shared status segment (System V key 877, 8 bytes): condition word and
line word, attached at the end of start-up and written at the end of every
poll cycle; other local programs read it (zelstatus)."""

import subprocess
import sys

import harness
from harness import HOST_ADDRESS, STATUS_SEGMENT_KEY, le32, wait_for

NOBODY = 65534

NORMAL = (2, 2)
POWER_FAILURE = (3, 4)


def _zelstatus():
    cp = harness.run([harness.UPS_DIR + "/zelstatus", "--raw"])
    return cp.returncode, cp.stdout.split()


def test_segment_created_attached_and_published(sb):
    assert harness.segment_info() is None
    assert _zelstatus()[0] == 2  # no segment yet
    d = sb.start_stack()
    # Attached at the end of start-up: condition 1, line still 0 until the
    # first poll cycle ends (a poll period later).
    first = wait_for(harness.status_words, 30, "the status segment")
    assert first == (1, 0), first
    info = harness.segment_info()
    assert info["size"] == 8
    # Readable by all, writable only by the daemon's user: nobody else may
    # forge the condition that shutdown tools act on.
    assert info["perms"] & 0o777 == 0o644, oct(info["perms"])
    assert info["cpid"] == d.pid
    wait_for(lambda: harness.status_words() == NORMAL, 20, "the first publish")
    assert _zelstatus() == (0, ["2", "2"])

    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")  # the mains fail
    wait_for(lambda: harness.status_words() == POWER_FAILURE, 30, "the power failure published")
    d.hangup()
    assert d.wait_exit() == 0
    # The segment outlives the daemon with its last values.
    assert harness.status_words() == POWER_FAILURE
    assert harness.segment_info()["nattch"] == 0
    # zelstatus still shows those values, but says they are stale.
    cp = harness.run([harness.UPS_DIR + "/zelstatus", "--raw"])
    assert (cp.returncode, cp.stdout.split()) == (3, ["3", "4"]), cp
    assert f"no daemon attached (attach count 0; created by pid {d.pid}, no longer running)" \
        in cp.stderr, cp.stderr
    # So does its report of the status file, which its daemon left behind.
    cp = harness.run([harness.UPS_DIR + "/zelstatus"])
    assert cp.returncode == 3 and "\nline           : 4 (power failure)\n" in cp.stdout, cp
    assert f"(pid {d.pid}) is no longer running" in cp.stderr, cp


def test_segment_left_by_an_earlier_run_is_reused(sb):
    shmid = harness.create_segment(le32(4) + le32(4))
    d = sb.start_stack()
    # The condition word is reset at once; the line word keeps the earlier
    # run's value until this run's first poll cycle ends.
    wait_for(lambda: harness.status_words() == (1, 4), 30, "the segment attached")
    assert harness.segment_info()["shmid"] == shmid
    assert harness.segment_info()["nattch"] == 1
    wait_for(lambda: harness.status_words() == NORMAL, 20, "the first publish")
    assert harness.segment_info()["shmid"] == shmid
    d.hangup()
    assert d.wait_exit() == 0


def test_segment_too_small_is_left_alone(sb):
    harness.create_segment(le32(9), size=4)
    d = sb.start_stack()
    # The module count is the last thing fetched at start-up; every poll
    # cycle after it sends one request. Two cycles on, nothing was attached
    # or written, and the daemon runs on.
    wait_for(lambda: sb.zelsim.requests("modcount") >= 1, 30, "the end of the start-up")
    base = sb.zelsim.show()["requests"]
    wait_for(lambda: sb.zelsim.show()["requests"] >= base + 2, 40, "two poll cycles")
    assert harness.read_segment(STATUS_SEGMENT_KEY, 4) == le32(9)
    assert harness.segment_info()["nattch"] == 0
    assert d.alive()


# An ordinary user's program that made the segment before the daemon's first
# start (mode 0666) and writes a power failure into it over and over.
FORGER = f"""
import ctypes, time
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
shmid = libc.shmget({STATUS_SEGMENT_KEY}, 8, 0o1000 | 0o2000 | 0o666)
assert shmid >= 0, ctypes.get_errno()
words = (ctypes.c_int32 * 2).from_address(libc.shmat(shmid, None, 0))
print(shmid, flush=True)
while True:
    words[0], words[1] = 3, 4
    time.sleep(0.005)
"""


def test_segment_made_by_another_user_is_replaced(sb):
    forger = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                               "--clear-groups", sys.executable, "-c", FORGER],
                              stdout=subprocess.PIPE, text=True)
    try:
        forged = int(forger.stdout.readline())
        info = harness.segment_info()
        assert info["shmid"] == forged and info["perms"] & 0o777 == 0o666, info
        # Before the daemon runs, zelstatus says what it thinks of it.
        cp = harness.run([harness.UPS_DIR + "/zelstatus", "--raw"])
        assert cp.returncode == 4 and cp.stdout == "", cp
        assert (f"could be written by others (owner uid {NOBODY}, creator uid {NOBODY}, "
                "mode 666): its values are not believed") in cp.stderr, cp.stderr

        log = sb.listen_syslog()
        d = sb.start_stack()
        log.wait(f"status segment key {STATUS_SEGMENT_KEY} of uid {NOBODY} \\(mode 666\\) could "
                 "be written by others: removed, a new one is made", "warning")
        wait_for(lambda: harness.status_words() == NORMAL, 40, "the daemon's own publish")
        info = harness.segment_info()
        assert info["shmid"] != forged and info["perms"] & 0o777 == 0o644, info
        assert info["cpid"] == d.pid
        # The forger writes on into its own copy; nobody reads that one.
        harness.still_true(lambda: harness.status_words() == NORMAL, 1, "the forgery kept out")
        assert _zelstatus() == (0, ["2", "2"])
        assert forger.poll() is None
        assert d.alive()
    finally:
        forger.kill()
        forger.wait()


harness.main(globals())
