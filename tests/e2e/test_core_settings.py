"""zelagent.cfg, the 4-byte poll count record beside the program: created or
repaired with the default of the tick, kept when it holds 1 or more."""

import os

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
    ((), le32(1000000), None),              # no upper limit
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


harness.main(globals())
