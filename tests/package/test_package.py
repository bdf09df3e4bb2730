#!/usr/bin/env python3
"""The Debian package from install to purge, in a sandbox.

  test_package.py OUTDIR     builds the package into OUTDIR (scripts/package.sh:
                             dpkg-buildpackage and lintian), then tests it
  test_package.py --deb FILE tests a package built already

The sandbox: private mount, network, IPC, UTS and pid namespaces, and an
overlay over the whole root file system (its upper layer on a tmpfs) that the
test changes root into, so apt-get and dpkg install for real while nothing of
the host changes. No network: the dependencies (snmpd, snmp) must be
installed on the host. Steps, in one run because each builds on the one
before: install (the files and their modes, the manual pages, the unit,
nothing started), zelagent-setup-snmpd, the installed daemon with the
packaged settings (AgentX) against snmpd (started as Debian's snmpd.service
starts it: SMUX off, the AgentX master of its snmpd.conf at
/var/agentx/master) and the simulator, a walk and a SET, local
changes to both configuration files, an upgrade (changes kept), remove
(daemon hung up, files gone, configuration kept) and purge (nothing left).

Prints one line per step and "N passed, N failed"; needs root.
"""

from __future__ import annotations

import glob
import os
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import harness  # noqa: E402  (SNMP clients, waits, the simulator's configuration)
from harness import VXLUPS, le32, wait_for  # noqa: E402

OPT = "/opt/vexlor/zelagent"
ETC = "/etc/opt/vexlor/zelagent"
VAR = "/var/opt/vexlor/zelagent"
PIDFILE = "/etc/zelagent.pid"
UNIT = "/lib/systemd/system/zelagent.service"
TEXTFILE_UNITS = ("/lib/systemd/system/zelagent-textfile.service",
                  "/lib/systemd/system/zelagent-textfile.timer")
SETUP_FILES = ("/etc/snmp/snmpd.conf.d/zelagent.conf",
               "/etc/systemd/system/snmpd.service.d/zelagent-smux.conf")
SNMPD_UNIT = "/lib/systemd/system/snmpd.service"
AGENTX_SOCKET = "/var/agentx/master"
POLL_FREQ = VXLUPS + ".4.1.0"
MAN_PAGES = (("8", "zelagent"), ("5", "zelagent.conf"), ("1", "zelstatus"), ("1", "zelalert"),
             ("1", "zelsim"), ("1", "zelsimctl"), ("8", "zelagent-setup-snmpd"))
INSIDE = "--zel-package-inside"

results: list[tuple[str, bool]] = []


def step(name):
    """Decorator: one step of the run; a failing step ends the run."""

    def mark(fn):
        fn.step_name = name
        return fn

    return mark


def sh(cmd, timeout=120, check=True, **kw) -> subprocess.CompletedProcess:
    harness.log("$ " + (cmd if isinstance(cmd, str) else shlex.join(cmd)))
    cp = subprocess.run(cmd, shell=isinstance(cmd, str), capture_output=True, text=True,
                        timeout=timeout, stdin=subprocess.DEVNULL, **kw)
    if check and cp.returncode != 0:
        raise AssertionError(f"{cmd}: status {cp.returncode}\n{cp.stdout}{cp.stderr}")
    return cp


def apt(*args) -> str:
    cp = sh(["apt-get", "-y", "-q", *args], timeout=240)
    text = cp.stdout + cp.stderr
    print("    " + text.strip().replace("\n", "\n    "))
    return text


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


def package_status() -> str:
    cp = sh(["dpkg-query", "-W", "-f=${Status}", "zelagent"], check=False)
    return cp.stdout.strip() if cp.returncode == 0 else "not known"


# --------------------------------------------------------------------------
# The sandbox


def mount(*args):
    subprocess.run(["mount", *args], check=True, capture_output=True)


def enter_overlay(debs: list[str], scratch: str) -> list[str]:
    """Mounts the overlay of / and changes root into it; the packages' paths
    inside."""
    global UPPER_FD
    mount("--make-rprivate", "/")
    mount("-t", "tmpfs", "-o", "mode=700", "tmpfs", scratch)
    upper, work, root = (os.path.join(scratch, d) for d in ("upper", "work", "root"))
    for d in (upper, work, root):
        os.mkdir(d)
    mount("-t", "overlay", "overlay", "-o", f"lowerdir=/,upperdir={upper},workdir={work}", root)
    mount("-t", "proc", "proc", os.path.join(root, "proc"))
    mount("--rbind", "/sys", os.path.join(root, "sys"))
    mount("--rbind", "/dev", os.path.join(root, "dev"))
    mount("-t", "tmpfs", "tmpfs", os.path.join(root, "dev/shm"))
    mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", os.path.join(root, "run"))
    mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(root, "tmp"))
    inside = []
    for deb in debs:
        path = os.path.join("/tmp", os.path.basename(deb))
        shutil.copy(deb, root + path)
        os.chmod(root + path, 0o644)
        inside.append(path)
    # Kept open across the change of root: all that changes lands here.
    UPPER_FD = os.open(upper, os.O_RDONLY | os.O_DIRECTORY)
    os.chroot(root)
    os.chdir("/")
    return inside


UPPER_FD = -1


def upper_paths() -> list[str]:
    """Every path the overlay's upper layer holds: all that changed."""
    found = []
    top = f"/proc/self/fd/{UPPER_FD}"
    for dirpath, dirnames, filenames in os.walk(top):
        rel = dirpath[len(top):] or "/"
        for name in dirnames + filenames:
            found.append(os.path.join(rel, name))
    return found


def host_setup():
    socket.sethostname(harness.HOSTNAME)
    with open("/etc/hosts", "w") as f:
        f.write(f"127.0.0.1\tlocalhost\n::1\tlocalhost\n{harness.HOST_ADDRESS}\t{harness.HOSTNAME}\n")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ.update({"LC_ALL": "C", "DEBIAN_FRONTEND": "noninteractive", "HOME": "/tmp/home",
                       "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    os.environ.pop("MIBDIRS", None)
    os.environ.pop("MIBS", None)
    os.makedirs("/tmp/home")
    # The host's own /etc/opt and /var/opt, there before the package.
    for d in ("/etc/opt", "/var/opt"):
        os.makedirs(d, exist_ok=True)


# --------------------------------------------------------------------------
# Steps

class State:
    deb = ""
    upgrade_deb = ""
    daemon_pid = 0
    snmpd: subprocess.Popen | None = None
    zelsim: subprocess.Popen | None = None
    write_community = ""
    before: set[str] = set()


S = State()


@step("install: apt-get install ./zelagent_*.deb, offline")
def install():
    S.before = set(upper_paths())
    text = apt("install", "--no-install-recommends", S.deb)
    assert package_status() == "install ok installed", package_status()
    assert "enabled but not started" in text and "zelagent-setup-snmpd" in text, \
        "the install message does not say how to start it"


@step("files, modes, links and the configuration files")
def files():
    programs = ("zelagent", "zelalert", "zelsim", "zelsimctl", "zelstatus", "zelget.sh",
                "zelset.sh", "zelevent.sh", "zelagent-setup-snmpd")
    for name in programs:
        st = os.lstat(os.path.join(OPT, name))
        assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o755 \
            and st.st_uid == 0, f"{name}: {oct(st.st_mode)} uid {st.st_uid}"
    for name in ("vxlups.defs", "snmpd-smux.conf", "snmpd.conf.example"):
        assert mode(os.path.join(OPT, name)) == 0o644, name
    assert mode(f"{ETC}/zelagent.conf") == 0o600
    assert mode(f"{ETC}/alert.txt") == 0o644
    # The flat directory reaches the files outside it by links.
    links = {"zelagent.conf": f"{ETC}/zelagent.conf", "alert.txt": f"{ETC}/alert.txt",
             "alert.cfg": f"{VAR}/alert.cfg", "zelagent.cfg": f"{VAR}/zelagent.cfg",
             "zelgetsy.ans": f"{VAR}/zelgetsy.ans", "zelgetfl.ans": f"{VAR}/zelgetfl.ans",
             "zelset.ans": f"{VAR}/zelset.ans"}
    for name, target in links.items():
        assert os.readlink(os.path.join(OPT, name)) == target, name
    # The settings of dist/, with the way to Debian's snmpd added.
    # The settings of dist/ (naming the event command where the package put
    # it), with the way to Debian's snmpd added.
    assert harness.read_text(f"{OPT}/zelagent.conf") == harness.read_text(
        os.path.join(SOURCE_INSIDE, "dist", "zelagent.conf")).replace(
        "@ZEL_INSTALL_DIR@", OPT) + harness.read_text(
        os.path.join(SOURCE_INSIDE, "debian", "zelagent.conf.agentx"))
    hook = re.search(r"(?m)^#event_command = (.*)$", harness.read_text(f"{ETC}/zelagent.conf"))
    assert hook and hook.group(1) == f"{OPT}/zelevent.sh", hook
    assert mode(hook.group(1)) == 0o755
    assert re.search(r"(?m)^master_protocol = agentx$", harness.read_text(f"{ETC}/zelagent.conf"))
    # The alert file, compiled from the configuration file at installation.
    assert mode(VAR) == 0o755
    cfg = harness.read_bytes(f"{VAR}/alert.cfg")
    assert cfg is not None and len(cfg) == 162 * 148
    sh(["zelalert", "compile", f"{ETC}/alert.txt", "/tmp/alert.cfg"])
    assert harness.read_bytes("/tmp/alert.cfg") == cfg
    assert not os.path.exists(f"{VAR}/zelagent.cfg"), "made at the first start"
    # The tools on PATH.
    for tool in ("zelstatus", "zelalert", "zelsim", "zelsimctl"):
        assert os.path.realpath(shutil.which(tool)) == os.path.join(OPT, tool), tool
    assert os.path.realpath(shutil.which("zelagent-setup-snmpd")) == f"{OPT}/zelagent-setup-snmpd"
    cp = sh(["zelstatus", "--raw"], check=False)
    assert cp.returncode == 2, cp  # no segment: the daemon has not run
    cp = sh(["zelstatus"], check=False)
    assert cp.returncode == 7 and "no status file" in cp.stderr, cp  # nor its status file
    # The configuration files: from the templates, kept by ucf (not dpkg
    # conffiles, so that dpkg never owns /etc/opt).
    assert sh(["dpkg-query", "-W", "-f=${Conffiles}", "zelagent"]).stdout.strip() == ""
    assert not sh(["dpkg", "-S", "/etc/opt"], check=False).stdout.strip()
    registered = sh(["ucfq", "-w", "zelagent"]).stdout
    assert f"{ETC}/zelagent.conf" in registered and f"{ETC}/alert.txt" in registered, registered
    assert harness.read_text(f"{ETC}/alert.txt") == harness.read_text("/usr/share/zelagent/alert.txt")
    # The MIB modules where Net-SNMP looks by default.
    cp = sh(["snmptranslate", "-m", "VXL-UPS-MIB:SNMPv2-MIB", "-On", "VXL-UPS-MIB::vxlUpsLineStatus.0"])
    assert cp.stdout.strip() == f".{VXLUPS}.2.1.0", cp.stdout + cp.stderr
    assert not cp.stderr.strip(), cp.stderr
    cp = sh(["snmptranslate", "-m", "UPS-MIB", "-On", "UPS-MIB::upsAlarmCommunicationsLost"])
    assert cp.stdout.strip() == ".1.3.6.1.2.1.33.1.6.3.20", cp.stdout + cp.stderr
    # Enabled, but nothing started.
    assert os.path.islink("/etc/systemd/system/multi-user.target.wants/zelagent.service")
    assert not os.path.exists(PIDFILE)
    assert not any(os.path.basename(os.readlink(f"/proc/{p}/exe")).startswith("zelagent")
                   for p in pids() if os.path.exists(f"/proc/{p}/exe"))


def pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


@step("manual pages: man finds each and renders it without a warning")
def manual_pages():
    for section, name in MAN_PAGES:
        where = sh(["man", "-w", section, name]).stdout.strip()
        assert where == f"/usr/share/man/man{section}/{name}.{section}.gz", where
        cp = sh(["man", "--warnings", section, name], env=dict(os.environ, MANWIDTH="80"))
        text = re.sub(r".\x08", "", cp.stdout)
        assert not cp.stderr.strip() and "NAME" in text and name in text, \
            f"{name}({section}): {cp.stderr}"


@step("systemd-analyze verify of the installed unit")
def unit():
    if shutil.which("systemd-analyze") is None:
        raise harness.Skip("systemd-analyze is not installed")
    text = harness.read_text(UNIT)
    assert f"ExecStart={OPT}/zelagent\n" in text and "Documentation=man:zelagent(8)\n" in text, \
        text
    # Over AgentX no peers file: nothing may keep the unit from starting.
    assert "Condition" not in text, text
    cp = sh(["systemd-analyze", "verify", UNIT], check=False)
    assert cp.returncode == 0 and not (cp.stdout + cp.stderr).strip(), cp.stdout + cp.stderr
    # The writer of node_exporter's metrics file: shipped, verified, not enabled.
    service = harness.read_text(TEXTFILE_UNITS[0])
    assert "ExecStart=/usr/bin/zelstatus --prometheus --output " in service, service
    cp = sh(["systemd-analyze", "verify", *TEXTFILE_UNITS], check=False)
    assert cp.returncode == 0 and not (cp.stdout + cp.stderr).strip(), cp.stdout + cp.stderr
    enabled = [p for p in glob.glob("/etc/systemd/system/*/zelagent-textfile*")]
    assert not enabled, f"enabled at installation: {enabled}"
    for name in ("generator.yml", "snmp.yml", "zelagent.rules.yml"):
        assert os.path.isfile(f"{OPT}/prometheus/{name}"), name


@step("zelagent-setup-snmpd writes snmpd's side for AgentX, twice the same")
def setup_snmpd():
    cp = sh(["zelagent-setup-snmpd"])
    assert "systemd is not running" in cp.stdout, cp.stdout
    written = (SETUP_FILES[0], "/etc/netmgt/snmpd.comm")
    first = {f: harness.read_text(f) for f in written}
    sh(["zelagent-setup-snmpd", "--no-restart"])
    for path, text in first.items():
        assert harness.read_text(path) == text, f"{path} changed at the second run"
        assert mode(path) == 0o600, path
    # Nothing of SMUX: snmpd's unit stays as Debian ships it.
    for path in (SETUP_FILES[1], "/etc/netmgt/snmpd.peers"):
        assert not os.path.lexists(path), f"{path} written without --smux"
    conf = first[SETUP_FILES[0]]
    assert not re.search(r"(?m)^smux", conf), conf
    S.write_community = re.search(r"^rwcommunity\s+(\S+)\s+127\.0\.0\.1$", conf, re.M).group(1)
    assert f"{S.write_community}\t127.0.0.1\tWRITE" in first["/etc/netmgt/snmpd.comm"]


def packaged_snmpd_command() -> list[str]:
    """snmpd as Debian's snmpd.service starts it, logging to a file instead."""
    text = harness.read_text(SNMPD_UNIT)
    line = [ln for ln in text.splitlines() if ln.startswith("ExecStart=/")][-1]
    argv = shlex.split(line.partition("=")[2])
    assert "-I" in argv and any(a.startswith("-smux") for a in argv), argv
    argv = [a for a in argv if not a.startswith("-L")]
    return argv + ["-Lf", "/tmp/snmpd.log", "-p", "/tmp/snmpd.pid"]


@step("the installed daemon against snmpd and the simulator: a walk and a SET")
def run_daemon():
    S.snmpd = subprocess.Popen(packaged_snmpd_command(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for(lambda: harness.agentx_listening(AGENTX_SOCKET)
             and harness.port_listening("udp", 161), 20,
             f"snmpd with its AgentX master ({harness.read_text('/tmp/snmpd.log')[-1500:]})")
    assert not harness.port_listening("tcp", 199), "SMUX is off in Debian's snmpd"
    with open("/tmp/zelsim.conf", "w") as f:
        f.write(harness.standalone_config())
    S.zelsim = subprocess.Popen(["zelsim", "--control", "/tmp/zelsim.ctl", "/tmp/zelsim.conf"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open("/tmp/zelsim.log", "wb"))
    wait_for(lambda: os.path.exists("/tmp/zelsim.ctl"), 15, "zelsim")
    # As systemd starts it: the started process ends 5 s after its fork.
    launcher = subprocess.run([f"{OPT}/zelagent", "-pA"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    assert launcher.returncode == 0, launcher
    S.daemon_pid = int(harness.read_text(PIDFILE))
    assert os.readlink(f"/proc/{S.daemon_pid}/exe") == f"{OPT}/zelagent"
    wait_for(lambda: harness.agentx_connected(AGENTX_SOCKET), 30, "the AgentX session")
    wait_for(lambda: harness.snmpget(VXLUPS + ".1.1.0").value(VXLUPS + ".1.1.0") == 1, 30,
             "the subtree through snmpd")
    # The helper scripts reach snmpd with the community the setup wrote:
    # the status is published only then.
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    walk = harness.snmpwalk()
    scalars = {f"{VXLUPS}.{s}.0" for s in ("1.1", "1.2", "1.3", "2.1", "2.2", "2.3", "2.4", "2.5",
                                           "2.6", "4.1")}
    assert walk.ok() and scalars <= set(walk.values()), walk
    assert walk.value(VXLUPS + ".2.2.0") == "Test UPS", walk
    assert sh(["zelstatus", "--raw"]).stdout.strip() == "2 2"
    # A SET through the write community lands in /var/opt through the link.
    r = harness.snmpset(POLL_FREQ, "i", 7, community=S.write_community)
    assert r.ok(), r
    assert harness.read_bytes(f"{VAR}/zelagent.cfg") == le32(7)
    assert os.path.islink(f"{OPT}/zelagent.cfg")
    assert harness.read_text(f"{VAR}/zelgetsy.ans").startswith("Value: ")


@step("local changes to the two configuration files")
def change_settings():
    with open(f"{ETC}/zelagent.conf", "a") as f:
        f.write("# changed by the operator\n")
    text = harness.read_text(f"{ETC}/alert.txt")
    text = re.sub(r"(?m)^2:.*$", "2: $MACHINE: the power is back (local text)", text)
    with open(f"{ETC}/alert.txt", "w") as f:
        f.write(text)


@step("upgrade to a newer version: changes kept, alert file rebuilt, daemon kept")
def upgrade():
    apt("install", "--no-install-recommends", S.upgrade_deb)
    assert sh(["dpkg-query", "-W", "-f=${Version}", "zelagent"]).stdout.endswith("+test1")
    assert harness.read_text(f"{ETC}/zelagent.conf").endswith("# changed by the operator\n")
    assert mode(f"{ETC}/zelagent.conf") == 0o600
    printed = sh(["zelalert", "print", f"{VAR}/alert.cfg"]).stdout
    assert "the power is back (local text)" in printed, printed[:400]
    assert harness.read_bytes(f"{VAR}/zelagent.cfg") == le32(7), "the poll count was lost"
    assert harness.proc_exists(S.daemon_pid)
    assert harness.snmpget(POLL_FREQ).value(POLL_FREQ) == 7


@step("remove: the daemon hung up, the files gone, the configuration kept")
def remove():
    apt("remove", "zelagent")
    # The daemon was told to end and has ended (it is this namespace's
    # orphan, so its status comes here): status 0 is the hang-up's.
    got, status = wait_for(lambda: (lambda r: r if r[0] else None)(
        os.waitpid(S.daemon_pid, os.WNOHANG)), 15, "the daemon's end")
    assert harness.decode_status(status) == 0, status
    assert not harness.snmpget(VXLUPS + ".1.1.0").bindings[0].type.startswith("INTEGER")
    assert package_status() == "deinstall ok config-files", package_status()
    for path in (OPT, UNIT, *TEXTFILE_UNITS, "/usr/bin/zelstatus", "/usr/sbin/zelagent-setup-snmpd",
                 "/usr/share/man/man8/zelagent.8.gz", "/usr/share/snmp/mibs/VXL-UPS-MIB.txt",
                 "/usr/share/snmp/mibs/UPS-MIB.txt", f"{VAR}/alert.cfg", f"{VAR}/zelgetsy.ans"):
        assert not os.path.lexists(path), f"{path} left after remove"
    assert harness.read_text(f"{ETC}/zelagent.conf").endswith("# changed by the operator\n")
    assert os.path.isfile(f"{ETC}/alert.txt")
    assert harness.read_bytes(f"{VAR}/zelagent.cfg") == le32(7)
    assert os.path.isfile(SETUP_FILES[0]), "snmpd's side goes with purge only"


@step("purge: nothing left")
def purge():
    apt("purge", "zelagent")
    assert package_status() == "not known", package_status()
    for path in ("/etc/opt/vexlor", "/var/opt/vexlor", "/opt/vexlor", PIDFILE,
                 "/etc/netmgt/snmpd.peers", "/etc/netmgt/snmpd.comm", *SETUP_FILES):
        assert not os.path.lexists(path), f"{path} left after purge"
    # All that changed under / is in the overlay's upper layer: nothing of
    # the package may be among it.
    # (/var/cache/man holds the pages man-db formatted for this test's man.)
    left = [p for p in set(upper_paths()) - S.before
            if re.search(r"zelagent|vexlor|netmgt", p) and not p.startswith("/var/cache/man/")]
    assert not left, f"left after purge: {left}"
    # The host's own directories stay; once the package made them (a host
    # without them), a purge takes them away again.
    # (Only the empty ones are taken away for that: what the host keeps in
    # them stays.)
    for d in ("/etc/opt", "/var/opt"):
        assert os.path.isdir(d), f"{d}, there before the package, removed by the purge"
    made = [d for d in ("/etc/opt", "/var/opt") if not os.listdir(d)]
    for d in made:
        os.rmdir(d)
    apt("install", "--no-install-recommends", S.deb)
    assert os.path.isdir(ETC) and os.path.isdir(VAR)
    apt("purge", "zelagent")
    for d in made:
        assert not os.path.lexists(d), f"{d}, made by the package, left after purge"
    left = [p for p in set(upper_paths()) - S.before
            if re.search(r"zelagent|vexlor|netmgt", p) and not p.startswith("/var/cache/man/")]
    assert not left, f"left after the second purge: {left}"


STEPS = [install, files, manual_pages, unit, setup_snmpd, run_daemon, change_settings, upgrade,
         remove, purge]
SOURCE_INSIDE = SOURCE


def run_steps() -> int:
    failed = 0
    ran = 0
    for fn in STEPS:
        ran += 1
        started = time.monotonic()
        try:
            fn()
            result = "PASS"
        except harness.Skip as e:
            result = f"SKIP ({e})"
        except Exception:  # noqa: BLE001
            traceback.print_exc()
            result = "FAIL"
        print(f"--- {result} {fn.__name__}: {fn.step_name} ({time.monotonic() - started:.1f} s)",
              flush=True)
        if result == "FAIL":
            failed += 1
            for log in ("/tmp/snmpd.log", "/tmp/zelsim.log"):
                if os.path.exists(log):
                    print(f"----- {log}\n{harness.read_text(log)[-3000:]}")
            break
    for proc in (S.snmpd, S.zelsim):
        if proc is not None and proc.poll() is None:
            proc.kill()
    summary = f"{ran - failed} passed, {failed} failed"
    if len(STEPS) > ran:
        summary += f", {len(STEPS) - ran} not run"
    print(summary, flush=True)
    return 1 if failed else 0


def inside(deb: str, upgrade_deb: str, scratch: str) -> int:
    global SOURCE_INSIDE
    source_fd = os.open(SOURCE, os.O_RDONLY | os.O_DIRECTORY)
    S.deb, S.upgrade_deb = enter_overlay([deb, upgrade_deb], scratch)
    SOURCE_INSIDE = f"/proc/self/fd/{source_fd}"
    host_setup()
    return run_steps()


def newer_version(deb: str, out_dir: str) -> str:
    """The same package as a newer version, for an upgrade."""
    tree = tempfile.mkdtemp(dir=out_dir)
    subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
    control = os.path.join(tree, "DEBIAN", "control")
    text = re.sub(r"(?m)^Version: (.*)$", r"Version: \1+test1", harness.read_text(control))
    with open(control, "w") as f:
        f.write(text)
    name, version, arch = os.path.basename(deb)[:-len(".deb")].split("_")
    out = os.path.join(out_dir, "upgrade", f"{name}_{version}+test1_{arch}.deb")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run(["dpkg-deb", "-b", "-Zxz", tree, out], check=True, capture_output=True)
    shutil.rmtree(tree)
    return out


def main() -> int:
    if len(sys.argv) == 5 and sys.argv[1] == INSIDE:
        return inside(*sys.argv[2:5])
    if os.geteuid() != 0:
        print("the package test needs root (namespaces, apt-get in the sandbox)")
        return 77
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--deb":
        deb = os.path.abspath(args[1])
        out_dir = os.path.dirname(deb)
    elif len(args) == 1:
        out_dir = os.path.abspath(args[0])
        cp = subprocess.run([os.path.join(SOURCE, "scripts", "package.sh"), out_dir])
        print(f"--- {'PASS' if cp.returncode == 0 else 'FAIL'} build: dpkg-buildpackage, lintian",
              flush=True)
        if cp.returncode != 0:
            print("0 passed, 1 failed")
            return 1
        deb = glob.glob(os.path.join(out_dir, "zelagent_*.deb"))[0]
    else:
        print(__doc__)
        return 2
    missing = [p for p in ("snmpd", "snmp") if subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout
        != "install ok installed"]
    if missing:
        print(f"not installed on the host (the sandbox is offline): {' '.join(missing)}")
        return 1
    upgrade_deb = newer_version(deb, out_dir)
    scratch = tempfile.mkdtemp(prefix="sandbox-", dir=out_dir)
    try:
        cmd = ["unshare", "--mount", "--net", "--ipc", "--uts", "--pid", "--fork",
               "--kill-child", "--mount-proc", sys.executable, "-u", os.path.abspath(__file__),
               INSIDE, deb, upgrade_deb, scratch]
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=600).returncode
    finally:
        os.rmdir(scratch)


if __name__ == "__main__":
    sys.exit(main())
