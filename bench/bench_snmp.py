"""Benchmarks of the daemon's SNMP answers through snmpd, each run in a
sandbox of the end-to-end harness (needs root):

  get_latency  back-to-back v2c GETs from one persistent client, sysName.0
               (answered by snmpd itself) and vxlUpsMibCondition.0 (answered
               by the daemon over SMUX) in turn, while the daemon waits for a
               UPS server, logs on to a group, fetches its start-up data and
               runs its poll cycles (1-second periods), with a power failure
               and its return on the way, with upsOutputSource.0 (the standard
               UPS-MIB view, answered by the daemon too) as a third; p50, p99
               and max of each, the daemon's figures over snmpd's, and the
               p99 of each phase.
  get_latency_nut  the same with a NUT upsd (dummy-ups) as the UPS source:
               sysName.0, vxlUpsMibCondition.0, upsOutputSource.0 and
               upsInputVoltage.1 in turn while the daemon reads upsd every
               second, through a power failure, its return, upsd stopped
               and back.
  get_concurrent  three such clients at once, first all on sysName.0, then
               all on vxlUpsMibCondition.0: p99 and max over all of them.
  get_peer     back-to-back GETs from one persistent client, in turn: sysName.0
               (snmpd), vxlUpsMibCondition.0 (the daemon as shipped, after its
               start-up) and the value of the minimal SMUX peer
               (bench/zelbench_peer.cpp: blocking recv and send, nothing
               else) registered beside it; p50, p99 and max of each and the
               daemon's over the minimal peer's (target <= 1.05).
               BENCH_PEER_CPUS="A,P,C" pins snmpd to CPU A, both peers to
               CPU P and the client to CPU C.
  serve_syscalls  over SMUX, then over AgentX (BENCH_SYSCALL_MODES): the
               daemon's system calls per GET (strace -c on the running daemon
               while one client sends BENCH_SYSCALL_GETS GETs of
               vxlUpsMibCondition.0, each alone, then back to back), by call;
               then per idle tick (every call traced for BENCH_SYSCALL_IDLE
               seconds, default 10, with no GETs) and the reads that found
               nothing, by descriptor.
  get_modes    the daemon over SMUX and over AgentX, snmpd's sysName.0 and
               Net-SNMP's own AgentX subagent side by side, and sysName.0
               while the daemon is stopped for 5 s, each way (its longest
               wait as it was: the probe's time-out is 20 s).
  walk         a GET-NEXT walk of the vxlUps subtree (group of three, two
               modules) against a walk of as many of snmpd's own objects
               (from mib-2), one of each in turn, with the client above and
               with snmpwalk; then the same for the standard UPS-MIB view.

  python3 bench/bench_snmp.py get_latency|get_latency_nut|get_concurrent|get_peer|serve_syscalls|walk|get_modes
Environment: ZEL_E2E_PREFIX (an install prefix built with -DZEL_BENCH=ON, so
it holds bench/zelbench_snmp), BENCH_SECONDS (get_latency, default 30;
get_concurrent takes a third for each of its two runs), BENCH_PEER_SECONDS
(get_peer, default 30), BENCH_PEER_CPUS (get_peer, see above),
BENCH_WALKS (walk, default 200). Figures are printed as lines
"BENCH metric value unit" for scripts/bench.sh.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import HOST_ADDRESS, SYS_NAME, VXLUPS, wait_for  # noqa: E402

CONDITION = VXLUPS + ".1.3.0"
UPS_MIB = "1.3.6.1.2.1.33"
UPS_SOURCE = UPS_MIB + ".1.4.1.0"  # upsOutputSource.0, the standard view
MIB2 = "1.3.6.1.2.1"
TARGET_P99_RATIO = 2.0
# The minimal peer's subtree: under the enterprise number kept for examples
# and documentation (RFC 5612), which no real agent answers.
PEER_SUBTREE = "1.3.6.1.4.1.32473.1"
PEER_VALUE = PEER_SUBTREE + ".1.0"
TARGET_PEER_RATIO = 1.05
# get_modes: the probe of snmpd while the daemon is stopped for 5 s runs
# past the stop and waits for every answer as long as snmpd could stall.
PROBE_SECONDS = 6
PROBE_TIMEOUT_MS = 20000


def client():
    return bench_program("zelbench_snmp")


def bench_program(name):
    path = os.path.join(harness.UPS_DIR, "bench", name)
    if not os.access(path, os.X_OK):
        raise harness.Skip(f"{path} missing: install a build configured with -DZEL_BENCH=ON")
    return path


def figure(metric, value, unit=""):
    if isinstance(value, float):
        value = f"{value:.2f}"
    print(f"BENCH {metric} {value} {unit}".rstrip(), flush=True)


def fields(line):
    words = line.split()
    return words[0], dict(w.split("=", 1) for w in words[1:])


def run_client(*args, timeout, prefix=()):
    cp = subprocess.run([*prefix, client(), *args], capture_output=True, text=True,
                        timeout=timeout)
    if cp.returncode != 0:
        raise AssertionError(f"zelbench_snmp {' '.join(args)}: {cp.returncode} {cp.stderr}")
    return [fields(line) for line in cp.stdout.splitlines() if line.strip()]


def answered(oid):
    r = harness.snmpget(oid)
    return r.ok() and r.bindings and r.bindings[0].type == "INTEGER"


def percentile(sorted_values, p):
    """Nearest rank, as the client computes it."""
    if not sorted_values:
        return 0
    rank = min(len(sorted_values), max(1, int(p * len(sorted_values) + 0.999999)))
    return sorted_values[rank - 1]


def get_latency(sb):
    seconds = float(os.environ.get("BENCH_SECONDS", "30"))
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd()
    # 0.1 s ticks, 10 a poll period: a poll cycle every second or so, each
    # UPS datum (one request per cycle, in turn) fetched every ten.
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(10))
    d = sb.start_daemon("-pA")
    wait_for(snmpd.peer_connected, 20, "the SMUX session")
    wait_for(lambda: answered(CONDITION), 20, "the daemon's answers")

    samples = os.path.join(harness.SCRATCH, "samples.txt")
    proc = subprocess.Popen([client(), "get", "-o", samples, str(seconds), SYS_NAME, CONDITION,
                             UPS_SOURCE],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    phases = []  # (name, start in seconds from the client's start)

    def phase(name, fraction=None):
        if fraction is not None:
            delay = started + seconds * fraction - time.monotonic()
            if delay > 0:
                time.sleep(delay)  # the client keeps its pace meanwhile
        phases.append((name, time.monotonic() - started))

    phase("logon wait")  # no UPS service yet: the daemon repeats its logon
    phase("start-up", 0.15)
    sb.start_zelsim()  # the example group: a server and two members, two modules
    wait_for(harness.status_words, 60, "the end of the start-up")
    phase("poll cycles")
    phase("power failure", 0.50)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    try:
        sb.snmptrapd.wait_trap(VXLUPS + ".0.6", timeout=seconds * 0.3)
    except AssertionError:
        harness.log("the power failure was not reported in time")
    phase("power returned", 0.80)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
    out, err = proc.communicate(timeout=seconds + 30)
    if proc.returncode != 0:
        raise AssertionError(f"zelbench_snmp ended with {proc.returncode}: {err}")
    polls = sb.zelsim.show()["requests"]
    assert d.alive(), "the daemon ended during the run"

    results = {info["oid"].lstrip("."): info for _, info in map(fields, out.splitlines())}
    own, ours, standard = results[SYS_NAME], results[CONDITION], results[UPS_SOURCE]
    for name, info in (("snmpd", own), ("daemon", ours), ("standard", standard)):
        figure(f"get.{name}.count", int(info["count"]), "requests")
        figure(f"get.{name}.errors", int(info["errors"]), "requests")
        for key in ("p50", "p99", "max"):
            figure(f"get.{name}.{key}", int(info[key + "_us"]), "us")
    for key in ("p50", "p99", "max"):
        ratio = int(ours[key + "_us"]) / max(1, int(own[key + "_us"]))
        unit = f"x (target <= {TARGET_P99_RATIO:g})" if key == "p99" else "x"
        figure(f"get.ratio.{key}", ratio, unit)
        ratio = int(standard[key + "_us"]) / max(1, int(own[key + "_us"]))
        figure(f"get.ratio_standard.{key}", ratio, "x (the same as get.ratio)")

    # The p99 of each phase, from the samples.
    rows = []
    with open(samples) as f:
        for line in f:
            start_us, which, took = map(int, line.split())
            rows.append((start_us / 1e6, which, took))
    bounds = [start for _, start in phases[1:]] + [float("inf")]
    for (name, start), end in zip(phases, bounds):
        p99 = []
        for which in (0, 1):
            values = sorted(t for s, w, t in rows if w == which and start <= s < end)
            p99.append(percentile(values, 0.99))
        key = name.replace(" ", "_")
        figure(f"get.phase.{key}.p99", f"{p99[1]}/{p99[0]}",
               f"us daemon/snmpd, {start:.1f} s on")
    figure("get.run.seconds", seconds, "s")
    figure("get.run.ups_requests", polls, "requests to the UPS service")


INPUT_VOLTAGE = UPS_MIB + ".1.3.3.1.3.1"  # upsInputVoltage.1, from NUT's input.voltage


def get_latency_nut(sb):
    """get_latency with a NUT upsd (dummy-ups) as the UPS source: the same
    client, sysName.0, vxlUpsMibCondition.0, upsOutputSource.0 and
    upsInputVoltage.1 in turn, while the daemon reads upsd every second, sees
    a power failure and its return, and loses upsd and finds it again."""
    import nut  # noqa: PLC0415 - the NUT helpers of the end-to-end tests

    seconds = float(os.environ.get("BENCH_SECONDS", "30"))
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd()
    ups = nut.Upsd(sb).start()
    nut.use_nut(sb, ups.address, poll_seconds=1)
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(10))
    d = sb.start_daemon("-pA")
    wait_for(snmpd.peer_connected, 20, "the SMUX session")
    wait_for(lambda: answered(INPUT_VOLTAGE), 20, "the first reading")

    samples = os.path.join(harness.SCRATCH, "samples.txt")
    proc = subprocess.Popen([client(), "get", "-o", samples, str(seconds), SYS_NAME, CONDITION,
                             UPS_SOURCE, INPUT_VOLTAGE],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    started = time.monotonic()
    phases = []

    def phase(name, fraction):
        delay = started + seconds * fraction - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        phases.append((name, time.monotonic() - started))

    phase("on line", 0.0)
    phase("power failure", 0.25)
    ups.set(ups_status="OB DISCHRG", battery_runtime=600)
    phase("power returned", 0.45)
    ups.set(ups_status="OL CHRG", battery_runtime=2400)
    phase("upsd stopped", 0.65)
    ups.stop_server()
    phase("upsd back", 0.80)
    ups.start_server(wait=False)
    out, err = proc.communicate(timeout=seconds + 30)
    if proc.returncode != 0:
        raise AssertionError(f"zelbench_snmp ended with {proc.returncode}: {err}")
    assert d.alive(), "the daemon ended during the run"

    results = {info["oid"].lstrip("."): info for _, info in map(fields, out.splitlines())}
    own = results[SYS_NAME]
    for name, oid in (("snmpd", SYS_NAME), ("daemon", CONDITION), ("standard", UPS_SOURCE),
                      ("nut_value", INPUT_VOLTAGE)):
        info = results[oid]
        figure(f"get_nut.{name}.count", int(info["count"]), "requests")
        for key in ("p50", "p99", "max"):
            figure(f"get_nut.{name}.{key}", int(info[key + "_us"]), "us")
        if name != "snmpd":
            for key in ("p50", "p99"):
                ratio = int(info[key + "_us"]) / max(1, int(own[key + "_us"]))
                unit = f"x (target <= {TARGET_P99_RATIO:g})" if key == "p99" else "x"
                figure(f"get_nut.ratio_{name}.{key}", ratio, unit)
    rows = []
    with open(samples) as f:
        for line in f:
            start_us, which, took = map(int, line.split())
            rows.append((start_us / 1e6, which, took))
    bounds = [start for _, start in phases[1:]] + [float("inf")]
    for (name, start), end in zip(phases, bounds):
        p99 = [percentile(sorted(t for s, w, t in rows if w == which and start <= s < end), 0.99)
               for which in (0, 1)]
        figure(f"get_nut.phase.{name.replace(' ', '_')}.p99", f"{p99[1]}/{p99[0]}",
               f"us daemon/snmpd, {start:.1f} s on")


def get_concurrent(sb):
    seconds = float(os.environ.get("BENCH_SECONDS", "30")) / 3
    clients = 3
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(10))
    d = sb.start_stack("-pA")
    wait_for(harness.status_words, 60, "the end of the start-up")
    figures = {}
    for name, oid in (("snmpd", SYS_NAME), ("daemon", CONDITION)):
        paths = [os.path.join(harness.SCRATCH, f"{name}{i}.txt") for i in range(clients)]
        procs = [subprocess.Popen([client(), "get", "-o", path, str(seconds), oid],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for path in paths]
        for p in procs:
            _, err = p.communicate(timeout=seconds + 30)
            if p.returncode != 0:
                raise AssertionError(f"zelbench_snmp ended with {p.returncode}: {err}")
        values = []
        for path in paths:
            with open(path) as f:
                values += [int(line.split()[2]) for line in f]
        values.sort()
        figures[name] = {"p50": percentile(values, 0.5), "p99": percentile(values, 0.99),
                         "max": values[-1]}
        figure(f"concurrent.{name}.count", len(values), f"requests from {clients} clients")
        for key in ("p50", "p99", "max"):
            figure(f"concurrent.{name}.{key}", figures[name][key], "us")
    for key in ("p50", "p99", "max"):
        figure(f"concurrent.ratio.{key}", figures["daemon"][key] / max(1, figures["snmpd"][key]),
               "x")
    assert d.alive(), "the daemon ended during the run"


def get_peer(sb):
    seconds = float(os.environ.get("BENCH_PEER_SECONDS", "30"))
    password = sb.peer_password
    sb.start_snmptrapd()
    sb.start_snmpd(extra=f"smuxpeer .{PEER_SUBTREE} {password}")
    d = sb.start_stack()
    wait_for(harness.status_words, 60, "the end of the start-up")
    wait_for(lambda: answered(CONDITION), 20, "the daemon's answers")
    peer = subprocess.Popen([bench_program("zelbench_peer"), PEER_SUBTREE, password],
                            stderr=subprocess.PIPE, text=True)
    try:
        wait_for(lambda: answered(PEER_VALUE), 20, "the minimal peer's answers")
        cpus = os.environ.get("BENCH_PEER_CPUS", "")
        prefix = []
        if cpus:
            # snmpd, the two peers, the client: each on a CPU of its own, so
            # that where the scheduler puts them does not differ between runs.
            agent_cpu, peers_cpu, client_cpu = (int(c) for c in cpus.split(","))
            os.sched_setaffinity(sb.snmpd.pid, {agent_cpu})
            os.sched_setaffinity(d.pid, {peers_cpu})
            os.sched_setaffinity(peer.pid, {peers_cpu})
            prefix = ["taskset", "-c", str(client_cpu)]
            figure("peer.cpus", cpus, "CPUs of snmpd, the peers, the client")
        rows = run_client("get", str(seconds), SYS_NAME, CONDITION, PEER_VALUE,
                          timeout=seconds + 30, prefix=prefix)
        assert peer.poll() is None, f"the minimal peer ended: {peer.stderr.read()}"
    finally:
        peer.kill()
        peer.wait()
    assert d.alive(), "the daemon ended during the run"
    results = {info["oid"].lstrip("."): info for _, info in rows}
    sides = (("snmpd", results[SYS_NAME]), ("daemon", results[CONDITION]),
             ("peer", results[PEER_VALUE]))
    for name, info in sides:
        figure(f"peer.{name}.count", int(info["count"]), "requests")
        figure(f"peer.{name}.errors", int(info["errors"]), "requests")
        for key in ("p50", "p99", "max"):
            figure(f"peer.{name}.{key}", int(info[key + "_us"]), "us")
    own, ours, yardstick = (info for _, info in sides)
    for key in ("p50", "p99"):
        figure(f"peer.ratio.{key}", int(ours[key + "_us"]) / max(1, int(yardstick[key + "_us"])),
               f"x daemon/minimal peer (target <= {TARGET_PEER_RATIO:g})")
    for key in ("p50", "p99"):
        figure(f"peer.peer_snmpd.{key}",
               int(yardstick[key + "_us"]) / max(1, int(own[key + "_us"])), "x minimal peer/snmpd")
        figure(f"peer.daemon_snmpd.{key}",
               int(ours[key + "_us"]) / max(1, int(own[key + "_us"])), "x daemon/snmpd")


READ_CALLS = ("read", "recv", "recvfrom", "recvmsg")


def strace_counts(path):
    """{call: (calls, errors)} from strace -c's table."""
    calls = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            # "% time seconds usecs/call calls [errors] syscall"
            if len(words) >= 5 and words[0][0].isdigit() and words[-1] != "total":
                calls[words[-1]] = (int(words[3]), int(words[4]) if len(words) == 6 else 0)
    return calls


def strace_calls(path):
    """[(call, first argument, result, error name)] from a full strace -f log,
    an interrupted call counted where it resumes."""
    done = re.compile(r"^(?:\d+\s+)?(\w+)\(([^,)]*)(.*?)\)?\s+=\s+(-?\d+|\?)(?:\s+(E\w+))?")
    resumed = re.compile(r"^(?:\d+\s+)?<\.\.\. (\w+) resumed>.*=\s+(-?\d+|\?)(?:\s+(E\w+))?")
    pending = {}  # pid: first argument of its unfinished call
    rows = []
    with open(path) as f:
        for line in f:
            pid = line.split(None, 1)[0] if line[:1].isdigit() else ""
            if line.rstrip().endswith("<unfinished ...>"):
                m = re.match(r"^(?:\d+\s+)?(\w+)\(([^,)]*)", line)
                if m:
                    pending[pid] = m.group(2)
                continue
            m = resumed.match(line)
            if m:
                rows.append((m.group(1), pending.pop(pid, ""), m.group(2), m.group(3) or ""))
                continue
            m = done.match(line)
            if m and not m.group(1).startswith("exit"):
                rows.append((m.group(1), m.group(2), m.group(4), m.group(5) or ""))
    return rows


def serve_syscalls(sb):
    """Over each way to snmpd (BENCH_SYSCALL_MODES, default both): the
    daemon's system calls per GET (GETs each alone, then back to back) and
    per idle tick (no GETs for BENCH_SYSCALL_IDLE seconds: the ticks and
    their poll cycles), with the reads that found nothing."""
    gets = int(os.environ.get("BENCH_SYSCALL_GETS", "2000"))
    idle = float(os.environ.get("BENCH_SYSCALL_IDLE", "10"))
    modes = os.environ.get("BENCH_SYSCALL_MODES", " ".join(harness.MODES)).split()
    if shutil.which("strace") is None:
        raise harness.Skip("strace missing")
    sb.start_snmptrapd()
    sb.start_snmpd(smux=True, agentx=True)
    sb.start_zelsim(harness.standalone_config())
    for mode in modes:
        sb.mode = mode
        d = sb.start_daemon()
        wait_for(harness.status_words, 60, "the end of the start-up")
        wait_for(lambda: answered(CONDITION), 30, f"the daemon's answers over {mode}")
        # Each GET alone (the client pauses 1 ms after each answer), then
        # back to back; strace slows the daemon, so back to back the next
        # request is often there before the daemon looks again.
        for phase, pause in (("alone", "1000"), ("back_to_back", "0")):
            counts = os.path.join(harness.SCRATCH, f"strace-{mode}-{phase}.txt")
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", counts, "-p", str(d.pid)],
                                      stderr=subprocess.DEVNULL)
            time.sleep(1)  # strace attaches
            started = time.monotonic()
            [(_, info)] = run_client("get", "-n", str(gets), "-i", pause, "60", CONDITION,
                                     timeout=120)
            took = time.monotonic() - started
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
            assert int(info["errors"]) == 0 and int(info["count"]) == gets, info
            calls = strace_counts(counts)
            total = sum(n for n, _ in calls.values())
            key = f"syscalls.{mode}.{phase}"
            figure(f"{key}.gets", gets, f"GETs in {took:.1f} s (the ticks' calls included)")
            figure(f"{key}.per_get", total / gets, "system calls of the daemon per GET")
            for name, (n, errors) in sorted(calls.items(), key=lambda kv: -kv[1][0]):
                if n >= gets // 100:
                    unit = "per GET" + (f" ({errors / gets:.2f} failed)" if errors else "")
                    figure(f"{key}.{name}", n / gets, unit)
        # Idle: every call, so that a read can be told by what it found.
        trace = os.path.join(harness.SCRATCH, f"strace-{mode}-idle.txt")
        tracer = subprocess.Popen(["strace", "-f", "-o", trace, "-p", str(d.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(idle)
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
        rows = strace_calls(trace)
        ticks = sum(1 for name, _, result, _ in rows if name == "ppoll" and result == "0")
        key = f"syscalls.{mode}.idle"
        figure(f"{key}.ticks", ticks, f"waits that ended at the tick in {idle:g} s")
        figure(f"{key}.per_tick", len(rows) / max(1, ticks),
               "system calls per tick (the poll cycles' included)")
        by_name = {}
        for name, _, _, _ in rows:
            by_name[name] = by_name.get(name, 0) + 1
        for name, n in sorted(by_name.items(), key=lambda kv: -kv[1]):
            figure(f"{key}.{name}", n / max(1, ticks), "per tick")
        empty = [(name, fd) for name, fd, _, error in rows
                 if name in READ_CALLS and error in ("EAGAIN", "EWOULDBLOCK")]
        fds = sorted({fd for _, fd in empty})
        figure(f"{key}.empty_reads", len(empty),
               f"reads that found nothing in {idle:g} s" + (f" (fd {', '.join(fds)})" if fds else ""))
        assert d.alive(), f"the daemon ended during the run over {mode}"
        d.hangup()
        d.wait_exit(60)


def walk(sb):
    repeat = int(os.environ.get("BENCH_WALKS", "200"))
    sb.start_zelsim()  # the example group: three member rows, two module rows
    sb.start_stack()
    wait_for(harness.status_words, 60, "the end of the start-up")
    wait_for(lambda: len(harness.snmpwalk(VXLUPS).bindings) > 20, 20, "the tables")

    def walks_side_by_side(root):
        """The walk of root and one of as many of snmpd's own objects, one of
        each in turn, so that the machine's load falls on both alike."""
        [(_, first)] = run_client("walk", "1", root, timeout=60)
        objects = int(first["objects"])
        [(_, ours), (_, own)] = run_client("walk", str(repeat), root, "0", MIB2, str(objects),
                                           timeout=600)
        assert int(ours["objects"]) == objects and int(own["objects"]) == objects, (ours, own)
        return objects, ours, own

    objects, ours, own = walks_side_by_side(VXLUPS)
    figure("walk.objects", objects, "objects")
    figure("walk.daemon.p50", int(ours["p50_us"]), "us")
    figure("walk.snmpd.p50", int(own["p50_us"]), "us")
    figure("walk.ratio.p50", int(ours["p50_us"]) / max(1, int(own["p50_us"])), "x")

    # The same two walks with snmpwalk (a process each, so its start-up
    # counts), in turn too.
    def snmpwalk_seconds(args):
        start = time.monotonic()
        cp = harness.run(["snmpwalk", "-v2c", "-c", "public", "-On", "127.0.0.1", *args])
        assert cp.returncode == 0 and len(cp.stdout.splitlines()) == objects, cp
        return time.monotonic() - start

    ours_times, own_times = [], []
    for _ in range(max(5, repeat // 10)):
        ours_times.append(snmpwalk_seconds([VXLUPS]))
        own_times.append(snmpwalk_seconds(["-CE", own["next"], MIB2]))
    ours_s = statistics.median(ours_times)
    own_s = statistics.median(own_times)
    figure("snmpwalk.daemon.p50", int(ours_s * 1e6), "us")
    figure("snmpwalk.snmpd.p50", int(own_s * 1e6), "us")
    figure("snmpwalk.ratio.p50", ours_s / own_s, "x")

    # The standard view against as many of snmpd's objects (target <= 1.5x).
    count, std, own = walks_side_by_side(UPS_MIB)
    figure("walk.standard.objects", count, "objects")
    figure("walk.standard.p50", int(std["p50_us"]), "us")
    figure("walk.standard.ratio.p50", int(std["p50_us"]) / max(1, int(own["p50_us"])),
           "x (target <= 1.5)")


def get_modes(sb):
    """The daemon's GETs over SMUX and over AgentX from one snmpd with both
    masters on, beside snmpd's own sysName.0 and an object of Net-SNMP's
    own AgentX subagent (a second snmpd -X with an override); then
    sysName.0 while the daemon is stopped for 5 s, each way."""
    seconds = float(os.environ.get("BENCH_SECONDS", "30")) / 3
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd(smux=True, agentx=True)
    sb.start_zelsim(harness.standalone_config())
    # Net-SNMP's own subagent, serving one object through the same master.
    sub_oid = "1.3.6.1.4.1.8072.9999.1.0"
    sub_conf = os.path.join(harness.SCRATCH, "subagent.conf")
    harness.write_text(sub_conf, f"override .{sub_oid} integer 7\n")
    sub = subprocess.Popen(["snmpd", "-f", "-X", "-C", "-c", sub_conf, "-x", harness.AGENTX_SOCKET,
                            "-Lf", os.path.join(harness.SCRATCH, "subagent.log"), "-m", ""],
                           env=sb.env())
    conf = sb.ups_path("zelagent.conf")
    original = harness.read_text(conf)
    try:
        wait_for(lambda: answered(sub_oid), 20, "the Net-SNMP subagent")
        for mode in harness.MODES:
            harness.write_text(conf, original + f"\nmaster_protocol = {mode}\n"
                               f"agentx_socket = {harness.AGENTX_SOCKET}\n", 0o600)
            d = sb.start_daemon("-pA")
            wait_for(lambda: answered(CONDITION), 30, f"the daemon's answers over {mode}")
            [*rows] = run_client("get", str(seconds), SYS_NAME, CONDITION, sub_oid,
                                 timeout=seconds + 60)
            results = {info["oid"].lstrip("."): info for _, info in rows}
            own = results[SYS_NAME]
            for name, oid in (("snmpd", SYS_NAME), ("daemon", CONDITION), ("subagent", sub_oid)):
                for key in ("p50", "p99"):
                    figure(f"modes.{mode}.{name}.{key}", int(results[oid][key + "_us"]), "us")
            for name, oid in (("daemon", CONDITION), ("subagent", sub_oid)):
                figure(f"modes.{mode}.{name}.ratio.p50",
                       int(results[oid]["p50_us"]) / max(1, int(own["p50_us"])), "x")
            # snmpd's own object while the daemon is stopped for 5 s. The
            # probe waits far longer than the stop for each answer, so its
            # longest wait is the stall as it was, not the client's time-out.
            pid = d.find_child()
            probe = subprocess.Popen([client(), "get", "-t", str(PROBE_TIMEOUT_MS),
                                      str(PROBE_SECONDS), SYS_NAME],
                                     stdout=subprocess.PIPE, text=True)
            time.sleep(0.2)
            os.kill(pid, signal.SIGSTOP)
            pending = subprocess.Popen(["snmpget", "-v2c", "-c", "public", "-t", "8", "-r", "0",
                                        "127.0.0.1", "." + CONDITION],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(5)
            os.kill(pid, signal.SIGCONT)
            out, _ = probe.communicate(timeout=200)
            pending.wait(60)
            info = fields(out.splitlines()[0])[1] if out.strip() else {
                "p99_us": "0", "max_us": "0", "count": "0", "errors": "0"}
            figure(f"modes.{mode}.stopped.snmpd.p99", int(info["p99_us"]), "us")
            figure(f"modes.{mode}.stopped.snmpd.max", int(info["max_us"]), "us (the longest wait)")
            figure(f"modes.{mode}.stopped.snmpd.count", int(info["count"]),
                   f"requests in {PROBE_SECONDS} s")
            figure(f"modes.{mode}.stopped.snmpd.errors", int(info["errors"]),
                   f"requests unanswered within {PROBE_TIMEOUT_MS // 1000} s")
            d.hangup()
            d.wait_exit(60)
    finally:
        sub.terminate()
        sub.wait(10)


BENCHES = {fn.__name__: fn for fn in (get_latency, get_latency_nut, get_concurrent, get_peer,
                                        serve_syscalls, walk, get_modes)}

def bench_main(benches: dict, timeout: float = 600) -> None:
    """Runs the bench named on the command line in a sandbox of its own (the
    sandbox runs the file again as "--zel-inside NAME")."""
    name = next((a for a in sys.argv[1:] if not a.startswith("-")), "")
    if name not in benches:
        print(f"usage: {sys.argv[0]} {'|'.join(benches)}")
        sys.exit(2)
    harness.sandbox(benches[name], timeout=timeout)


if __name__ == "__main__":
    bench_main(BENCHES)
