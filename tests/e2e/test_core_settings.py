"""zelagent.cfg, the 4-byte poll count record beside the program: created or
repaired with the default of the tick, kept when it holds 1 or more."""

import os
import re

import harness
from harness import le32, read_bytes, wait_for

OLD = (946684800, 946684800)  # mtime of prepared files: any rewrite shows

# (arguments, file before (None: missing), file after (None: unchanged))
CASES = [
    ((), None, le32(25)),
    (("-pA",), None, le32(50)),
    (("-p10",), None, le32(80)),            # hexadecimal: 16 ticks a second
    (("-pF4241",), None, le32(1)),          # tick 0 counts as one second
    (("-p5", "-pA"), None, le32(50)),       # the last rate counts
    ((), b"", le32(25)),
    ((), b"\x07\x00", le32(25)),            # shorter than one record
    ((), le32(0), le32(25)),
    (("-p1",), le32(-3), le32(5)),
    (("-pA",), le32(0) + b"TAIL", le32(50) + b"TAIL"),   # bytes after the record stay
    ((), le32(432000), None),               # a poll a day at the 0.2 s tick: kept
    ((), le32(1000000), le32(25)),          # less often: no SET accepts it
    ((), le32(7) + b"TAIL", None),
    ((), le32(1), None),
]


def test_settings_file_created_repaired_or_kept(sb):
    # Every case runs its own daemon at once, each from its own directory
    # and under its own name (so its own pid file).
    runs = []
    for n, (args, before, after) in enumerate(CASES):
        directory = f"/opt/c{n}"
        program = sb.copy_install(directory, f"zel{n}")
        cfg = os.path.join(directory, "zelagent.cfg")
        if before is not None:
            harness.write_bytes(cfg, before)
            os.utime(cfg, OLD)
        d = sb.start_daemon(*args, argv0=program, wait=False)
        runs.append((args, before, after, cfg, d))

    for args, before, after, cfg, d in runs:
        case = f"{args} with {before!r}"
        d.wait_started()
        if after is None:
            # Its UPS service endpoints come right after the poll count is settled.
            d.wait_ipc_endpoints()
            assert read_bytes(cfg) == before, f"{case}: changed to {read_bytes(cfg)!r}"
            assert os.stat(cfg).st_mtime == OLD[1], f"{case}: rewritten"
        else:
            wait_for(lambda: read_bytes(cfg) == after, 10,
                     f"{case}: {after!r} (now {read_bytes(cfg)!r})")
            d.wait_ipc_endpoints()
            assert read_bytes(cfg) == after, case


# (what, prepare(cfg), text on standard error (None: nothing), file after
#  (None: unchanged)). Default of the 200 ms tick: 25.
NOBODY = 65534


def _link_to_nothing(cfg):
    # Another user's link: it may have been planted.
    os.symlink(cfg + ".elsewhere", cfg)
    os.lchown(cfg, NOBODY, NOBODY)


REPORTED = [
    ("missing", None, None, le32(25)),
    ("negative", le32(-3), b"holds a poll count below 1: poll count 25 (the default) used", le32(25)),
    ("garbage", b"\x9c\xe1\x80\xf3\x11", b"holds a poll count below 1", le32(25) + b"\x11"),
    ("largest", le32(0x7FFFFFFF), b"less than once a day: poll count 25 (the default) used",
     le32(25)),
    ("positive garbage", b"\x00\x00\x78\x33junk", b"less than once a day: poll count 25", le32(25) + b"junk"),
    ("ten megabytes", lambda cfg: (harness.write_bytes(cfg, b"\x07\x00\x00\x00"),
                                   os.truncate(cfg, 10 << 20)),
     b"is larger than a poll count file ever is", le32(25)),
    ("short", b"\x07\x00", b"holds less than its 4 bytes", le32(25)),
    ("another user's link to nothing", _link_to_nothing, b"is a symbolic link that is not followed",
     None),
]


def test_unusable_settings_file_reported_before_the_detach(sb):
    log = sb.listen_syslog()
    runs = []
    for n, (what, before, reason, after) in enumerate(REPORTED):
        directory = f"/opt/r{n}"
        program = sb.copy_install(directory, f"zelr{n}")
        cfg = os.path.join(directory, "zelagent.cfg")
        if callable(before):
            before(cfg)
        elif before is not None:
            harness.write_bytes(cfg, before)
        d = sb.start_daemon(argv0=program, wait=False)
        runs.append((what, before, reason, after, cfg, d))

    for what, before, reason, after, cfg, d in runs:
        # Polling goes on in every case: the daemon started, with its endpoints.
        d.wait_started()
        d.wait_ipc_endpoints()
        assert d.wait_launcher() == 0, what
        err = d.stderr()
        if reason is None:
            assert err == b"", f"{what}: {err!r}"
        else:
            assert reason in err and b"zelagent.cfg" in err, f"{what}: {err!r}"
            # The event log has it too, at warning, for after the detach.
            log.wait(r"^poll count file " + re.escape(cfg) + " .*" + re.escape(reason.decode()),
                     "warning")
        if after is not None:
            assert read_bytes(cfg) == after, f"{what}: {read_bytes(cfg)!r}"
        elif isinstance(before, bytes):
            assert read_bytes(cfg) == before, what
    # The link was neither replaced nor followed. (A FIFO ends the start-up:
    # test_core_inputs.)
    link = next(n for n, r in enumerate(REPORTED) if r[0] == "another user's link to nothing")
    assert os.path.islink(f"/opt/r{link}/zelagent.cfg") and \
        not os.path.exists(f"/opt/r{link}/zelagent.cfg.elsewhere")


harness.main(globals())
