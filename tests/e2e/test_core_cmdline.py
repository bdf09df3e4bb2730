"""Command line of the installed daemon: usage errors end it at once, before
it detaches, with the usage text and status 1."""

import os
import shutil
import time

import harness
from harness import UPS_DIR, proc_children


def _assert_usage_error(sb, args, argv0=None):
    argv0 = argv0 or os.path.join(UPS_DIR, "zelagent")
    started = time.monotonic()
    d = sb.start_daemon(*args, argv0=argv0, wait=False)
    status = d.wait_launcher(timeout=4)
    took = time.monotonic() - started
    case = f"{argv0} {args}"
    assert status == 1, f"{case}: status {status}"
    assert d.stderr() == f"Use: {argv0} [-p PollRate]".encode(), f"{case}: stderr {d.stderr()!r}"
    assert d.stdout() == b"", f"{case}: stdout {d.stdout()!r}"
    # Ending at once means no fork: the detaching parent waits 5 s.
    assert took < 3, f"{case}: took {took:.1f} s, as if it had detached"
    assert not proc_children(d.launcher.pid)
    assert not os.path.exists(d.pid_file), f"{case}: pid file written"
    cfg = os.path.join(os.path.dirname(argv0), "zelagent.cfg")
    assert not os.path.exists(cfg), f"{case}: settings file written"


def test_usage_errors(sb):
    cases = [
        ["x"],            # not an option
        ["-p", "5"],      # the rate must be in the same argument
        ["-p5", "y"],     # a bad argument after a good one
        ["-p"],           # no rate at all
        ["-pZZ"],         # no hexadecimal digit
        ["-p0"],          # rate 0: no tick
        ["-p80000000"],   # reads as a negative number
        ["-p-5"],
        ["-P5"],          # the option letter is lower case
        ["-tp5"],         # the check takes nothing after its letter
        ["-t", "x"],      # nor does it pass a bad argument
        ["-T"],
    ]
    for args in cases:
        _assert_usage_error(sb, args)


def test_program_path_over_255_characters(sb):
    # Two directory levels: a single name may not exceed 255 bytes.
    deep = os.path.join("/opt", "d" * 130, "e" * 130)
    os.makedirs(deep)
    for name in os.listdir(UPS_DIR):
        src = os.path.join(UPS_DIR, name)
        if os.path.isfile(src):
            shutil.copy2(src, deep)
    argv0 = os.path.join(deep, "zelagent")
    assert len(argv0) > 255
    _assert_usage_error(sb, [], argv0=argv0)


def test_valid_rates_start_the_daemon(sb):
    # The forms a rate may take: either case, a 0x prefix, trailing junk.
    started = []
    for args in (["-pa"], ["-p0x10"], ["-p5junk"], ["-p1", "-pF4240"]):
        d = sb.start_daemon(*args)
        d.wait_ipc_endpoints()
        d.hangup()
        harness.wait_for(lambda: not d.alive(), 10, f"{args}: the daemon to end")
        started.append((args, d))
    for args, d in started:
        assert d.wait_launcher() == 0, args
        assert d.wait_exit() == 0, args


harness.main(globals())
