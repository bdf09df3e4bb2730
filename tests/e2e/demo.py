"""A guided run of the whole job in a sandbox: snmpd with the SMUX peer
configured, two snmptrapd (one for the checks, one printing with the MIB
module's names), the UPS simulator with a small group, the daemon; a walk of
the vxlUps subtree, the shared status, SETs of the poll frequency and of the
shutdown delay, a power failure with its shutdown countdown and traps, the
return of the power and a clean hang-up.

Run by scripts/demo.sh (ZEL_E2E_PREFIX = an install prefix). With --nut
(scripts/demo.sh --nut) NUT's upsd and dummy-ups driver are the UPS source
instead: the walk, a power failure and its return, upsd stopped and back. Every step checks
what it shows: when one fails, the demonstration stops with a message naming
the step, the logs of the services follow, and the exit status is 1."""

import os
import re
import shlex
import time

import harness
import nut  # at the top: a checkout under /tmp is hidden inside the sandbox
from harness import HOST_ADDRESS, UPS_DIR, VXLUPS

MIB_DIRS = f"{UPS_DIR}/mibs:{UPS_DIR}"
MIB_MODULES = "VXL-UPS-MIB:SNMPv2-MIB"
NAMED_TRAP_PORT = 1162
SIM_CTL = f"{UPS_DIR}/zelsimctl"

# With a battery of 3 minutes and a shutdown delay of 1 minute the countdown
# has 2 minutes: "2 minutes" at once, the last minute about 60 s later.
BATTERY_VALUE, SHUTDOWN_DELAY = 300, 1

TRAP_NAMES = {6: "vxlUpsPowerFailure", 7: "vxlUpsPowerRestored", 8: "vxlUpsLastMinute",
              10: "vxlUpsShutdown", 11: "vxlUpsStatusAlarmA", 12: "vxlUpsStatusAlarmB",
              13: "vxlUpsAlarmMajor", 14: "vxlUpsAlarmInfo"}
ALARM = VXLUPS + ".2.6.0"


class DemoFailure(Exception):
    """A core step did not do what it shows."""


STEP = {"number": 0, "title": ""}
T0 = time.monotonic()


def step(title):
    STEP["number"] += 1
    STEP["title"] = title
    print(f"\n=== {STEP['number']}. {title}", flush=True)


def say(text=""):
    print("    " + str(text).replace("\n", "\n    "), flush=True)


def progress(text):
    print(f"    ... [{time.monotonic() - T0:5.0f} s] {text}", flush=True)


def check(condition, message):
    if not condition:
        raise DemoFailure(message)


def wait(predicate, timeout, what, describe=None, every=5.0):
    """Polls predicate (an exception counts as not yet) until it gives a
    true value, which is returned; every `every` seconds a progress line
    (describe() when given). Fails the demonstration after timeout s."""
    start = time.monotonic()
    next_report = start + every
    last = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except DemoFailure:
            raise
        except Exception as e:  # noqa: BLE001 - not yet
            last = e
        now = time.monotonic()
        if now - start >= timeout:
            detail = f" (last error: {last})" if last else ""
            raise DemoFailure(f"no {what} within {timeout:g} s{detail}")
        if now >= next_report:
            progress(describe() if describe else f"waiting for {what} ({now - start:.0f} s)")
            next_report += every
        time.sleep(0.1)


def operator_env():
    """What an operator would have set: the MIB module for names, the
    install prefix in PATH, the simulator's control socket."""
    return dict(os.environ, MIBDIRS=MIB_DIRS, MIBS=MIB_MODULES, ZELSIM_CONTROL=sim_control(),
                PATH=UPS_DIR + ":" + os.environ.get("PATH", "/usr/bin:/bin"))


def shell(*cmd, show=True, ok=True):
    """Runs a command as an operator would type it and shows its output."""
    cp = harness.run(list(cmd), env=operator_env())
    text = (cp.stdout + cp.stderr).rstrip()
    if show:
        say("$ " + shlex.join(cmd))
        if text:
            say("  " + text.replace("\n", "\n  "))
    if ok and cp.returncode != 0:
        raise DemoFailure(f"{' '.join(cmd)} ended with status {cp.returncode}: {text}")
    return text


def snmp(tool, community, *args, show=True):
    return shell(tool, "-v2c", "-c", community, "127.0.0.1", *args, show=show)


def zelstatus(label, ok=True):
    say(f"{label}:")
    return shell("zelstatus", ok=ok)


def sim_show(host=HOST_ADDRESS):
    text = harness.run([SIM_CTL, "--control", sim_control(), "show", host]).stdout
    return dict(line.partition("=")[::2] for line in text.splitlines()[1:] if "=" in line)


def sim_control():
    return os.path.join(harness.SCRATCH, "zelsim", "zelsim.ctl")


def sim(*args):
    return shell("zelsimctl", *args)


class NamedTrapd(harness.Service):
    """snmptrapd on 127.0.0.1:1162 printing each notification readably, with
    the names of the shipped MIB module (snmpd sends every trap to both
    receivers)."""

    name = "snmptrapd-named"
    # %V sets the separator of the bindings (up to the next %).
    FORMAT = "%y-%02.2m-%02.2l %02.2h:%02.2j:%02.2k from %b\n    %V\n    %v\n"

    def __init__(self, sb):
        super().__init__(sb)
        self.conf_path = os.path.join(self.dir, "snmptrapd.conf")
        harness.write_text(self.conf_path, "disableAuthorization yes\n")
        self.shown = 0

    def start(self):
        self._spawn(["snmptrapd", "-f", "-C", "-c", self.conf_path, "-Lf", self.log_path,
                     "-M", MIB_DIRS, "-m", MIB_MODULES, "-F", self.FORMAT,
                     f"udp:127.0.0.1:{NAMED_TRAP_PORT}"])
        wait(lambda: harness.port_listening("udp", NAMED_TRAP_PORT), 15, "snmptrapd on port 1162")
        return self

    def records(self):
        """The notifications as printed, one text each (blank lines of
        strings that end in a line end dropped)."""
        text = self.log()
        starts = [m.start() for m in re.finditer(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d from ", text,
                                                 re.M)]
        records = []
        for i, start in enumerate(starts):
            chunk = text[start:starts[i + 1] if i + 1 < len(starts) else len(text)]
            records.append("\n".join(line for line in chunk.splitlines() if line.strip()))
        return records

    def show_new(self, count):
        """Shows the next count records as snmptrapd printed them."""
        records = wait(lambda: (lambda r: r if len(r) >= self.shown + count else None)(
            self.records()), 10, f"{count} new record(s) in the log of the named snmptrapd")
        for record in records[self.shown:self.shown + count]:
            say("| " + record.replace("\n", "\n| "))
        self.shown += count


def trap_summary(t):
    code = t.trap_oid.rsplit(".", 1)[-1] if t.trap_oid else "?"
    if t.trap_oid == "1.3.6.1.6.3.1.1.5.1":
        enterprise = t.value("1.3.6.1.6.3.1.1.4.3.0", "")
        who = "the daemon's SMUX session" if enterprise == VXLUPS else "snmpd itself"
        return f"coldStart (from {who}, enterprise {enterprise or '-'})"
    name = TRAP_NAMES.get(int(code), "?") if code.isdigit() else t.trap_oid
    alarm = t.value(ALARM, None)
    return f"{name} (.0.{code})" + (f"  {alarm!r}" if alarm else "")


def daemon_start_line(sb, d):
    show = {}
    try:
        show = sim_show()
    except Exception:  # noqa: BLE001 - the line is a progress report only
        pass
    launcher = d.launcher.poll()
    parts = ["started process " + ("still waiting (it ends 5 s after its fork)"
                                   if launcher is None else f"ended with status {launcher}")]
    pid = d.pidfile_pid()
    parts.append(f"pid file names {pid}" if pid else "no pid file yet")
    parts.append("SMUX session up" if sb.snmpd.peer_connected() else "no SMUX session yet")
    if show:
        parts.append(f"UPS service: {show.get('count.logon', '?')} logon, "
                     f"{show.get('count.group', '?')} group, "
                     f"{show.get('count.modrecord', '?')} module requests")
    if os.path.exists(sb.ups_path("zelgetsy.ans")):
        parts.append("helper scripts have run")
    return "; ".join(parts)


def demo(sb):
    try:
        run_demo(sb)
    except DemoFailure as e:
        print(f"\n*** DEMONSTRATION FAILED in step {STEP['number']} ({STEP['title']}): {e}",
              flush=True)
        print("*** the logs of the services follow", flush=True)
        raise
    except Exception as e:
        print(f"\n*** DEMONSTRATION FAILED in step {STEP['number']} ({STEP['title']}): "
              f"{type(e).__name__}: {e}", flush=True)
        raise


def run_demo(sb):
    step("Services in a private sandbox (host name upshost at 127.0.0.2)")
    trapd = sb.start_snmptrapd()
    say("snmptrapd on 127.0.0.1:162 logs every notification for the checks of this demo")
    named = NamedTrapd(sb).start()
    say(f"a second snmptrapd on 127.0.0.1:{NAMED_TRAP_PORT} prints them for people:")
    say(f"  snmptrapd -M {MIB_DIRS} -m {MIB_MODULES} -F '...' udp:127.0.0.1:{NAMED_TRAP_PORT}")
    snmpd = sb.start_snmpd(debug="smux", extra=f"trap2sink 127.0.0.1:{NAMED_TRAP_PORT} public")
    say("snmpd (debug output of its SMUX master on, -Dsmux) with these lines in snmpd.conf:")
    for line in harness.read_text(snmpd.conf_path).splitlines():
        say("  " + line.replace(sb.peer_password, "<password>"))
    say(f"and the same identity and password in {harness.PEERS_PATH}:")
    say("  " + harness.read_text(harness.PEERS_PATH).strip().replace(sb.peer_password,
                                                                      "<password>"))
    example = harness.read_text(os.path.join(harness._source_dir(), "dist",
                                             "zelsim.example.conf"))
    config = re.sub(r"(?m)^battery_value = .*$", f"battery_value = {BATTERY_VALUE}", example, 1)
    config = re.sub(r"(?m)^delay = .*$", f"delay = {SHUTDOWN_DELAY}", config, 1)
    check(config != example, "dist/zelsim.example.conf has no battery_value / delay line")
    sb.start_zelsim(config)
    say(f"(PATH holds {UPS_DIR}; ZELSIM_CONTROL names the simulator's control socket)")
    say("zelsim, the UPS service simulator, runs dist/zelsim.example.conf: a group server on")
    say("127.0.0.2 (this host) with members 127.0.0.3 and 127.0.0.4; for a short countdown its")
    say(f"battery value is {BATTERY_VALUE} (3 minutes) and its shutdown delay {SHUTDOWN_DELAY} "
        "minute")
    sim("hosts")

    step("The daemon: /opt/ups/zelagent")
    d = sb.start_daemon(wait=False)
    say("$ /opt/ups/zelagent")
    wait(lambda: d.launcher.poll() is not None, 15, "end of the started process",
         lambda: daemon_start_line(sb, d), every=1.0)
    status = d.launcher.returncode
    check(status == 0, f"the started process ended with status {status}: {d.stderr()!r}")
    say(f"the started process ended with status {status} after "
        f"{time.monotonic() - d.started_at:.1f} s; the daemon runs on, detached")
    def running_daemon():
        if not d.alive() and d.poll_exit() is not None:
            raise DemoFailure(
                f"the daemon ended with status {d.poll_exit()} (status 1 at start-up: no peer "
                f"entry in {harness.PEERS_PATH}, no vxlups.defs or no vxlUps object in it, or "
                "no UPS service endpoint)")
        return d.pidfile_pid() if d.alive() else None

    pid = wait(running_daemon, 10, "pid file naming the daemon")
    say(f"/etc/zelagent.pid holds {harness.read_text(d.pid_file)!r}")
    wait(lambda: running_daemon() and snmpd.peer_connected(), 15, "SMUX connection",
         lambda: daemon_start_line(sb, d))
    registered = wait(lambda: [ln for ln in snmpd.log().splitlines()
                               if "accepted smux peer" in ln or "smux_rreq_process" in ln], 10,
                      "registration in snmpd's log")
    say("the session is the TCP connection to snmpd's SMUX port:")
    shell("ss", "-tn", "state", "established", "( sport = :199 )")
    say("snmpd's log (-Dsmux; its other lines show the password, keep such a log private):")
    for line in registered:
        say("  " + line)
    wait(lambda: running_daemon() and harness.status_words(), 90,
         "end of the start-up (status segment attached)",
         lambda: daemon_start_line(sb, d), every=2.0)
    say(f"start-up done: logged on to the UPS server, group and modules fetched (pid {pid})")
    say("snmptrapd received the coldStart of the new SMUX session:")
    cold = wait(lambda: [t for t in trapd.traps("1.3.6.1.6.3.1.1.5.1")
                         if t.value("1.3.6.1.6.3.1.1.4.3.0", "") == VXLUPS], 10,
                "coldStart trap of the session")
    check(cold, "no coldStart")
    named.show_new(len(trapd.traps()))

    step("A walk of the vxlUps subtree, named by the shipped MIB module")
    say(f"(MIBDIRS={MIB_DIRS} MIBS={MIB_MODULES} for every snmp command from here on)")
    text = snmp("snmpwalk", "public", "VXL-UPS-MIB::vxlUps")
    check("vxlUpsMibRevMajor.0 = INTEGER: 1" in text, "the walk did not show vxlUpsMibRevMajor.0 = 1")

    step("The status reader, before anything happens")
    wait(lambda: harness.status_words() not in (None, (1, 0)), 30, "first publish of the status")
    check(re.search(r"(?m)^condition +: 2 \(normal\)", zelstatus("zelstatus")),
          "zelstatus does not show condition 2")

    step("A SET of the poll frequency: 5 ticks of 0.2 s, a poll cycle every second")
    snmp("snmpset", "private", "vxlUpsOsCommonPollFreq.0", "i", "5")
    cfg = harness.read_bytes(sb.ups_path("zelagent.cfg"))
    say(f"zelagent.cfg (4 bytes, little-endian) now holds {cfg.hex(' ')}")
    check(cfg == harness.le32(5), f"zelagent.cfg holds {cfg!r}")
    check("INTEGER: 5" in snmp("snmpget", "public", "vxlUpsOsCommonPollFreq.0"),
          "the GET does not answer 5")
    say("the status vector is asked for about every 10 poll cycles (5 requests in turn, each")
    say("posted in one cycle and finished in the next): a change is now seen within ~10 s")

    step("A power failure: the simulator sets status byte 2")
    traps_before = len(trapd.traps())
    sim("set-byte", HOST_ADDRESS, "2", "1")
    wait(lambda: trapd.traps(VXLUPS + ".0.6"), 40, "power failure trap",
         lambda: f"waiting for the next status poll ({sim_show().get('count.status')} so far)")
    first_step = trapd.wait_trap(VXLUPS + ".0.14", timeout=15)[-1]
    check("2 minutes" in first_step.value(ALARM, ""),
          f"the first countdown step says {first_step.value(ALARM, '')!r}")
    say("snmptrapd printed the power failure and, at once, the first step of the countdown:")
    named.show_new(len(trapd.traps()) - traps_before)
    say("(every trap carries sysName.0 and the host condition, the object")
    say(" 1.3.6.1.4.1.646.11.2.11.1.0 = vxlEnterprise.11.2.11.1.0 that snmpd.conf overrides)")
    snmp("snmpget", "public", "vxlUpsLineStatus.0", "vxlUpsMibCondition.0",
         "vxlUpsEstimatedBatteryLife.0", "vxlUpsAutoShutdownDelay.0", "vxlUpsAlarm.0")
    check(re.search(r"(?m)^condition +: 3 ", zelstatus("zelstatus during the power failure")),
          "zelstatus does not show condition 3")

    step("The shutdown countdown: once a minute, down to the last minute")
    started = time.monotonic()
    traps_before = len(trapd.traps())

    def countdown_line():
        alarm = harness.snmpget(ALARM).value(ALARM)
        return f"{time.monotonic() - started:3.0f} s of ~60: vxlUpsAlarm = {alarm!r}"

    wait(lambda: trapd.traps(VXLUPS + ".0.13"), 90, "last-minute step of the countdown",
         countdown_line, every=10.0)
    wait(lambda: trapd.traps(VXLUPS + ".0.8"), 10, "last-minute trap")
    say(f"after {time.monotonic() - started:.0f} s: the last minute (traps 13 and 8), as "
        "snmptrapd printed it:")
    named.show_new(len(trapd.traps()) - traps_before)
    say("(the host's own shutdown tools would act now; a minute later the countdown stops)")

    step("The power returns: the simulator clears status byte 2")
    traps_before = len(trapd.traps())
    sim("set-byte", HOST_ADDRESS, "2", "0")
    wait(lambda: trapd.traps(VXLUPS + ".0.7"), 40, "power restored trap",
         lambda: f"waiting for the next status poll ({sim_show().get('count.status')} so far)")
    wait(lambda: [t for t in trapd.traps(VXLUPS + ".0.14")
                  if "returned" in t.value(ALARM, "")], 10, "the alert text of the return")
    named.show_new(len(trapd.traps()) - traps_before)
    wait(lambda: harness.status_words() == (2, 2), 10, "status segment back to normal")
    snmp("snmpget", "public", "vxlUpsLineStatus.0", "vxlUpsMibCondition.0")
    check(re.search(r"(?m)^line +: 2 ", zelstatus("zelstatus after the return of the power")),
          "zelstatus does not show line 2")

    step("A SET of the shutdown delay: 3 minutes, passed on to the UPS service")
    snmp("snmpset", "private", "vxlUpsAutoShutdownDelay.0", "i", "3")
    wait(lambda: sim_show().get("setdelay_last"), 10, "the set-delay request")
    say("the simulator received the request (command 0x56, 'V'):")
    shown = [ln for ln in shell("zelsimctl", "show", HOST_ADDRESS, show=False).splitlines()
             if ln.startswith("setdelay_last=")]
    say("$ zelsimctl show 127.0.0.2 | grep setdelay_last")
    say("  " + shown[0])
    last = shown[0].partition("=")[2]
    say(f"  its 4 data bytes {' '.join(last[i:i + 2] for i in range(0, len(last), 2))}: "
        "byte 0 = 1, a delay is set; bytes 2-3 = the minutes, little-endian")
    check(last == "01000300", f"setdelay_last is {last}")
    text = snmp("snmpget", "public", "vxlUpsAutoShutdownDelay.0")
    if "INTEGER: 3" not in text:
        say("(the delay poll had already brought back the simulator's own value)")
    say("the daemon answers the new value until its next delay poll; a real UPS service keeps")
    say("the delay it was given, the simulator only records the request: set it there too")
    sim("set-delay", HOST_ADDRESS, "3")
    before = int(sim_show().get("count.getdelay", "0"))
    wait(lambda: int(sim_show().get("count.getdelay", "0")) >= before + 1, 30, "next delay poll")
    wait(lambda: harness.snmpget(VXLUPS + ".2.4.0").value(VXLUPS + ".2.4.0") == 3, 10,
         "GET answering 3 after the delay poll")
    snmp("snmpget", "public", "vxlUpsAutoShutdownDelay.0")

    step("Hang-up: kill -HUP $(cat /etc/zelagent.pid)")
    log_before = len(snmpd.log())
    d.hangup()
    status = d.wait_exit(timeout=15)
    say(f"the daemon ended with status {status}")
    check(status == 0, f"the daemon ended with status {status}")
    closed = wait(lambda: [ln for ln in snmpd.log()[log_before:].splitlines()
                           if "operation 0" in ln or "close" in ln.lower()], 10,
                  "deregistration in snmpd's log")
    say("snmpd's log:")
    for line in closed:
        say("  " + line)
    text = snmp("snmpget", "public", "sysName.0", "vxlUpsMibRevMajor.0")
    check("No Such Object" in text, "vxlUpsMibRevMajor.0 still answers after the hang-up")
    say("snmpd answers on; the vxlUps subtree is gone with the daemon")
    text = zelstatus("the status file outlives the daemon with its last values, "
                     "which zelstatus calls stale (exit status 3)", ok=False)
    check("is no longer running" in text, "zelstatus does not say that the daemon is gone")

    step("Every notification, as snmptrapd printed it")
    for record in named.records():
        say("| " + record.replace("\n", "\n| "))
    say("")
    say("in short:")
    traps = trapd.traps()
    check(len(named.records()) == len(traps),
          f"{len(traps)} notifications received, {len(named.records())} printed")
    for i, t in enumerate(traps):
        say(f"  {i + 1:2}. {trap_summary(t)}")
    expected = [VXLUPS + ".0." + c for c in ("6", "14", "13", "8", "7", "14")]
    got = [t.trap_oid for t in traps if t.trap_oid.startswith(VXLUPS + ".")]
    check(got == expected, f"the UPS traps were {got}, expected {expected}")
    print(f"\ndemonstration done in {time.monotonic() - T0:.0f} s", flush=True)


def run_nut_demo(sb):
    """With --nut: NUT's upsd and dummy-ups as the UPS source."""
    step("NUT's upsd with its dummy-ups driver, in the sandbox")
    ups = nut.Upsd(sb).start()
    say(f"ups.conf, upsd.conf in {ups.etc}; the driver reads {ups.dev_path}:")
    for line in harness.read_text(ups.dev_path).splitlines()[:6]:
        say("  " + line)
    say("  ...")
    say("$ upsc " + ups.address)
    got = ups.upsc()
    for name in ("ups.status", "battery.charge", "battery.runtime", "input.voltage"):
        say(f"  {name}: {got[name]}")

    step("The daemon with ups_source = nut")
    trapd = sb.start_snmptrapd()
    named = NamedTrapd(sb).start()
    sb.start_snmpd(extra=f"trap2sink 127.0.0.1:{NAMED_TRAP_PORT} public")
    nut.use_nut(sb, ups.address, poll_seconds=1)
    say(f"{sb.ups_path('zelagent.conf')} now ends with:")
    for line in harness.read_text(sb.ups_path("zelagent.conf")).splitlines()[-3:]:
        say("  " + line)
    d = sb.start_daemon()
    say(f"$ /opt/ups/zelagent   (pid {d.pid})")
    wait(lambda: "Value: " in harness.read_text(sb.ups_path("zelgetfl.ans")), 30,
         "the helper scripts' values")
    wait(lambda: "100" in snmp("snmpget", "public", "-Oqv", "1.3.6.1.2.1.33.1.2.4.0",
                               show=False), 30, "the first reading")

    step("The UPS as SNMP sees it: vxlUps and the standard UPS-MIB")
    snmp("snmpwalk", "public", "-m", "", VXLUPS + ".2")
    snmp("snmpwalk", "public", "-m", "", "1.3.6.1.2.1.33.1")

    step("A power failure: the driver says OB")
    ups.set(ups_status="OB DISCHRG", battery_runtime=300)
    say(f"(ups.status: OB DISCHRG, battery.runtime: 300 written into {ups.dev_path})")
    wait(lambda: [t for t in trapd.traps() if t.trap_oid == VXLUPS + ".0.6"], 30,
         "the power-failure trap")
    snmp("snmpget", "public", "-m", "", VXLUPS + ".2.1.0", VXLUPS + ".2.6.0",
         "1.3.6.1.2.1.33.1.4.1.0")

    step("The power returns")
    ups.set(ups_status="OL CHRG", battery_runtime=600)
    wait(lambda: [t for t in trapd.traps() if t.trap_oid == VXLUPS + ".0.7"], 30,
         "the power-restored trap")
    snmp("snmpget", "public", "-m", "", VXLUPS + ".1.3.0", VXLUPS + ".2.1.0")

    step("upsd stops: contact is lost (condition 1), and comes back")
    ups.stop_server()
    wait(lambda: snmp("snmpget", "public", "-Oqv", "-m", "", VXLUPS + ".1.3.0",
                      show=False).strip() == "1", 30, "condition 1")
    snmp("snmpget", "public", "-m", "", VXLUPS + ".1.3.0")
    ups.start_server()
    wait(lambda: snmp("snmpget", "public", "-Oqv", "-m", "", VXLUPS + ".1.3.0",
                      show=False).strip() == "2", 60, "condition 2 again")
    snmp("snmpget", "public", "-m", "", VXLUPS + ".1.3.0")

    step("Every notification, as snmptrapd printed it")
    for record in named.records():
        say("| " + record.replace("\n", "\n| "))
    print(f"\ndemonstration done in {time.monotonic() - T0:.0f} s", flush=True)


def nut_demo(sb):
    try:
        run_nut_demo(sb)
    except Exception as e:
        print(f"\n*** DEMONSTRATION FAILED in step {STEP['number']} ({STEP['title']}): "
              f"{type(e).__name__}: {e}", flush=True)
        raise


if __name__ == "__main__":
    import sys

    # Inside the sandbox the program runs again with the function's name.
    if "--nut" in sys.argv[1:] or sys.argv[2:3] == ["nut_demo"]:
        harness.sandbox(nut_demo, timeout=300)
    else:
        harness.sandbox(demo, timeout=420)
