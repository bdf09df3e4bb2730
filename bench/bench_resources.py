"""What the daemon costs the host, each case run in a sandbox of the end-to-end
harness (needs root):

  get_phases    one persistent client sends GETs back to back, snmpd's own
                sysName.0 and one of seven daemon objects in turn (scalars,
                strings, a member row and a module row), through every moment
                of the daemon's life:
                  logon wait     no UPS service yet; the logon is repeated;
                  start-up       the service appears and holds each answer
                                 BENCH_SLOW_MS (default 100) ms: logon,
                                 group enumeration and start-up fetch;
                  helper script  a zelget.sh that takes 2 s a run and fails
                                 its first 4 runs, so the reading runs at
                                 start-up and again at the poll cycles until
                                 it succeeds (samples while it runs);
                  poll cycles    -pA and PollCount 2: a cycle every 0.2 s;
                  sets           the same, while a manager sets PollCount (to
                                 the value it has) every 10 ms: each SET
                                 ends with a PDU the daemon does not answer;
                  idle           PollCount set to 1000000 by SNMP: only the
                                 ticks of the main loop.
                p50, p99 and max of the daemon's objects and of sysName.0 in
                each phase, their ratios, and the worst p99 ratio of any one
                second of the run. BENCH_PHASES_SECONDS (default 60) is the
                length of the whole run; the idle phase takes what is left.
  trap_latency  time from a status change at the simulator (zelsimctl
                set-byte: power failure, power back, BENCH_TRAP_CHANGES times,
                default 10) to its trap at snmptrapd, against the pace of the
                poll schedule: the status vector is one of five requests asked
                in turn, each taking two poll cycles, so a change waits at
                most ten poll cycles. -pBENCH_TRAP_RATE (hexadecimal, default
                A) and PollCount BENCH_TRAP_POLLCOUNT (default 5).
  resources     the daemon with its defaults (0.2 s ticks, PollCount 25) and
                the example group: its CPU use over BENCH_IDLE_SECONDS
                (default 60) of idling, then its memory after
                BENCH_LOAD_SECONDS (default 120) of GETs, walks and status
                changes (traps) with a poll cycle every tick, against its
                memory at the end of the start-up: peak RSS (VmHWM), RSS, the
                heap ([heap] of /proc/PID/smaps) and all anonymous memory.
  rss           peak RSS (VmHWM) of the daemon over each transport with every
                feature on (as tests/e2e/soak.py --every-feature sets them):
                at start, after the first GETs, after the first trap and
                after BENCH_RSS_SECONDS (default 120) of load; the log has
                the Rss and anonymous Rss of every mapping at each moment.

  python3 bench/bench_resources.py get_phases|trap_latency|resources|rss
Figures are printed as lines "BENCH metric value unit" for scripts/bench.sh.
"""

import heapq
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
import soak  # noqa: E402 (the soak's settings for every feature)
from harness import HOST_ADDRESS, SYS_NAME, VXLUPS, wait_for  # noqa: E402
from bench_snmp import (TARGET_P99_RATIO, answered, bench_main, client, figure,  # noqa: E402
                        percentile)

CONDITION = VXLUPS + ".1.3.0"
POLL_FREQ = VXLUPS + ".4.1.0"
DAEMON_OBJECTS = [CONDITION, VXLUPS + ".2.1.0", VXLUPS + ".2.2.0", VXLUPS + ".2.6.0",
                  POLL_FREQ, VXLUPS + ".3.1.2.1", VXLUPS + ".4.2.1.2.1"]
SERVICE_PORT = 3069
TARGET_CPU_PERCENT = 0.5
TARGET_RSS_KIB = 4096
TRAP_POWER_FAIL, TRAP_POWER_BACK = VXLUPS + ".0.6", VXLUPS + ".0.7"


def env_number(name, default):
    return float(os.environ.get(name, default))


def example_config(port=None):
    text = harness.read_text(os.path.join(harness._source_dir(), "dist", "zelsim.example.conf"))
    return (f"port = {port}\n" if port else "") + text


def ber(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


def ber_integer(value):
    return ber(0x02, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def ber_oid(text):
    arcs = [int(a) for a in text.strip(".").split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        while arc > 0x7F:
            arc >>= 7
            chunk.append(0x80 | (arc & 0x7F))
        out += bytes(reversed(chunk))
    return ber(0x06, bytes(out))


def snmp_set_request(request_id, oid, value, community=b"private"):
    """A v2c SetRequest of one integer binding."""
    binding = ber(0x30, ber_oid(oid) + ber_integer(value))
    pdu = ber(0xA3, ber_integer(request_id) + ber_integer(0) + ber_integer(0) +
              ber(0x30, binding))
    return ber(0x30, ber_integer(1) + ber(0x04, community) + pdu)


def set_repeatedly(oid, value, seconds, pause):
    """SETs one integer from one socket (no process per request), one every
    `pause` seconds; the number answered."""
    answered_count = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.connect(("127.0.0.1", 161))
        end, request_id = time.monotonic() + seconds, 1
        while time.monotonic() < end:
            s.send(snmp_set_request(request_id, oid, value))
            try:
                s.recv(1500)
                answered_count += 1
            except socket.timeout:
                pass
            request_id += 1
            time.sleep(pause)
    return answered_count


# --------------------------------------------------------------------------
# A UPS service that answers slowly


class SlowService:
    """Stands at the service port of each host address, in front of a
    simulator that serves the same addresses on another port: passes each
    request on at once and holds each answer `delay` seconds (in order)
    before sending it back from the service port, as a busy service would."""

    def __init__(self, addresses, port, upstream_port, delay):
        self.upstream_port, self.delay = upstream_port, delay
        self.queue, self.ready, self.sequence = [], threading.Condition(), 0
        for address in addresses:
            front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            front.bind((address, port))
            threading.Thread(target=self.forward_requests, args=(front, address),
                             daemon=True).start()
        threading.Thread(target=self.send_answers, daemon=True).start()

    def forward_requests(self, front, address):
        backs = {}  # the daemon's endpoint -> our socket towards the simulator
        while True:
            data, sender = front.recvfrom(4096)
            back = backs.get(sender)
            if back is None:
                back = backs[sender] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                back.bind((address, 0))
                threading.Thread(target=self.hold_answers, args=(back, front, sender),
                                 daemon=True).start()
            back.sendto(data, (address, self.upstream_port))

    def hold_answers(self, back, front, sender):
        while True:
            data = back.recv(4096)
            with self.ready:
                self.sequence += 1
                heapq.heappush(self.queue, (time.monotonic() + self.delay, self.sequence,
                                            data, front, sender))
                self.ready.notify()

    def send_answers(self):
        while True:
            with self.ready:
                while not self.queue or self.queue[0][0] > time.monotonic():
                    self.ready.wait(self.queue[0][0] - time.monotonic() if self.queue else None)
                _, _, data, front, sender = heapq.heappop(self.queue)
            front.sendto(data, sender)


# --------------------------------------------------------------------------
# The GET latency through the daemon's life

SLOW_GET = """#!/bin/sh
# A slow zelget.sh: 2 s a run; the first {fails} runs fail, the later ones
# ask the agent through the installed script.
echo "start $(date +%s.%N)" >>{log}
sleep 2
runs=$(grep -c '^start' {log})
if [ "$runs" -le {fails} ]; then
    echo "Error: not yet" >"$4"
    echo "end $(date +%s.%N) 1" >>{log}
    exit 1
fi
{real} "$@"
status=$?
echo "end $(date +%s.%N) $status" >>{log}
exit $status
"""


def script_runs(log_path, origin):
    """(start, end, status) of each finished run of the slow script, in
    seconds from origin (a time.time() value)."""
    runs, start = [], None
    for line in harness.read_text(log_path).splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "start":
            start = float(words[1]) - origin
        elif words[0] == "end" and start is not None:
            runs.append((start, float(words[1]) - origin, int(words[2])))
            start = None
    return runs


def latency_figures(prefix, own, ours, target=False):
    """p50, p99 and max of the daemon's and snmpd's answers (sorted lists),
    with their ratios."""
    for key, p in (("p50", 0.5), ("p99", 0.99), ("max", 1.0)):
        d, s = percentile(ours, p), percentile(own, p)
        mark = f" (target <= {TARGET_P99_RATIO:g})" if target and key == "p99" else ""
        figure(f"{prefix}.{key}", f"{d}/{s}", f"us daemon/snmpd = {d / max(1, s):.2f}x{mark}")


def get_phases(sb):
    seconds = env_number("BENCH_PHASES_SECONDS", "60")
    slow = env_number("BENCH_SLOW_MS", "100") / 1000
    logon_wait, poll_seconds, set_seconds, idle_min, fails = 4.0, 8.0, 4.0, 5.0, 4
    tick_rate = 10  # -pA

    slow_log = os.path.join(harness.SCRATCH, "slowget.log")
    real = sb.ups_path("zelget.real.sh")
    os.rename(sb.ups_path("zelget.sh"), real)
    harness.write_text(sb.ups_path("zelget.sh"),
                       SLOW_GET.format(fails=fails, log=slow_log, real=real), 0o755)
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(2))
    sb.start_snmptrapd()
    snmpd = sb.start_snmpd()
    d = sb.start_daemon(f"-p{tick_rate:X}")
    wait_for(snmpd.peer_connected, 20, "the SMUX session")
    wait_for(lambda: answered(CONDITION), 20, "the daemon's answers")

    samples = os.path.join(harness.SCRATCH, "samples.txt")
    oids = [o for pair in zip([SYS_NAME] * len(DAEMON_OBJECTS), DAEMON_OBJECTS) for o in pair]
    origin, started = time.time(), time.monotonic()
    proc = subprocess.Popen([client(), "get", "-o", samples, str(seconds), *oids],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    marks = []  # (phase, start in seconds from the client's start)

    def mark(name):
        marks.append((name, time.monotonic() - started))
        harness.log(f"phase {name}")

    mark("logon wait")  # no UPS service yet
    time.sleep(max(0.0, started + logon_wait - time.monotonic()))  # the client keeps its pace
    mark("start-up")
    config = example_config(SERVICE_PORT + 1)
    hosts = re.findall(r"^\[host (\S+)\]", config, re.M)
    slowed = SlowService(hosts, SERVICE_PORT, SERVICE_PORT + 1, slow)
    sb.zelsim = harness.Zelsim(sb, config, port=SERVICE_PORT + 1).start()
    wait_for(harness.segment_info, 120, "the end of the start-up", interval=0.01)
    mark("poll cycles")
    slowed.delay = 0.0
    wait_for(lambda: any(s == 0 for *_, s in script_runs(slow_log, origin)), 60,
             "a successful helper-script reading")
    time.sleep(poll_seconds)
    mark("sets")  # PollCount set to the value it has, again and again
    sets = set_repeatedly(POLL_FREQ, 2, set_seconds, 0.01)
    assert harness.snmpget(POLL_FREQ).value(POLL_FREQ) == 2
    if seconds - (time.monotonic() - started) < idle_min + 1:
        raise AssertionError(f"no time left for the idle phase: raise BENCH_PHASES_SECONDS "
                             f"({seconds:g} s)")
    r = harness.snmpset(POLL_FREQ, "i", 1000000)
    assert r.ok(), r
    mark("idle")
    out, err = proc.communicate(timeout=seconds + 30)
    if proc.returncode != 0:
        raise AssertionError(f"zelbench_snmp ended with {proc.returncode}: {err}")
    assert d.alive(), "the daemon ended during the run"
    ended = time.monotonic() - started

    runs = script_runs(slow_log, origin)
    rows = []
    with open(samples) as f:
        for line in f:
            start_us, which, took = map(int, line.split())
            rows.append((start_us / 1e6, which % 2, took))
    bounds = [start for _, start in marks[1:]] + [ended]

    def phase_of(at):
        if any(s <= at < e for s, e, _ in runs):
            return "helper script"
        for (name, start), end in zip(marks, bounds):
            if start <= at < end:
                return name
        return None

    phases = {name: ([], []) for name, _ in marks}
    phases["helper script"] = ([], [])
    seconds_of = {}  # one-second windows: (snmpd, daemon) samples
    for at, which, took in rows:
        name = phase_of(at)
        if name is not None:
            phases[name][which].append(took)
        seconds_of.setdefault(int(at), ([], []))[which].append(took)

    order = ["logon wait", "start-up", "helper script", "poll cycles", "sets", "idle"]
    def overlap(start, end):
        return sum(max(0.0, min(end, e) - max(start, s)) for s, e, _ in runs)

    # Seconds in each phase; the script runs are taken out of the others.
    lengths = {name: end - start - overlap(start, end)
               for (name, start), end in zip(marks, bounds)}
    lengths["helper script"] = overlap(0.0, ended)
    for name in order:
        own, ours = (sorted(v) for v in phases[name])
        key = "get.phase." + name.replace(" ", "_").replace("-", "")
        figure(f"{key}.requests", f"{len(ours)}/{len(own)}",
               f"GETs daemon/snmpd in {lengths[name]:.1f} s")
        latency_figures(key, own, ours, target=True)
    # Every second of the run on its own: is the target held at every moment?
    windows = []
    for second, (own, ours) in sorted(seconds_of.items()):
        if len(own) >= 500 and len(ours) >= 500:
            mine, theirs = percentile(sorted(ours), 0.99), percentile(sorted(own), 0.99)
            windows.append((mine / max(1, theirs), second, mine, theirs))
    for w in windows:
        if w[0] > TARGET_P99_RATIO:
            harness.log(f"second {w[1]} ({phase_of(w[1] + 0.5)}): p99 {w[2]}/{w[3]} us")
    ratio, second, mine, theirs = max(windows)
    over = sum(1 for w in windows if w[0] > TARGET_P99_RATIO)
    figure("get.window.worst_p99_ratio", ratio,
           f"x ({mine}/{theirs} us in second {second}, {phase_of(second + 0.5)}; target <= "
           f"{TARGET_P99_RATIO:g})")
    figure("get.window.over_target", f"{over}/{len(windows)}", "one-second windows")
    figure("get.run.requests", sum(which for _, which, _ in rows),
           f"daemon GETs over {ended:.1f} s, {len(runs)} helper-script runs, {sets} SETs, "
           f"start-up answers held {slow * 1000:g} ms")


# --------------------------------------------------------------------------
# From a status change to its trap


def trap_latency(sb):
    changes = int(env_number("BENCH_TRAP_CHANGES", "10"))
    rate = int(os.environ.get("BENCH_TRAP_RATE", "A"), 16)
    count = int(env_number("BENCH_TRAP_POLLCOUNT", "5"))
    cycle = (1000000 // rate) * count / 1e6
    bound = 10 * cycle
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(count))
    d = sb.start_stack(f"-p{rate:X}")
    wait_for(harness.status_words, 60, "the end of the start-up")
    trapd, sim = sb.snmptrapd, sb.zelsim

    def change(value, trap_oid, timeout):
        """Seconds from the change to its trap, and from the status-vector
        request that brought it to the trap."""
        traps, polls = len(trapd.traps(trap_oid)), sim.requests("status")
        at = time.monotonic()
        sim.ctl("set-byte", HOST_ADDRESS, "2", str(value))
        polled = None
        while len(trapd.traps(trap_oid)) <= traps:
            if polled is None and sim.requests("status") > polls:
                polled = time.monotonic()
            if time.monotonic() - at > timeout:
                raise AssertionError(f"no trap {trap_oid} within {timeout:g} s")
        seen = time.monotonic()
        return seen - at, seen - (polled or seen)

    # The first change also waits for the helper-script values (no trap before).
    change(1, TRAP_POWER_FAIL, bound * 3 + 30)
    change(0, TRAP_POWER_BACK, bound * 3)
    polls, since = sim.requests("status"), time.monotonic()
    latencies, reactions = [], []
    for i in range(changes):
        time.sleep(random.uniform(0, bound))  # any moment of the schedule
        failing = i % 2 == 0
        took, reaction = change(1 if failing else 0,
                                TRAP_POWER_FAIL if failing else TRAP_POWER_BACK, bound * 3)
        latencies.append(took)
        reactions.append(reaction)
    interval = (time.monotonic() - since) / max(1, sim.requests("status") - polls)
    assert d.alive(), "the daemon ended during the run"

    figure("trap.changes", changes, "power failures and returns")
    figure("trap.latency.min", min(latencies), "s")
    figure("trap.latency.p50", statistics.median(latencies), "s")
    figure("trap.latency.mean", statistics.mean(latencies), "s")
    figure("trap.latency.max", max(latencies), "s")
    figure("trap.after_poll.max", int(max(reactions) * 1000),
           "ms from the status-vector request to the trap (seen by polling, ~10 ms steps)")
    figure("trap.poll_cycle", cycle, f"s (-p{rate:X}, PollCount {count}, plus the cycle's work)")
    figure("trap.status_poll.interval", interval, "s measured between status-vector requests")
    figure("trap.expected.bound", bound, f"s (10 poll cycles; expected mean {bound / 2:.2f} s)")


# --------------------------------------------------------------------------
# CPU and memory


def kib_fields(lines):
    """The "Key:   N kB" lines of a /proc file as {Key: N}."""
    values = {}
    for line in lines:
        key, _, rest = line.partition(":")
        words = rest.split()
        if words and words[0].isdigit():
            values[key] = int(words[0])
    return values


def status_kib(pid):
    return kib_fields(harness.read_text(f"/proc/{pid}/status").splitlines())


def mappings(pid):
    """Rss in KiB of each mapping: its path or [heap], [stack] ..., or the
    address of an anonymous one."""
    result, name = {}, None
    for line in harness.read_text(f"/proc/{pid}/smaps").splitlines():
        words = line.split()
        if words and "-" in words[0] and not words[0].endswith(":"):  # a mapping's first line
            name = words[5] if len(words) > 5 else "anonymous@" + words[0].split("-")[0]
            if name in result:
                name += "@" + words[0].split("-")[0]
        elif name is not None and words and words[0] == "Rss:":
            result[name] = int(words[1])
    return result


def memory(pid):
    """KiB: rss, hwm (peak RSS), heap (Rss of [heap]), anon (all anonymous
    memory resident: heap, stack, the writable data of the program)."""
    status = status_kib(pid)
    anon = 0
    for line in harness.read_text(f"/proc/{pid}/smaps_rollup").splitlines():
        if line.startswith("Anonymous:"):
            anon = int(line.split()[1])
    return {"rss": status["VmRSS"], "hwm": status["VmHWM"],
            "heap": mappings(pid).get("[heap]", 0), "anon": anon}


def cpu(pid):
    """(CPU seconds from utime + stime, run time in seconds from schedstat,
    context switches)."""
    text = harness.read_text(f"/proc/{pid}/stat")
    fields = text[text.rindex(")") + 2:].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    run_ns = int(harness.read_text(f"/proc/{pid}/schedstat").split()[0])
    status = status_kib(pid)
    switches = status["voluntary_ctxt_switches"] + status["nonvoluntary_ctxt_switches"]
    return ticks / os.sysconf("SC_CLK_TCK"), run_ns / 1e9, switches


def io_writes(pid):
    """(write system calls, bytes written) of the process so far."""
    fields = dict(line.split(": ") for line in harness.read_text(f"/proc/{pid}/io").splitlines())
    return int(fields["syscw"]), int(fields["wchar"])


def resources(sb):
    idle = env_number("BENCH_IDLE_SECONDS", "60")
    load = env_number("BENCH_LOAD_SECONDS", "120")
    harness.remove(sb.ups_path("zelagent.cfg"))  # the default PollCount
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim()  # the example group: three member rows, two module rows
    d = sb.start_daemon()
    pid = d.pid
    wait_for(harness.segment_info, 120, "the end of the start-up", interval=0.01)
    after_startup, maps_startup = memory(pid), mappings(pid)

    # Idle: the ticks, and a poll cycle every 5 s.
    wait_for(harness.status_words, 20, "the status segment")
    before, at, written = cpu(pid), time.monotonic(), io_writes(pid)
    time.sleep(idle)
    after, took = cpu(pid), time.monotonic() - at
    writes, wchar = (b - a for a, b in zip(written, io_writes(pid)))
    after_idle = memory(pid)
    share = (after[0] - before[0]) / took * 100
    figure("cpu.idle.share", share, f"% of a core over {took:.0f} s, utime+stime "
           f"(target <= {TARGET_CPU_PERCENT:g})")
    figure("cpu.idle.run_time", (after[1] - before[1]) / took * 100,
           "% of a core, from schedstat")
    figure("cpu.idle.wakeups", (after[2] - before[2]) / took, "context switches a second")
    # The status file is rewritten whole once a poll cycle (5 s): one write.
    cycles = took / 5
    figure("io.idle.writes", f"{writes / cycles:.2f}/{wchar / cycles:.0f}",
           "write calls/bytes a poll cycle at idle (the status file, the UPS service's requests)")

    # Load: a poll cycle every tick, GETs back to back, walks, status changes.
    r = harness.snmpset(POLL_FREQ, "i", 1)
    assert r.ok(), r
    traps_before = len(sb.snmptrapd.enterprise_traps())
    getter = subprocess.Popen([client(), "get", str(load), *DAEMON_OBJECTS],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    changes = [("2", "1"), ("5", "1"), ("2", "0"), ("14", "1"), ("5", "0"), ("14", "0")]
    samples, end, step = [], time.monotonic() + load, 0
    while time.monotonic() < end:
        byte, value = changes[step % len(changes)]
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, byte, value)
        subprocess.run([client(), "walk", "1", VXLUPS], capture_output=True, timeout=30)
        if step % 4 == 0:
            samples.append(memory(pid))
        step += 1
        time.sleep(min(2.5, max(0.0, end - time.monotonic())))
    out, err = getter.communicate(timeout=60)
    if getter.returncode != 0:
        raise AssertionError(f"zelbench_snmp ended with {getter.returncode}: {err}")
    assert d.alive(), "the daemon ended during the run"
    after_load = memory(pid)
    gets = sum(int(line.split("count=")[1].split()[0]) for line in out.splitlines())
    traps = len(sb.snmptrapd.enterprise_traps()) - traps_before

    middle = samples[len(samples) // 2]
    for name, rss in sorted(mappings(pid).items()):
        if rss != maps_startup.get(name, 0):
            harness.log(f"mapping {name}: {maps_startup.get(name, 0)} -> {rss} KiB")

    figure("mem.peak_rss", after_load["hwm"], f"KiB VmHWM (target <= {TARGET_RSS_KIB})")
    for key, label in (("rss", "VmRSS"), ("heap", "[heap] Rss"), ("anon", "anonymous Rss")):
        figure(f"mem.{key}", "/".join(str(m[key]) for m in (after_startup, after_idle, after_load)),
               f"KiB {label} at start-up end/after idle/after load")
        figure(f"mem.{key}.growth", after_load[key] - after_startup[key],
               f"KiB since the start-up end, {after_load[key] - middle[key]} in the second "
               f"half of the load (target 0)")
    figure("load.requests", gets, f"GETs in {load:.0f} s, {step} walks and status changes, "
           f"{traps} traps")

# --------------------------------------------------------------------------
# Peak RSS with every feature on, per transport

TARGET_FEATURES_RSS_KIB = 3072


def mapping_table(pid):
    """{(name, permissions): (Rss, Anonymous) in KiB} of every mapping; an
    unnamed mapping right after a file's is that file's zero-initialised
    storage ("NAME bss"), any other unnamed one "anonymous"."""
    table, current, previous_end, previous_path, previous_perms = {}, None, None, None, None
    for line in harness.read_text(f"/proc/{pid}/smaps").splitlines():
        words = line.split()
        if words and "-" in words[0] and not words[0].endswith(":"):
            start, end = (int(x, 16) for x in words[0].split("-"))
            path = words[5] if len(words) > 5 else None
            if path:
                name = os.path.basename(path) if path.startswith("/") else path
            elif previous_path and previous_end == start and previous_perms == "rw-p":
                name = os.path.basename(previous_path) + " bss"
            else:
                name = "anonymous"
            current = (name, words[1])
            table.setdefault(current, [0, 0])
            previous_end, previous_path, previous_perms = end, path, words[1]
        elif current is not None and words and words[0] in ("Rss:", "Anonymous:"):
            table[current][0 if words[0] == "Rss:" else 1] += int(words[1])
    return {key: tuple(value) for key, value in table.items()}


def rollup(pid):
    """KiB: VmHWM, VmRSS and the smaps_rollup sums (Rss, Anonymous, Shared_Clean...)."""
    status = status_kib(pid)
    values = {"hwm": status["VmHWM"], "rss": status["VmRSS"]}
    values.update(kib_fields(harness.read_text(f"/proc/{pid}/smaps_rollup").splitlines()[1:]))
    return values


def rss(sb):
    """Peak RSS of the daemon over each transport with every feature on: the
    event command, the event log at debug read from /dev/log, the status
    file and the standard UPS-MIB; at start, after the first GETs, after
    the first trap and after BENCH_RSS_SECONDS of load (GETs back to back,
    walks, SETs, zelstatus every 5 s, a status change every 15 s). The log
    has the Rss of every mapping at each moment."""
    load = env_number("BENCH_RSS_SECONDS", "120")
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(5))  # a poll cycle a second
    soak.every_feature(sb)  # the settings, and /dev/log read by the sandbox
    sb.start_snmptrapd()
    sb.start_snmpd(smux=True, agentx=True)
    sb.start_zelsim(harness.standalone_config())
    conf = sb.ups_path("zelagent.conf")
    original = harness.read_text(conf)
    for mode in harness.MODES:
        harness.write_text(conf, original + f"\nmaster_protocol = {mode}\n"
                           f"agentx_socket = {harness.AGENTX_SOCKET}\n", 0o600)
        d = sb.start_daemon()
        pid = d.pid
        wait_for(lambda: answered(CONDITION), 60, f"the daemon's answers over {mode}")
        stages = [("start", rollup(pid), mapping_table(pid))]
        objects = soak.OBJECTS + soak.STANDARD

        def every_object_answered():
            for oid in objects:
                r = harness.snmpget(oid)
                if not (r.ok() and r.bindings and r.bindings[0].type not in (
                        "noSuchObject", "noSuchInstance")):
                    return False
            return True

        wait_for(every_object_answered, 60, f"every object over {mode}", interval=0.2)
        for root in (VXLUPS, soak.STANDARD_ROOT):
            assert harness.snmpwalk(root).bindings, root
        stages.append(("first GETs", rollup(pid), mapping_table(pid)))
        traps = len(sb.snmptrapd.enterprise_traps())
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
        wait_for(lambda: len(sb.snmptrapd.enterprise_traps()) > traps, 60, "the first trap")
        stages.append(("first trap", rollup(pid), mapping_table(pid)))
        sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")

        getter = subprocess.Popen([client(), "get", str(load), *objects],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        end, step, changes = time.monotonic() + load, 0, 0
        while time.monotonic() < end:
            if step % 3 == 0:  # the status vector is read every 10 poll cycles (10 s)
                sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1" if changes % 2 == 0 else "0")
                changes += 1
            for root in (VXLUPS, soak.STANDARD_ROOT):
                subprocess.run([client(), "walk", "1", root], capture_output=True, timeout=30)
            r = harness.snmpset(POLL_FREQ, "i", "5")
            assert r.ok(), r
            harness.run([harness.UPS_DIR + "/zelstatus", "--raw"], timeout=5, check=True)
            step += 1
            time.sleep(min(5.0, max(0.0, end - time.monotonic())))
        if changes % 2:
            sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "0")
        out, err = getter.communicate(timeout=60)
        if getter.returncode != 0:
            raise AssertionError(f"zelbench_snmp ended with {getter.returncode}: {err}")
        assert d.alive(), f"the daemon ended during the run over {mode}"
        stages.append((f"after {load:.0f} s", rollup(pid), mapping_table(pid)))
        gets = sum(int(line.split("count=")[1].split()[0]) for line in out.splitlines())
        traps = len(sb.snmptrapd.enterprise_traps()) - traps

        harness.log(f"{mode}: Rss/Anonymous KiB of each mapping at "
                    + ", ".join(name for name, _, _ in stages))
        keys = sorted({key for _, _, table in stages for key in table})
        for key in keys:
            cells = [table.get(key, (0, 0)) for _, _, table in stages]
            if any(resident for resident, _ in cells):
                harness.log(f"  {key[0] + ' ' + key[1]:<34} "
                            + "  ".join(f"{r:>5}/{a:<5}" for r, a in cells))
        for name, values, _ in stages:
            harness.log(f"  {name:<12} " + " ".join(f"{k}={v}" for k, v in values.items()))
        last = stages[-1][1]
        figure(f"rss.{mode}.peak_rss", last["hwm"],
               f"KiB VmHWM, every feature on (target <= {TARGET_FEATURES_RSS_KIB})")
        for key, label in (("rss", "VmRSS"), ("Anonymous", "anonymous Rss")):
            figure(f"rss.{mode}.{key.lower()}", "/".join(str(v[key]) for _, v, _ in stages),
                   f"KiB {label} at " + "/".join(name for name, _, _ in stages))
        figure(f"rss.{mode}.load", gets, f"GETs in {load:.0f} s; {changes} status changes, "
               f"{traps} traps; {step} walks, SETs and zelstatus runs")
        d.hangup()
        assert d.wait_exit(60) == 0, f"the daemon's exit over {mode}"


BENCHES = {fn.__name__: fn for fn in (get_phases, trap_latency, resources, rss)}

if __name__ == "__main__":
    bench_main(BENCHES, timeout=900)
