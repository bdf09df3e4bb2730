"""The UNIX datagram transport: when the daemon cannot open an IPv4 datagram
socket it talks to the UPS service over /tmp/s.ux7 from a socket of its own
under /tmp/ux7..., and the logon, the start-up fetch and the polling work
there as over UDP.

IPv4 datagram sockets are taken away from the daemon by a seccomp filter
that makes socket(AF_INET, SOCK_DGRAM, ...) fail with EACCES (any flags);
every other call, TCP for the SMUX session included, is left alone. A small
launcher installs the filter and then executes the daemon, so the filter
holds for the daemon and everything it starts (the helper scripts' SNMP
client cannot use UDP either, as on a host without it)."""

import os
import socket
import subprocess
import sys

import harness
from harness import HOST_ADDRESS, HOSTNAME, SCRATCH, UPS_DIR, VXLUPS, le32, wait_for

UPS_NAME = VXLUPS + ".2.2.0"
BATTERY_LIFE = VXLUPS + ".2.3.0"
SHUTDOWN_DELAY = VXLUPS + ".2.4.0"
LINE_STATUS = VXLUPS + ".2.1.0"

LAUNCHER = os.path.join(SCRATCH, "no-udp")
LAUNCHER_TEXT = r'''#!/usr/bin/python3
"""no-udp PROGRAM [ARG...]: runs PROGRAM with IPv4 datagram sockets refused."""
import ctypes, errno, os, platform, struct, sys

ARCHES = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}
arch, nr_socket = ARCHES[platform.machine()]
LD_ABS, JEQ, AND, RET = 0x20, 0x15, 0x54, 0x06
ALLOW, DENY = 0x7FFF0000, 0x00050000 | errno.EACCES
flags_mask = ~(0o4000 | 0o2000000) & 0xFFFFFFFF  # without SOCK_NONBLOCK, SOCK_CLOEXEC
program = [
    (LD_ABS, 0, 0, 4), (JEQ, 0, 7, arch),           # another architecture: allow
    (LD_ABS, 0, 0, 0), (JEQ, 0, 5, nr_socket),      # not socket(): allow
    (LD_ABS, 0, 0, 16), (JEQ, 0, 3, 2),             # domain not AF_INET: allow
    (LD_ABS, 0, 0, 24), (AND, 0, 0, flags_mask),
    (JEQ, 1, 0, 2),                                 # type SOCK_DGRAM: refuse
    (RET, 0, 0, ALLOW), (RET, 0, 0, DENY),
]
code = b"".join(struct.pack("HBBI", *insn) for insn in program)
buffer = ctypes.create_string_buffer(code, len(code))
class Prog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
prog = Prog(len(program), ctypes.addressof(buffer))
libc = ctypes.CDLL(None, use_errno=True)
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(prog), 0, 0) != 0:
    sys.exit("no-udp: seccomp: " + os.strerror(ctypes.get_errno()))
os.execv(sys.argv[1], sys.argv[1:])
'''

PROBE = ("import socket\n"
         "socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()\n"
         "socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).close()\n"
         "try:\n    socket.socket(socket.AF_INET, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)\n"
         "except PermissionError:\n    print('refused')\n")


def write_launcher() -> None:
    harness.write_text(LAUNCHER, LAUNCHER_TEXT, 0o755)
    # The filter refuses exactly IPv4 datagram sockets.
    cp = harness.run([LAUNCHER, sys.executable, "-c", PROBE], check=True)
    assert cp.stdout == "refused\n", cp


def start_daemon_without_udp(sb, *args):
    zelagent = os.path.join(UPS_DIR, "zelagent")
    d = sb.start_daemon(zelagent, *args, argv0=LAUNCHER, wait=False)
    d.pid_file = "/etc/zelagent.pid"  # the launcher executes the daemon under its own path
    d._exe_comm = "zelagent"
    d.wait_started()
    return d


def test_unix_transport_logon_fetch_and_polling(sb):
    write_launcher()
    harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(2))
    config = (f"[host {HOST_ADDRESS}]\nunix = yes\nname = {HOSTNAME}\n"
              "identity = \"Socket UPS\"\nbattery_value = 2700\nbattery_valid = 1\ndelay = 4\n"
              "module = ups-monitor | 2.1 | 12/31/97 23:59:59 | watches the UPS hardware\n")
    sb.start_snmptrapd()
    sb.start_snmpd()
    sb.start_zelsim(config)
    assert os.path.exists("/tmp/s.ux7")
    d = start_daemon_without_udp(sb, "-pA")
    wait_for(harness.status_words, 30, "the end of the start-up")

    # One UNIX datagram socket of its own, no UDP socket at all.
    sockets = d.sockets()
    assert not [s for s in sockets if s["proto"] in ("udp", "udp6")], sockets
    own = [s for s in sockets if s["proto"] == "unix" and s["path"].startswith("/tmp/ux7")]
    assert len(own) == 1 and len(own[0]["path"]) == len("/tmp/ux7XXXXXX"), sockets
    assert own[0]["type"] == socket.SOCK_DGRAM

    counts = sb.zelsim.show()
    assert [counts[f"count.{c}"] for c in ("logon", "identity", "status", "battery",
                                           "getdelay", "modcount", "modrecord")] \
        == [1, 1, 1, 1, 1, 1, 1], counts
    log = sb.zelsim.output()
    assert f"{HOST_ADDRESS} (unix) <- {own[0]['path']} cmd=0x54(logon): status=0" in log, log
    r = harness.snmpget(UPS_NAME, BATTERY_LIFE, SHUTDOWN_DELAY, LINE_STATUS)
    assert r.values() == {UPS_NAME: "Socket UPS", BATTERY_LIFE: 27, SHUTDOWN_DELAY: 4,
                          LINE_STATUS: 2}, r

    # Polling runs: every kind of request comes again, and a change of the
    # UPS shows in the MIB.
    wait_for(lambda: all(sb.zelsim.show()[f"count.{c}"] >= 2
                         for c in ("battery", "status", "getdelay", "identity", "hostshutdown")),
             30, "a round of polls")
    wait_for(lambda: harness.status_words() == (2, 2), 10, "the status published")
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "4200", "1")
    wait_for(lambda: harness.snmpget(BATTERY_LIFE).value(BATTERY_LIFE) == 42, 30,
             "the new battery life")
    assert not [s for s in d.sockets() if s["proto"] in ("udp", "udp6")]


harness.main(globals())
