"""What the operations guide says of the installed files: the flat layout and
its modes, the MIB module with its base modules, the alert file tools, the
systemd units, and the C example that reads the status segment."""

import os
import re
import shutil
import signal
import stat

import harness
from harness import HOST_ADDRESS, UPS_DIR, wait_for

PROGRAMS = ("zelagent", "zelsim", "zelsimctl", "zelstatus", "zelalert", "zelget.sh",
            "zelset.sh")
DATA = ("vxlups.defs", "alert.cfg", "alert.txt", "VXL-UPS-MIB.txt", "mibs/SNMPv2-SMI.txt",
        "mibs/SNMPv2-TC.txt", "mibs/SNMPv2-CONF.txt", "mibs/SNMPv2-MIB.txt",
        "zelsim.example.conf")
UNIT_DIR = "/run/zel/units"


def source(*parts):
    return os.path.join(harness._source_dir(), *parts)


def unit_settings(text):
    """key -> value of a unit file (the last value of a key)."""
    return dict(m.groups() for m in re.finditer(r"(?m)^(\w+)=(.*)$", text))


def test_installed_files_and_their_modes():
    for name in PROGRAMS:
        mode = os.stat(os.path.join(UPS_DIR, name)).st_mode
        assert stat.S_ISREG(mode) and mode & 0o111 == 0o111, f"{name}: {oct(mode)}"
    for name in DATA:
        assert os.path.isfile(os.path.join(UPS_DIR, name)), name
    mode = stat.S_IMODE(os.stat(os.path.join(UPS_DIR, "zelagent.conf")).st_mode)
    assert mode == 0o600, f"zelagent.conf installed {oct(mode)}"
    assert not os.path.exists(os.path.join(UPS_DIR, "zelagent.cfg")), "made at the first start"
    # Names through the MIB module and its base modules, as the guide types them.
    cp = harness.run(["snmptranslate", "-M", f"{UPS_DIR}/mibs:{UPS_DIR}", "-m", "VXL-UPS-MIB",
                      "-On", "VXL-UPS-MIB::vxlUpsLineStatus.0"], check=True)
    assert cp.stdout.strip() == "." + harness.VXLUPS + ".2.1.0", cp.stdout + cp.stderr
    # The alert file: the installed alert.cfg is alert.txt compiled, and
    # what print shows compiles to the same bytes again.
    zelalert = os.path.join(UPS_DIR, "zelalert")
    harness.run([zelalert, "compile", f"{UPS_DIR}/alert.txt", "/tmp/alert.cfg"], check=True)
    installed = harness.read_bytes(f"{UPS_DIR}/alert.cfg")
    assert harness.read_bytes("/tmp/alert.cfg") == installed
    assert len(installed) == 162 * 148
    printed = harness.run([zelalert, "print", f"{UPS_DIR}/alert.cfg"], check=True).stdout
    assert printed.startswith("0: $MACHINE: power failure"), printed[:200]
    harness.write_text("/tmp/printed.txt", printed)
    harness.run([zelalert, "compile", "/tmp/printed.txt", "/tmp/again.cfg"], check=True)
    assert harness.read_bytes("/tmp/again.cfg") == installed


def test_systemd_analyze_accepts_the_units():
    if shutil.which("systemd-analyze") is None:
        harness.skip("systemd-analyze is not installed")
    os.makedirs(UNIT_DIR)
    shutil.copy(source("dist", "zelagent.service"), UNIT_DIR)
    checks = [[os.path.join(UNIT_DIR, "zelagent.service")]]
    if os.path.exists("/lib/systemd/system/snmpd.service"):
        # The drop-in, where the guide installs it, over the packaged unit.
        os.makedirs("/etc/systemd/system/snmpd.service.d", exist_ok=True)
        shutil.copy(source("dist", "snmpd-smux.conf"),
                    "/etc/systemd/system/snmpd.service.d/smux.conf")
        checks.append(["snmpd.service"])
    for unit in checks:
        cp = harness.run(["systemd-analyze", "verify", *unit])
        # Warnings (an unknown key, a bad value) do not change the status.
        assert cp.returncode == 0 and not (cp.stdout + cp.stderr).strip(), \
            f"{unit}: {cp.returncode}: {cp.stdout}{cp.stderr}"


def test_service_unit_fits_the_daemon(sb):
    """What systemd does with the unit: runs ExecStart, waits for it to end
    (TimeoutStartSec), reads PIDFile at once, stops with KillSignal."""
    unit = unit_settings(harness.read_text(source("dist", "zelagent.service")))
    assert unit["Type"] == "forking"
    argv = unit["ExecStart"].split()
    assert argv[0] == os.path.join(UPS_DIR, "zelagent")
    sb.start_snmpd()
    sb.start_zelsim(harness.standalone_config())
    d = sb.start_daemon(*argv[1:], argv0=argv[0], wait=False)
    assert d.wait_launcher(float(unit["TimeoutStartSec"])) == 0
    pid = d.pidfile_pid()
    assert unit["PIDFile"] == d.pid_file and pid is not None and harness.proc_exists(pid), \
        f"{unit['PIDFile']}: {harness.read_text(unit['PIDFile'])!r}"
    assert harness.read_text(d.pid_file) == f"{pid}\n"
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    os.kill(pid, getattr(signal, unit["KillSignal"]))
    assert d.wait_exit(10) == 0  # a clean stop: Restart=on-failure leaves it stopped
    assert harness.snmpget(harness.VXLUPS + ".1.1.0").bindings[0].type == "noSuchObject"


def test_status_reading_example_in_c(sb):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        harness.skip("no C compiler")
    example = source("docs", "examples", "read_status.c")
    assert f"```c\n{harness.read_text(example)}```" in harness.read_text(
        source("docs", "OPERATIONS.md")), "the guide shows another read_status.c"
    program = "/tmp/read_status"
    harness.run([compiler, "-Wall", "-Wextra", "-Werror", "-o", program, example], check=True)
    as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program]

    cp = harness.run([program])
    assert cp.returncode == 2 and "no status segment" in cp.stderr, cp
    harness.write_bytes(sb.ups_path("zelagent.cfg"), harness.le32(5))  # 1 s poll cycles
    sb.start_stack(zelsim_config=harness.standalone_config())
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    for cmd in ([program], as_nobody):
        cp = harness.run(cmd)
        assert (cp.returncode, cp.stdout) == (0, "condition 2 line 2\n"), (cmd, cp)
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_for(lambda: harness.status_words() == (3, 4), 60, "the power failure published")
    cp = harness.run(as_nobody)
    assert (cp.returncode, cp.stdout) == (0, "condition 3 line 4\n"), cp
    raw = harness.run([os.path.join(UPS_DIR, "zelstatus"), "--raw"], check=True).stdout
    assert raw == "3 4\n"


harness.main(globals())
