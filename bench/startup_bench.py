"""Start-up time of the daemon, each case run in a sandbox of the end-to-end
harness (needs root):

  standalone  a stand-alone UPS server on this host
  group64     a group server on this host with 63 members: 64 records, the
              most the member table holds

Each run starts the daemon with snmpd, snmptrapd and zelsim already up and
measures, from the launch:
  main_loop   the end of the start-up (logon, enumeration, community search,
              helper scripts, start-up fetch): the status segment is attached
              just before the main loop begins;
  first_poll  the first poll cycle's request at the simulator (PollCount ticks
              later: 0.5 s with the settings used here);
  detached    the starting process has ended: it waits its 5 s after the fork
              while the daemon starts up beside it;
  ready       both: the loop runs and the prompt is back.
The daemon is restarted for every run (median and max over BENCH_RUNS runs,
default 3). Targets for ready: standalone under 8 s, group64 under 12 s.

  python3 bench/startup_bench.py standalone|group64
Figures are printed as lines "BENCH metric value unit" for scripts/bench.sh.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import HOST_ADDRESS, HOSTNAME, le32, wait_for  # noqa: E402
from bench_snmp import bench_main  # noqa: E402

TARGETS = {"standalone": 8.0, "group64": 12.0}


def figure(metric, value, unit=""):
    if isinstance(value, float):
        value = f"{value:.3f}"
    print(f"BENCH {metric} {value} {unit}".rstrip(), flush=True)


def standalone_config():
    return harness.standalone_config(extra="module = ups-monitor | 2.1 | 12/31/97 23:59:59 | "
                                           "watches the UPS hardware\n")


def group64_config():
    members = [f"127.0.1.{i}" for i in range(1, 64)]
    text = [f"[host {HOST_ADDRESS}]\nrole = 1\nname = {HOSTNAME}\nidentity = \"Group UPS\"\n"
            "battery_value = 3600\nbattery_valid = 1\ndelay = 5\n"
            f"group = 0 {HOSTNAME} {HOST_ADDRESS}\n"]
    text += [f"group = {i + 1} m{i} {a}\n" for i, a in enumerate(members)]
    text += [f"[host {a}]\nrole = 2\nname = m{i}\nserver = {HOST_ADDRESS}\n"
             for i, a in enumerate(members)]
    return "".join(text), 64


def one_run(sb, rows):
    """Seconds from the launch to the main loop, the first poll and the end
    of the starting process."""
    harness.remove_segment()
    sb.zelsim.ctl("reset-counts")
    launched = time.monotonic()
    d = sb.start_daemon("-pA", wait=False)
    main_loop = first_poll = detached = None
    while main_loop is None or first_poll is None or detached is None:
        now = time.monotonic() - launched
        if now > 60:
            raise AssertionError(f"no start-up within 60 s: loop {main_loop}, poll {first_poll}, "
                                 f"detached {detached}")
        if main_loop is None and harness.segment_info() is not None:
            main_loop = now
        if detached is None and d.launcher.poll() is not None:
            detached = now
            assert d.launcher.returncode == 0, d.launcher.returncode
        if main_loop is not None and first_poll is None and sb.zelsim.show()["count.battery"] >= 2:
            first_poll = now
        time.sleep(0.005)
    if rows > 1:
        r = harness.snmpwalk(harness.VXLUPS + ".3.1.1")
        assert len(r.bindings) == rows, r
    d.hangup()
    assert d.wait_exit() == 0
    return main_loop, first_poll, detached


def bench(sb, name, config, rows):
    runs = int(os.environ.get("BENCH_RUNS", "3"))
    # 0.1 s ticks, 5 a poll period.
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim(config)
    results = [one_run(sb, rows) for _ in range(runs)]
    ready = [max(loop, detached) for loop, _, detached in results]
    for index, label in enumerate(("main_loop", "first_poll", "detached")):
        values = [r[index] for r in results]
        figure(f"{name}.{label}.median", statistics.median(values), "s")
        figure(f"{name}.{label}.max", max(values), "s")
    target = TARGETS[name]
    figure(f"{name}.ready.max", max(ready), f"s (target < {target:g})")
    assert max(ready) < target, f"{name}: ready after {max(ready):.2f} s (target {target:g} s)"


def standalone(sb):
    bench(sb, "standalone", standalone_config(), 1)


def group64(sb):
    config, rows = group64_config()
    bench(sb, "group64", config, rows)


BENCHES = {fn.__name__: fn for fn in (standalone, group64)}

if __name__ == "__main__":
    bench_main(BENCHES)
