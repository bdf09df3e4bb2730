"""End-to-end test harness for zelagent (python3 standard library only).

A test file defines functions named test_* that take one argument, the
Sandbox, and ends with ``harness.main(globals())``. Run as a program, the file
re-executes itself once per test function under
``unshare --net --ipc --mount --uts --pid --fork --mount-proc``, so every test
gets a fresh network, IPC, mount, host-name and pid namespace of its own:

  * private mounts; tmpfs on /run (scratch, /run/zel), /tmp, /opt and
    /var/lib/snmp; an overlay over /etc, so /etc/netmgt/, /etc/zelagent.pid
    and /etc/hosts can be written without touching the host;
  * host name "upshost", mapped to 127.0.0.2 in /etc/hosts; loopback up;
  * the install prefix (ZEL_E2E_PREFIX) copied to /opt/ups, so a test can
    change the daemon's own files;
  * /etc/netmgt/snmpd.peers and snmpd.comm written with the standard entries
    (the SMUX password is sb.peer_password);
  * on sb.listen_syslog(): a private /dev (tmpfs with the usual nodes) whose
    /dev/log is a UNIX datagram socket the test reads, so the daemon's
    syslog(3) lines arrive with their framing (<PRI> parsed into facility
    and severity);
  * the test process is pid 1 of its namespace: every orphan, the detached
    daemon included, becomes its child, so exit statuses can be collected.

Usage:  python3 test_x.py [-v] [-j N] [NAME ...]
NAME selects test functions (exact name or a substring). -v prints the output
of passing tests too. Environment: ZEL_E2E_PREFIX (required),
ZEL_E2E_JOBS (tests of one file run in parallel, default 3),
ZEL_E2E_VERBOSE=1 (same as -v).

Exit status: 0 all selected tests passed (some may be skipped), 1 a test
failed, 77 every test was skipped.
"""

from __future__ import annotations

import concurrent.futures
import ctypes
import glob
import inspect
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

# --------------------------------------------------------------------------
# Constants shared by the tests

UPS_DIR = "/opt/ups"
SCRATCH = "/run/zel"
ASAN_DIR = "/tmp/asan"
HOSTNAME = "upshost"
HOST_ADDRESS = "127.0.0.2"
PEERS_PATH = "/etc/netmgt/snmpd.peers"
COMM_PATH = "/etc/netmgt/snmpd.comm"
PEER_OID = "1.3.6.1.4.1.646.12.2"
VXLUPS = PEER_OID
SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"
SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
SYS_NAME = "1.3.6.1.2.1.1.5.0"
HOST_CONDITION_OID = "1.3.6.1.4.1.646.11.2.11.1.0"
UPS_ROLE_OID = "1.3.6.1.4.1.646.2.2.6.1.0"
STATUS_SEGMENT_KEY = 877
# The ways the daemon reaches snmpd (the settings' master_protocol); a test
# file run with main(globals(), modes=MODES) runs each test once per mode.
MODES = ("smux", "agentx")
AGENTX_DIR = "/run/zel/agentx"
AGENTX_SOCKET = AGENTX_DIR + "/master"
SKIP_STATUS = 77
ASAN_EXIT, UBSAN_EXIT = 85, 86  # exit statuses of programs a sanitizer stopped
DEFAULT_TIMEOUT = 240.0
DAEMON_SETTLE_SECONDS = 5.0  # the started process waits this long for the daemon to settle

_INSIDE_FLAG = "--zel-inside"
_T0 = time.monotonic()


def log(message: str) -> None:
    """A progress line in the test's output, with the seconds since its start."""
    print(f"[{time.monotonic() - _T0:7.2f}] {message}", flush=True)


# --------------------------------------------------------------------------
# Skips and per-test options


class Skip(Exception):
    """Raised to skip the running test; its text says why."""


def skip(reason: str) -> None:
    raise Skip(reason)


def pending(reason: str):
    """Decorator: the test is not run yet; the reason is printed."""

    def mark(fn):
        fn.zel_pending = reason
        return fn

    return mark


def timeout(seconds: float):
    """Decorator: the bound of one test (whole sandbox included)."""

    def mark(fn):
        fn.zel_timeout = seconds
        return fn

    return mark


_SOURCE_ROOT: str | None = None  # inside the sandbox: a path that outlives the mounts


def _source_dir() -> str:
    if _SOURCE_ROOT:
        return _SOURCE_ROOT
    return os.environ.get("ZEL_SOURCE_DIR") or os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__))))


def require_installed(*files: str) -> None:
    """Skips the test while one of the files is not in the install prefix."""
    missing = [f for f in files if not os.path.exists(os.path.join(UPS_DIR, f))]
    if missing:
        skip("pending: " + ", ".join(missing) + " not installed in the prefix")


# --------------------------------------------------------------------------
# Waiting


class Fail(AssertionError):
    """Raised by a wait_for predicate: waiting on is pointless."""


def wait_for(predicate, timeout: float, what: str, interval: float = 0.05):
    """Polls predicate until it gives a true value, which is returned. An
    exception in the predicate counts as not yet, except Fail, which ends
    the wait at once. After timeout seconds an AssertionError names what was
    awaited and the last value or exception."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = predicate()
            if value:
                return value
            last = value
        except Fail:
            raise
        except Exception as e:  # noqa: BLE001 - any failure means "not yet"
            last = e
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what} "
                                 f"(last: {last!r})")
        time.sleep(interval)


def still_true(predicate, duration: float, what: str, interval: float = 0.1) -> None:
    """Asserts that predicate stays true for duration seconds."""
    deadline = time.monotonic() + duration
    while time.monotonic() < deadline:
        if not predicate():
            raise AssertionError(f"no longer true: {what}")
        time.sleep(interval)


# --------------------------------------------------------------------------
# Files and processes


def read_bytes(path: str) -> bytes | None:
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def read_text(path: str) -> str:
    data = read_bytes(path)
    return "" if data is None else data.decode("utf-8", "replace")


def write_bytes(path: str, data: bytes, mode: int | None = None) -> None:
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def write_text(path: str, text: str, mode: int | None = None) -> None:
    write_bytes(path, text.encode(), mode)


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def le32(value: int) -> bytes:
    return struct.pack("<i", value)


def proc_exists(pid: int) -> bool:
    """True while the process exists and is not a zombie."""
    try:
        return proc_stat(pid)["state"] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def proc_stat(pid: int) -> dict:
    """Fields of /proc/PID/stat: state, ppid, pgrp, session, tty_nr."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    comm_end = text.rindex(")")
    rest = text[comm_end + 2:].split()
    return {
        "comm": text[text.index("(") + 1:comm_end],
        "state": rest[0],
        "ppid": int(rest[1]),
        "pgrp": int(rest[2]),
        "session": int(rest[3]),
        "tty_nr": int(rest[4]),
    }


def proc_fds(pid: int) -> dict[int, str]:
    """Open descriptors of a process: number -> link text."""
    result = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            result[int(name)] = os.readlink(os.path.join(base, name))
        except FileNotFoundError:
            pass
    return result


def proc_children(pid: int) -> list[int]:
    children = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if proc_stat(int(name))["ppid"] == pid:
                    children.append(int(name))
            except (FileNotFoundError, ProcessLookupError, ValueError):
                pass
    return sorted(children)


def _net_table(name: str) -> list[dict]:
    """Rows of /proc/net/{tcp,udp,tcp6,udp6}: local, remote, state, inode."""
    rows = []
    try:
        with open(f"/proc/net/{name}") as f:
            lines = f.read().splitlines()[1:]
    except FileNotFoundError:
        return rows

    def addr(text):
        host, port = text.split(":")
        if len(host) == 8:
            ip = socket.inet_ntop(socket.AF_INET, struct.pack("<I", int(host, 16)))
        else:
            ip = socket.inet_ntop(socket.AF_INET6, bytes.fromhex(host))
        return ip, int(port, 16)

    for line in lines:
        parts = line.split()
        rows.append({"proto": name, "local": addr(parts[1]), "remote": addr(parts[2]),
                     "state": int(parts[3], 16), "inode": int(parts[9])})
    return rows


def _unix_table() -> list[dict]:
    rows = []
    with open("/proc/net/unix") as f:
        for line in f.read().splitlines()[1:]:
            parts = line.split()
            rows.append({"proto": "unix", "type": int(parts[4], 16), "inode": int(parts[6]),
                         "state": int(parts[5], 16), "path": parts[7] if len(parts) > 7 else ""})
    return rows


UNIX_LISTENING, UNIX_CONNECTED = 0x01, 0x03


def agentx_listening(path: str = AGENTX_SOCKET) -> bool:
    return any(r["path"] == path and r["state"] == UNIX_LISTENING for r in _unix_table())


def agentx_connected(path: str = AGENTX_SOCKET) -> bool:
    """A subagent connected to the AgentX master's socket (the master's end
    of an accepted connection carries the socket's path)."""
    return any(r["path"] == path and r["state"] == UNIX_CONNECTED for r in _unix_table())


def proc_sockets(pid: int) -> list[dict]:
    """The sockets a process holds, with what /proc/net says of them:
    proto ("tcp", "udp", "unix", ...), local/remote address or path, state."""
    inodes = {}
    for fd, link in proc_fds(pid).items():
        m = re.match(r"socket:\[(\d+)\]", link)
        if m:
            inodes[int(m.group(1))] = fd
    result = []
    rows = [r for t in ("tcp", "udp", "tcp6", "udp6") for r in _net_table(t)] + _unix_table()
    for row in rows:
        if row["inode"] in inodes:
            row = dict(row, fd=inodes[row["inode"]])
            result.append(row)
    return result


TCP_LISTEN = 0x0A
TCP_ESTABLISHED = 0x01


def port_listening(proto: str, port: int) -> bool:
    """A TCP socket listening, or a UDP socket bound, on the port."""
    for row in _net_table(proto) + _net_table(proto + "6"):
        if row["local"][1] == port and (proto == "udp" or row["state"] == TCP_LISTEN):
            return True
    return False


def pid_namespace_processes() -> list[int]:
    own = os.getpid()
    return sorted(int(n) for n in os.listdir("/proc") if n.isdigit() and int(n) != own)


def decode_status(status: int) -> int:
    """waitpid status -> exit code, or minus the signal number."""
    if os.WIFEXITED(status):
        return os.WEXITSTATUS(status)
    if os.WIFSIGNALED(status):
        return -os.WTERMSIG(status)
    return status


def run(cmd, timeout: float = 30, check: bool = False, **kw) -> subprocess.CompletedProcess:
    """Runs a command to its end, capturing text output."""
    cp = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and cp.returncode != 0:
        raise AssertionError(f"{cmd} ended with {cp.returncode}: {cp.stdout}{cp.stderr}")
    return cp


# --------------------------------------------------------------------------
# SNMP clients (Net-SNMP tools, numeric OIDs)


class Binding:
    """One variable binding as Net-SNMP prints it."""

    __slots__ = ("oid", "type", "value", "text")

    def __init__(self, oid: str, type_: str, value, text: str):
        self.oid, self.type, self.value, self.text = oid, type_, value, text

    def __repr__(self):
        return f"Binding({self.oid} = {self.type}: {self.value!r})"


_V2_EXCEPTIONS = {
    "No Such Object available on this agent at this OID": "noSuchObject",
    "No Such Instance currently exists at this OID": "noSuchInstance",
    "No more variables left in this MIB View (It is past the end of the MIB tree)": "endOfMibView",
}


def _unquote(text: str) -> str:
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
        return re.sub(r'\\(["\\])', r"\1", text)
    return text


def parse_value(text: str) -> tuple[str, object]:
    """'TYPE: VALUE' as printed by Net-SNMP -> (type, python value)."""
    text = text.strip("\n")
    if text in _V2_EXCEPTIONS:
        return _V2_EXCEPTIONS[text], None
    m = re.match(r"([A-Za-z0-9-]+): ?(.*)\Z", text, re.S)
    if not m:
        if text == '""':
            return "STRING", ""
        if re.fullmatch(r"\d+", text):
            return "Timeticks", int(text)  # -Ot prints time ticks as a bare number
        return "", text
    type_, raw = m.group(1), m.group(2)
    if type_ in ("INTEGER", "Counter32", "Gauge32", "Counter64", "UInteger32", "Unsigned32"):
        m2 = re.search(r"-?\d+", raw)
        return type_, int(m2.group(0)) if m2 else raw
    if type_ == "Timeticks":
        m2 = re.match(r"\((\d+)\)", raw) or re.match(r"(\d+)", raw)
        return type_, int(m2.group(1)) if m2 else raw
    if type_ == "STRING":
        return type_, _unquote(raw)
    if type_ == "OID":
        return type_, raw.lstrip(".")
    if type_ == "Hex-STRING":
        return type_, bytes.fromhex(raw.replace(" ", "").replace("\n", ""))
    return type_, raw


def parse_bindings(text: str) -> list[Binding]:
    """Bindings of 'OID = TYPE: VALUE' records; a value may span lines."""
    bindings = []
    record = re.compile(r"^\.?(\d+(?:\.\d+)*) = (.*?)(?=^\.?\d+(?:\.\d+)* = |\Z)", re.S | re.M)
    for m in record.finditer(text):
        raw = m.group(2).rstrip("\n")
        type_, value = parse_value(raw)
        bindings.append(Binding(m.group(1), type_, value, raw))
    return bindings


class SnmpResult:
    """Outcome of an SNMP client run: rc, out, err, bindings, error (the
    error-status name of an 'Error in packet'), timeout."""

    def __init__(self, cmd, cp: subprocess.CompletedProcess):
        self.cmd = cmd
        self.rc = cp.returncode
        self.out = cp.stdout
        self.err = cp.stderr
        self.timeout = "Timeout" in cp.stderr or "No Response" in cp.stderr
        # SNMPv1 statuses print as "Reason: (noSuchName) ...", SNMPv2 ones
        # as "Reason: wrongValue (...)".
        m = re.search(r"Reason: (?:\((\w+)\)|(\w+) \()", cp.stdout + cp.stderr)
        self.error = (m.group(1) or m.group(2)) if m else None
        m = re.search(r"Failed object: \.?([\d.]+)", cp.stdout + cp.stderr)
        self.error_oid = m.group(1) if m else None
        body = cp.stdout
        if self.error:
            body = ""
        self.bindings = parse_bindings(body)

    def ok(self) -> bool:
        return self.rc == 0 and not self.error and not self.timeout

    def value(self, oid: str):
        """The value of the binding with this OID (leading dot optional)."""
        oid = oid.lstrip(".")
        for b in self.bindings:
            if b.oid == oid:
                return b.value
        raise KeyError(f"{oid} not in {self}")

    def binding(self, oid: str) -> Binding:
        oid = oid.lstrip(".")
        for b in self.bindings:
            if b.oid == oid:
                return b
        raise KeyError(f"{oid} not in {self}")

    def values(self) -> dict:
        return {b.oid: b.value for b in self.bindings}

    def __repr__(self):
        return (f"SnmpResult(rc={self.rc}, error={self.error}, timeout={self.timeout}, "
                f"bindings={self.bindings}, err={self.err.strip()!r})")


def _snmp(tool: str, args, community: str, version: str, host: str, timeout: float,
          retries: int, extra) -> SnmpResult:
    cmd = [tool, "-v" + version, "-c", community, "-On", "-Ot", "-t", str(timeout),
           "-r", str(retries), *extra, host, *args]
    cp = run(cmd, timeout=(timeout + 1) * (retries + 1) * 4 + 30)
    return SnmpResult(cmd, cp)


def snmpget(*oids: str, community="public", version="2c", host="127.0.0.1", timeout=3,
            retries=1, extra=()) -> SnmpResult:
    return _snmp("snmpget", ["." + o.lstrip(".") for o in oids], community, version, host,
                 timeout, retries, extra)


def snmpgetnext(*oids: str, community="public", version="2c", host="127.0.0.1", timeout=3,
                retries=1, extra=()) -> SnmpResult:
    return _snmp("snmpgetnext", ["." + o.lstrip(".") for o in oids], community, version, host,
                 timeout, retries, extra)


def snmpwalk(root: str = VXLUPS, community="public", version="2c", host="127.0.0.1", timeout=3,
             retries=1, extra=()) -> SnmpResult:
    return _snmp("snmpwalk", ["." + root.lstrip(".")], community, version, host, timeout,
                 retries, extra)


def snmpset(*triples, community="private", version="2c", host="127.0.0.1", timeout=3,
            retries=1, extra=()) -> SnmpResult:
    """snmpset(oid, type, value, [oid, type, value ...]); type as snmpset
    takes it: i (integer), s (string), u, t, a, o, x ..."""
    if len(triples) % 3:
        raise ValueError("snmpset takes OID, type, value triples")
    args = []
    for i in range(0, len(triples), 3):
        args += ["." + str(triples[i]).lstrip("."), str(triples[i + 1]), str(triples[i + 2])]
    return _snmp("snmpset", args, community, version, host, timeout, retries, extra)


# --------------------------------------------------------------------------
# Traps as snmptrapd prints them

_REC, _FLD = "\x1e", "\x1f"
TRAP_FORMAT = (_REC + "TRAP" + _FLD + "%s" + _FLD + "%b" + _FLD + "%a" + _FLD + "%N" + _FLD
               + "%w" + _FLD + "%q" + _FLD + "%P" + _FLD + "%V" + _FLD + "%v" + _REC + "\n")


class Trap:
    """One notification: version (0 v1, 1 v2c), source, agent_addr,
    enterprise, generic, specific, community, bindings; trap_oid is
    snmpTrapOID for v2c and enterprise.0.specific for a v1 enterprise trap."""

    def __init__(self, fields: list[str]):
        (version, self.source, self.agent_addr, enterprise, generic, specific, self.community,
         *rest) = fields
        self.version = int(version) if version.isdigit() else version
        m = re.search(r"community (\S*)", self.community)
        if m:
            self.community = m.group(1)
        self.enterprise = enterprise.lstrip(".")
        self.generic = _int_or(generic)
        self.specific = _int_or(specific.lstrip("."))
        self.bindings = []
        for item in rest:
            self.bindings += parse_bindings(item)
        if self.version == 0:
            if self.generic == 6:
                self.trap_oid = f"{self.enterprise}.0.{self.specific}"
            else:
                self.trap_oid = f"1.3.6.1.6.3.1.1.5.{(self.generic or 0) + 1}"
        else:
            self.trap_oid = self.value(SNMP_TRAP_OID, None)

    def value(self, oid: str, default=KeyError):
        oid = oid.lstrip(".")
        for b in self.bindings:
            if b.oid == oid:
                return b.value
        if default is KeyError:
            raise KeyError(f"{oid} not in {self}")
        return default

    def payload(self) -> list[Binding]:
        """The bindings after sysUpTime and snmpTrapOID."""
        return [b for b in self.bindings if b.oid not in (SYS_UPTIME, SNMP_TRAP_OID,
                                                           "1.3.6.1.6.3.1.1.4.3.0")]

    def __repr__(self):
        return f"Trap({self.trap_oid}, {self.payload()})"


def _int_or(text: str):
    try:
        return int(text)
    except ValueError:
        return text


def parse_traps(text: str) -> list[Trap]:
    traps = []
    for record in text.split(_REC):
        if record.startswith("TRAP" + _FLD):
            traps.append(Trap(record.split(_FLD)[1:]))
    return traps


# --------------------------------------------------------------------------
# System V shared memory (the status segment)

_libc = ctypes.CDLL(None, use_errno=True)
_libc.shmat.restype = ctypes.c_void_p
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
IPC_CREAT, IPC_EXCL, IPC_RMID, SHM_RDONLY = 0o1000, 0o2000, 0, 0o10000


def segment_info(key: int = STATUS_SEGMENT_KEY) -> dict | None:
    """The segment's row of /proc/sysvipc/shm (shmid, perms, size, nattch,
    cpid, lpid), or None."""
    with open("/proc/sysvipc/shm") as f:
        lines = f.read().splitlines()
    names = lines[0].split()
    for line in lines[1:]:
        row = dict(zip(names, line.split()))
        if int(row["key"]) == key:
            return {"shmid": int(row["shmid"]), "perms": int(row["perms"], 8),
                    "size": int(row["size"]), "nattch": int(row["nattch"]),
                    "cpid": int(row["cpid"]), "lpid": int(row["lpid"])}
    return None


def read_segment(key: int = STATUS_SEGMENT_KEY, size: int = 8) -> bytes | None:
    """The segment's first size bytes, or None when there is none."""
    info = segment_info(key)
    if info is None:
        return None
    address = _libc.shmat(info["shmid"], None, SHM_RDONLY)
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "shmat failed")
    try:
        return ctypes.string_at(address, min(size, info["size"]))
    finally:
        _libc.shmdt(address)


def status_words(key: int = STATUS_SEGMENT_KEY) -> tuple[int, int] | None:
    """(condition word, line word) of the status segment, or None."""
    data = read_segment(key, 8)
    if data is None or len(data) < 8:
        return None
    return struct.unpack("<ii", data)


def create_segment(data: bytes, key: int = STATUS_SEGMENT_KEY, mode: int = 0o644,
                   size: int | None = None) -> int:
    """Creates a segment (as an earlier run or another program left it)."""
    size = len(data) if size is None else size
    shmid = _libc.shmget(key, size, IPC_CREAT | IPC_EXCL | mode)
    if shmid < 0:
        raise OSError(ctypes.get_errno(), "shmget failed")
    address = _libc.shmat(shmid, None, 0)
    if address in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "shmat failed")
    ctypes.memmove(address, data, len(data))
    _libc.shmdt(address)
    return shmid


def remove_segment(key: int = STATUS_SEGMENT_KEY) -> None:
    info = segment_info(key)
    if info is not None:
        _libc.shmctl(info["shmid"], IPC_RMID, None)


# --------------------------------------------------------------------------
# Services


def _show_command(cmd) -> str:
    return " ".join(shlex.quote(a) if a.isprintable() else "FORMAT" for a in cmd)


class Service:
    """A program the sandbox runs, with its log file."""

    name = "service"

    def __init__(self, sb: "Sandbox"):
        self.sb = sb
        self.proc: subprocess.Popen | None = None
        self.dir = os.path.join(SCRATCH, self.name)
        os.makedirs(self.dir, exist_ok=True)
        self.log_path = os.path.join(self.dir, self.name + ".log")
        self.out_path = os.path.join(self.dir, self.name + ".out")

    def _spawn(self, cmd, env=None, cwd=None):
        self.sb.note(f"start {self.name}: {_show_command(cmd)}")
        out = open(self.out_path, "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT, env=env or self.sb.env(),
                                     cwd=cwd or self.dir)
        out.close()
        self.sb._services.append(self)
        return self.proc

    @property
    def pid(self) -> int | None:
        return self.proc.pid if self.proc else None

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def log(self) -> str:
        return read_text(self.log_path)

    def output(self) -> str:
        return read_text(self.out_path)

    def wait_log(self, pattern: str, timeout: float = 10, what: str | None = None):
        """Waits for a regular expression to appear in the log; the match."""
        rx = re.compile(pattern, re.M)
        return wait_for(lambda: rx.search(self.log()), timeout,
                        what or f"{self.name} log /{pattern}/")

    def stop(self, timeout: float = 5) -> int | None:
        """SIGTERM, then SIGKILL after timeout seconds; the exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        return self.proc.returncode

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


class Snmpd(Service):
    """Net-SNMP's snmpd as the SMUX master: UDP 161 (communities public /
    private), SMUX on 127.0.0.1:199 with the peer's password, v2c traps to
    127.0.0.1:162, sysName and the two local values the helper scripts read
    and write."""

    name = "snmpd"

    def __init__(self, sb, password: str | None = None, sysname: str = HOSTNAME,
                 smux: bool | None = None, v1_traps: bool = False, v2_traps: bool = True,
                 host_condition: int = 2, extra: str = "", debug: str | None = None,
                 agentx: bool | None = None, agentx_socket: str = AGENTX_SOCKET):
        super().__init__(sb)
        self.password = sb.peer_password if password is None else password
        self.conf_path = os.path.join(self.dir, "snmpd.conf")
        self.pid_path = os.path.join(self.dir, "snmpd.pid")
        # The sandbox's mode decides unless told: in AgentX mode snmpd runs
        # as Debian's unit starts it (-I -smux), AgentX master on a socket
        # in the scratch space.
        self.agentx = sb.mode == "agentx" if agentx is None else agentx
        self.smux = (not self.agentx) if smux is None else smux
        self.agentx_socket = agentx_socket
        self.debug = debug
        lines = [
            "agentaddress udp:161",
            "rocommunity public",
            "rwcommunity private",
            "dontLogTCPWrappersConnects yes",
            f"sysName {sysname}",
            f"override .{HOST_CONDITION_OID} integer {host_condition}",
            f"override -rw .{UPS_ROLE_OID} integer 0",
        ]
        if self.smux:
            lines += ["smuxsocket 127.0.0.1", f"smuxpeer .{PEER_OID} {self.password}"]
        if self.agentx:
            os.makedirs(AGENTX_DIR, exist_ok=True)
            lines += ["master agentx", f"agentXSocket {agentx_socket}"]
        if v2_traps:
            lines.append("trap2sink 127.0.0.1:162 public")
        if v1_traps:
            lines.append("trapsink 127.0.0.1:162 public")
        if extra:
            lines.append(extra)
        write_text(self.conf_path, "\n".join(lines) + "\n", 0o600)

    def start(self, wait: bool = True) -> "Snmpd":
        cmd = ["snmpd", "-f", "-C", "-c", self.conf_path, "-Lf", self.log_path, "-p",
               self.pid_path, "-m", ""]
        if not self.smux:
            cmd += ["-I", "-smux"]  # as Debian's snmpd.service
        if self.debug:
            cmd.append("-D" + self.debug)
        self._spawn(cmd)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout: float = 15) -> None:
        def ready():
            if not self.running():
                raise Fail(f"snmpd ended: {self.log()[-2000:]}")
            return (port_listening("udp", 161) and (not self.smux or port_listening("tcp", 199))
                    and (not self.agentx or self.agentx_ready()))

        wait_for(ready, timeout, "snmpd listening")

    def agentx_ready(self) -> bool:
        if self.agentx_socket.startswith("tcp:"):
            return port_listening("tcp", int(self.agentx_socket.rpartition(":")[2]))
        return agentx_listening(self.agentx_socket)

    def restart(self) -> "Snmpd":
        self.stop()
        return self.start()

    def peer_connected(self) -> bool:
        """An established SMUX connection to the master, or in AgentX mode
        a subagent connected to its socket."""
        if self.agentx and not self.smux:
            return agentx_connected()
        return any(r["local"][1] == 199 and r["state"] == TCP_ESTABLISHED
                   for r in _net_table("tcp"))


class Snmptrapd(Service):
    """snmptrapd on 127.0.0.1:162 that accepts every community (unless given
    another configuration) and logs each notification as one record
    (parse_traps)."""

    name = "snmptrapd"

    def __init__(self, sb, conf: str | None = None):
        super().__init__(sb)
        self.conf_path = os.path.join(self.dir, "snmptrapd.conf")
        write_text(self.conf_path, conf if conf is not None else "disableAuthorization yes\n")

    def start(self, wait: bool = True) -> "Snmptrapd":
        env = self.sb.env()
        env["MIBS"] = ""
        self._spawn(["snmptrapd", "-f", "-C", "-c", self.conf_path, "-Lf", self.log_path,
                     "-On", "-Ot", "-m", "", "-F", TRAP_FORMAT, "udp:127.0.0.1:162"], env=env)
        if wait:
            def ready():
                if not self.running():
                    raise Fail(f"snmptrapd ended: {self.log()[-2000:]}")
                return port_listening("udp", 162)

            wait_for(ready, 15, "snmptrapd listening")
        return self

    def traps(self, trap_oid: str | None = None) -> list[Trap]:
        """Every notification received so far (optionally only those with
        this snmpTrapOID), oldest first."""
        traps = parse_traps(self.log())
        if trap_oid is not None:
            traps = [t for t in traps if t.trap_oid == trap_oid.lstrip(".")]
        return traps

    def enterprise_traps(self, prefix: str = VXLUPS) -> list[Trap]:
        """The notifications whose snmpTrapOID lies under prefix."""
        return [t for t in self.traps() if t.trap_oid and t.trap_oid.startswith(prefix + ".")]

    def wait_trap(self, trap_oid: str | None = None, timeout: float = 30, count: int = 1,
                  predicate=None) -> list[Trap]:
        """Waits until count notifications (with this snmpTrapOID, and
        passing predicate) have arrived; returns them all."""

        def got():
            found = self.traps(trap_oid)
            if predicate is not None:
                found = [t for t in found if predicate(t)]
            return found if len(found) >= count else None

        return wait_for(got, timeout, f"{count} trap(s) {trap_oid or ''}", interval=0.1)


class Zelsim(Service):
    """The UPS service simulator from the install prefix (zelsim -v), run
    with a configuration text (default: dist/zelsim.example.conf of the
    source tree, a group server on 127.0.0.2 with two members); ctl() sends
    it control commands through zelsimctl."""

    name = "zelsim"

    def __init__(self, sb, config: str | None = None, args=(), port: int = 3069):
        super().__init__(sb)
        self.conf_path = os.path.join(self.dir, "zelsim.conf")
        self.control_path = os.path.join(self.dir, "zelsim.ctl")
        if config is None:
            config = read_text(os.path.join(_source_dir(), "dist", "zelsim.example.conf"))
        write_text(self.conf_path, config)
        self.args = list(args)
        self.port = port
        self.log_path = self.out_path  # -v logs to its standard error

    def start(self, wait: bool = True) -> "Zelsim":
        self._spawn([os.path.join(UPS_DIR, "zelsim"), "-v", "--control", self.control_path,
                     *self.args, self.conf_path], env=self.sb.env(sanitizer_prefix="zelsim"))
        if wait:
            def ready():
                if not self.running():
                    raise Fail(f"zelsim ended: {self.output()[-2000:]}")
                return os.path.exists(self.control_path) and port_listening("udp", self.port)

            wait_for(ready, 15, "zelsim listening")
        return self

    def ctl(self, *args: str, check: bool = True, timeout: float = 10) -> str:
        """Runs zelsimctl with the arguments; its output. With check, a
        status other than 0 fails the test."""
        cp = run([os.path.join(UPS_DIR, "zelsimctl"), "--control", self.control_path, *args],
                 timeout=timeout, env=self.sb.env(sanitizer_prefix="zelsimctl"))
        if check and cp.returncode != 0:
            raise AssertionError(f"zelsimctl {' '.join(args)}: status {cp.returncode}: "
                                 f"{cp.stdout}{cp.stderr}")
        return cp.stdout + cp.stderr

    def show(self, host: str = HOST_ADDRESS) -> dict:
        """What zelsimctl show says of a host, as a dict of its key=value
        lines (count.status = status-vector requests answered, ...)."""
        result = {}
        for line in self.ctl("show", host).splitlines()[1:]:
            key, _, value = line.partition("=")
            result[key] = int(value) if re.fullmatch(r"-?\d+", value) else value
        return result

    def requests(self, command: str = "status", host: str = HOST_ADDRESS) -> int:
        """How many requests of a command the host has received."""
        return self.show(host)[f"count.{command}"]


def standalone_config(identity: str = "Test UPS", extra: str = "") -> str:
    """zelsim configuration of one UPS service on this host, standing alone,
    the UPS on mains power."""
    return (f"[host {HOST_ADDRESS}]\nname = {HOSTNAME}\nidentity = \"{identity}\"\n"
            f"battery_value = 3600\nbattery_valid = 1\ndelay = 5\n{extra}")


def program_name(argv0: str) -> str:
    """The name the daemon gives its pid file, from its program path."""
    tail = argv0.rsplit("/", 1)[-1] or argv0
    if tail.startswith("smux.") and len(tail) > 5:
        tail = tail[5:]
    return tail


class Daemon:
    """One start of the zelagent program. The started process (launcher)
    is the harness's child; the detached daemon becomes its child too once
    the launcher has ended (the harness is pid 1 of the namespace). A daemon
    that ends within the launcher's wait is collected by the launcher, which
    ends with its status: poll_exit then takes the launcher's."""

    def __init__(self, sb, args, argv0, cwd, env, pass_fds):
        self.sb = sb
        self.argv0 = argv0
        self.args = list(args)
        self.cwd = cwd
        self.pid_file = f"/etc/{program_name(argv0)}.pid"
        n = len(sb.daemons)
        self.out_path = os.path.join(SCRATCH, f"zelagent{n}.out")
        self.err_path = os.path.join(SCRATCH, f"zelagent{n}.err")
        self._pid: int | None = None
        self.exit_status: int | None = None
        executable = self._resolve(argv0, cwd, env)
        sb.note(f"start daemon: {_show_command([argv0, *self.args])} (cwd {cwd})")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.launcher = subprocess.Popen([argv0, *self.args], executable=executable,
                                             cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=err, pass_fds=pass_fds)
        self.started_at = time.monotonic()
        self._exe_comm = os.path.basename(executable)[:15]
        # The forked daemon is the launcher's child only until the launcher
        # ends: note it while it can be seen there.
        threading.Thread(target=self._watch_fork, daemon=True).start()

    def _watch_fork(self):
        while self._pid is None and self.launcher.poll() is None:
            kids = proc_children(self.launcher.pid)
            if kids:
                self._pid = kids[0]
                return
            time.sleep(0.01)

    @staticmethod
    def _resolve(argv0, cwd, env):
        if "/" in argv0:
            return os.path.normpath(os.path.join(cwd, argv0))
        for d in env.get("PATH", "").split(":"):
            candidate = os.path.join(d or ".", argv0)
            if os.access(candidate, os.X_OK):
                return candidate
        return argv0

    # -- the started process
    def wait_launcher(self, timeout: float = DAEMON_SETTLE_SECONDS + 10) -> int:
        """Waits for the started process to end; its exit code."""
        try:
            return self.launcher.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the started process did not end within {timeout:g} s")

    def stdout(self) -> bytes:
        return read_bytes(self.out_path) or b""

    def stderr(self) -> bytes:
        return read_bytes(self.err_path) or b""

    # -- the detached daemon
    def find_child(self) -> int | None:
        """The forked daemon: seen as the launcher's child, else named by
        the pid file, else an orphan of the program's name that the harness
        adopted and did not start itself."""
        if self._pid is None and self.launcher.poll() is None:
            kids = proc_children(self.launcher.pid)
            if kids:
                self._pid = kids[0]
        if self._pid is None:
            pid = self.pidfile_pid()
            if pid is not None and pid != self.launcher.pid and os.path.exists(f"/proc/{pid}"):
                self._pid = pid
        if self._pid is None and self.launcher.poll() is not None:
            known = self.sb._known_pids()
            for pid in proc_children(os.getpid()):
                try:
                    if pid not in known and proc_stat(pid)["comm"] == self._exe_comm:
                        self._pid = pid
                        break
                except (FileNotFoundError, ProcessLookupError):
                    pass
        return self._pid

    @property
    def pid(self) -> int:
        pid = self.find_child()
        if pid is None:
            raise AssertionError("the daemon's process was not found")
        return pid

    def pidfile_pid(self) -> int | None:
        data = read_bytes(self.pid_file)
        m = re.match(rb"(\d+)", data or b"")
        return int(m.group(1)) if m else None

    def wait_started(self, timeout: float = 20) -> int:
        """Waits for the pid file to name a live daemon; its pid."""

        def started():
            pid = self.pidfile_pid()
            if pid is not None and pid != self.launcher.pid and proc_exists(pid):
                self._pid = pid
                return pid
            launcher_ended = self.launcher.poll() is not None
            child = self.find_child()
            if (child is not None and not proc_exists(child)) or (child is None and launcher_ended):
                raise Fail(self._ended_text())
            return None

        return wait_for(started, timeout, f"{self.pid_file} naming a running daemon")

    def _ended_text(self):
        return (f"the daemon ended with status {self.poll_exit()} (launcher "
                f"{self.launcher.returncode}, stderr {self.stderr()!r})")

    def alive(self) -> bool:
        pid = self.find_child()
        return pid is not None and proc_exists(pid)

    def hangup(self) -> None:
        os.kill(self.pid, signal.SIGHUP)

    def poll_exit(self) -> int | None:
        """The daemon's exit code (minus the signal) once it has ended and
        become the harness's child, else None."""
        if self.exit_status is not None:
            return self.exit_status
        pid = self.find_child()
        if pid is None:
            # Not to be found once the launcher has ended: it ended within
            # the launcher's wait, which collected it and took its status.
            rc = self.launcher.poll()
            if rc is not None:
                self.exit_status = -(rc - 128) if rc > 128 else rc
            return self.exit_status
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            # Still the launcher's child, or collected by it: a daemon that
            # ends within the launcher's wait gives the launcher its status.
            rc = self.launcher.poll()
            if rc is not None and not proc_exists(pid):
                self.exit_status = -(rc - 128) if rc > 128 else rc
            return self.exit_status
        if got == pid:
            self.exit_status = decode_status(status)
        return self.exit_status

    def wait_exit(self, timeout: float = DAEMON_SETTLE_SECONDS + 10) -> int:
        """Waits for the daemon to end; its exit code (minus the signal).
        Collecting it may take until the launcher has ended too."""
        return wait_for(lambda: (lambda s: (s,) if s is not None else None)(self.poll_exit()),
                        timeout, "the daemon to end")[0]

    def fds(self) -> dict[int, str]:
        return proc_fds(self.pid)

    def sockets(self) -> list[dict]:
        return proc_sockets(self.pid)

    def stat(self) -> dict:
        return proc_stat(self.pid)

    def ipc_endpoints(self) -> list[dict]:
        """Its datagram endpoints towards the UPS service (UDP sockets, or
        UNIX sockets bound to /tmp/ux7...)."""
        return [s for s in self.sockets()
                if s["proto"] in ("udp", "udp6")
                or (s["proto"] == "unix" and s.get("path", "").startswith("/tmp/ux7"))]

    def wait_ipc_endpoints(self, timeout: float = 20) -> list[dict]:
        """Waits until the daemon has opened its UPS service endpoints, the
        start-up step right after it settled its poll count."""
        return wait_for(lambda: self.alive() and self.ipc_endpoints(), timeout,
                        "the daemon's UPS service endpoints")

    def kill(self, sig: int = signal.SIGKILL) -> None:
        pid = self.find_child()
        if pid is not None and proc_exists(pid):
            os.kill(pid, sig)


# --------------------------------------------------------------------------
# The sandbox


# --------------------------------------------------------------------------
# The system log inside the sandbox

SYSLOG_PATH = "/dev/log"
SYSLOG_FACILITY_DAEMON = 3
# syslog(3) severities by name
SEVERITY = {"emerg": 0, "alert": 1, "crit": 2, "err": 3, "warning": 4, "notice": 5, "info": 6,
            "debug": 7}
_SYSLOG_LINE = re.compile(
    rb"^<(\d{1,3})>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^\[: ]+)(?:\[(\d+)\])?: (.*)$", re.S)


class LogRecord:
    """One datagram the listener got: facility, severity, ident, pid, text,
    and the bytes as they came."""

    def __init__(self, raw: bytes):
        self.raw = raw
        m = _SYSLOG_LINE.match(raw)
        if not m:
            raise Fail(f"not a syslog(3) datagram: {raw!r}")
        pri = int(m.group(1))
        self.facility, self.severity = pri >> 3, pri & 7
        self.ident = m.group(2).decode()
        self.pid = int(m.group(3)) if m.group(3) else None
        self.text = m.group(4).decode(errors="replace").rstrip("\n")

    def __repr__(self):
        name = next(k for k, v in SEVERITY.items() if v == self.severity)
        return f"<{self.facility}.{name} {self.ident}[{self.pid}] {self.text!r}>"


def _private_dev() -> None:
    """A /dev of the sandbox's own (tmpfs with the usual nodes), so that
    /dev/log can be bound in it without touching the host's."""
    _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for name, major, minor in [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0)]:
        path = os.path.join("/dev", name)
        os.mknod(path, 0o666 | 0o020000, os.makedev(major, minor))
        os.chmod(path, 0o666)
    os.makedirs("/dev/shm", mode=0o1777)
    _mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/dev/shm")
    for name, target in [("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")]:
        os.symlink(target, os.path.join("/dev", name))


class SyslogListener:
    """A UNIX datagram socket bound at /dev/log (in a private /dev), read by
    a thread: every datagram a program's syslog(3) sends, parsed."""

    def __init__(self):
        _private_dev()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(SYSLOG_PATH)
        os.chmod(SYSLOG_PATH, 0o666)
        self.sock.settimeout(0.2)
        self._records: list[LogRecord] = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                raw = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                record = LogRecord(raw)
            except Fail:
                record = None
            with self._lock:
                if record is None:
                    self._bad = getattr(self, "_bad", []) + [raw]
                else:
                    self._records.append(record)

    def close(self):
        self._stop.set()
        self._thread.join(2)
        self.sock.close()

    def records(self, ident: str | None = "zelagent", check: bool = True) -> list[LogRecord]:
        with self._lock:
            bad = getattr(self, "_bad", [])
            if bad and check:
                raise Fail(f"datagrams without syslog framing: {bad[:3]!r}")
            return [r for r in self._records if ident is None or r.ident == ident]

    def raw(self) -> bytes:
        with self._lock:
            return b"\n".join(r.raw for r in self._records) + b"\n".join(getattr(self, "_bad", []))

    def texts(self) -> list[str]:
        return [r.text for r in self.records()]

    def wait(self, pattern: str, severity: str | None = None, timeout: float = 30,
             after: int = 0) -> LogRecord:
        """Waits for a line of the daemon matching the regular expression
        (from record number `after` on); checks its severity; the record."""
        rx = re.compile(pattern)

        def found():
            for r in self.records()[after:]:
                if rx.search(r.text):
                    return r
            return None

        record = wait_for(found, timeout, f"log line /{pattern}/")
        if severity is not None and record.severity != SEVERITY[severity]:
            raise Fail(f"{record!r}: expected severity {severity}")
        if record.facility != SYSLOG_FACILITY_DAEMON:
            raise Fail(f"{record!r}: expected facility daemon")
        return record

    def expect_in_order(self, expected: list[tuple[str, str]]) -> list[LogRecord]:
        """Each (pattern, severity) found in this order among the daemon's
        lines (other lines may come between); the records."""
        records = self.records()
        found, i = [], 0
        for pattern, severity in expected:
            rx = re.compile(pattern)
            while i < len(records) and not rx.search(records[i].text):
                i += 1
            if i == len(records):
                raise Fail(f"no line /{pattern}/ after {found[-1:]!r}; lines: "
                           + "\n".join(map(repr, records)))
            if records[i].severity != SEVERITY[severity]:
                raise Fail(f"{records[i]!r}: expected severity {severity}")
            found.append(records[i])
            i += 1
        return found

    def assert_no_secrets(self, *secrets: str) -> None:
        """None of the texts anywhere in what was received, as text or hex."""
        raw = self.raw()
        for secret in secrets:
            if not secret:
                continue
            for form in (secret.encode(), secret.encode().hex().encode(),
                         secret.encode().hex().upper().encode()):
                if form in raw:
                    raise Fail(f"a secret ({secret[:2]}...) appears in the log")


def _mount(*args: str) -> None:
    cp = subprocess.run(["mount", *args], capture_output=True, text=True)
    if cp.returncode != 0:
        raise OSError(f"mount {' '.join(args)}: {cp.stderr.strip()}")


class Sandbox:
    """The namespaces one test runs in, and the services it starts there."""

    def __init__(self):
        self.daemons: list[Daemon] = []
        self._services: list[Service] = []
        self.peer_password = "zel-" + secrets.token_hex(6)
        self.prefix = os.environ.get("ZEL_E2E_PREFIX", "")
        self.snmpd: Snmpd | None = None
        self.snmptrapd: Snmptrapd | None = None
        self.zelsim: Zelsim | None = None
        self.syslog: SyslogListener | None = None
        self._reaped: list[tuple[str, int]] = []
        self.mode = "smux"  # how the daemon reaches snmpd (MODES)

    # -- set-up
    def setup(self) -> None:
        global _SOURCE_ROOT
        if not self.prefix or not os.path.isfile(os.path.join(self.prefix, "zelagent")):
            raise OSError(f"ZEL_E2E_PREFIX={self.prefix!r} holds no zelagent")
        # The prefix and the source tree may lie under a directory about to be
        # covered (/tmp, /opt, /run): keep them reachable through descriptors.
        prefix_fd = os.open(self.prefix, os.O_RDONLY | os.O_DIRECTORY)
        source_fd = os.open(_source_dir(), os.O_RDONLY | os.O_DIRECTORY)
        _mount("--make-rprivate", "/")
        _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
        os.makedirs(SCRATCH)
        upper, work = os.path.join(SCRATCH, "etc-upper"), os.path.join(SCRATCH, "etc-work")
        os.makedirs(upper)
        os.makedirs(work)
        try:
            _mount("-t", "overlay", "overlay", "-o",
                   f"lowerdir=/etc,upperdir={upper},workdir={work}", "/etc")
        except OSError:
            # No overlayfs: a private copy of /etc serves as well.
            copy = os.path.join(SCRATCH, "etc-copy")
            shutil.copytree("/etc", copy, symlinks=True, ignore_dangling_symlinks=True)
            _mount("--bind", copy, "/etc")
        _mount("-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp")
        _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/opt")
        if os.path.isdir("/var/lib/snmp"):
            _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/var/lib/snmp")
        os.makedirs(ASAN_DIR)
        for d in ("home", "snmp-persist"):
            os.makedirs(os.path.join(SCRATCH, d))
        socket.sethostname(HOSTNAME)
        write_text("/etc/hosts", f"127.0.0.1\tlocalhost\n{HOST_ADDRESS}\t{HOSTNAME}\n")
        remove("/etc/hostname")
        write_text("/etc/hostname", HOSTNAME + "\n")
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for stale in glob.glob("/etc/*.pid"):
            remove(stale)
        os.environ.update({
            "HOME": os.path.join(SCRATCH, "home"),
            "SNMP_PERSISTENT_DIR": os.path.join(SCRATCH, "snmp-persist"),
            "LC_ALL": "C",
        })
        shutil.copytree(f"/proc/self/fd/{prefix_fd}", UPS_DIR, symlinks=True)
        os.close(prefix_fd)
        _SOURCE_ROOT = f"/proc/{os.getpid()}/fd/{source_fd}"
        self.write_peers()
        self.write_comm()

    # -- files outside the prefix
    def write_peers(self, text: str | None = None, password: str | None = None) -> None:
        """/etc/netmgt/snmpd.peers; by default the one entry for zelagent."""
        if text is None:
            pw = self.peer_password if password is None else password
            text = f'"zelagent" {PEER_OID} "{pw}"\n'
        write_text(PEERS_PATH, text, 0o600)

    def write_comm(self, text: str | None = None) -> None:
        """/etc/netmgt/snmpd.comm; by default a read and a write community."""
        if text is None:
            text = ("# community  address  access\n"
                    "public 0.0.0.0 READ\n"
                    "private 0.0.0.0 WRITE\n")
        write_text(COMM_PATH, text, 0o600)

    def ups_path(self, name: str) -> str:
        return os.path.join(UPS_DIR, name)

    def copy_install(self, dest: str, program: str = "zelagent") -> str:
        """Copies the installed files (not zelagent.cfg) into dest, the
        daemon under the name program; returns the program's path."""
        os.makedirs(dest, exist_ok=True)
        for name in os.listdir(UPS_DIR):
            src = os.path.join(UPS_DIR, name)
            if os.path.isfile(src) and name != "zelagent.cfg":
                shutil.copy2(src, os.path.join(dest, program if name == "zelagent" else name))
        return os.path.join(dest, program)

    # -- environment of the programs started
    def env(self, sanitizer_prefix: str | None = None, extra: dict | None = None) -> dict:
        env = dict(os.environ)
        env.pop("ZEL_E2E_INSIDE", None)
        if sanitizer_prefix:
            # Reports go to files under /tmp/asan (the daemon's own standard
            # streams lead to /dev/null). UBSan checks that end the program
            # (built not to recover) ignore log_path and write to standard
            # error, so their distinct exit status is what gives them away.
            env["ASAN_OPTIONS"] = (f"log_path={ASAN_DIR}/{sanitizer_prefix}:halt_on_error=1:"
                                   f"detect_leaks=1:abort_on_error=0:exitcode={ASAN_EXIT}")
            env["UBSAN_OPTIONS"] = (f"log_path={ASAN_DIR}/{sanitizer_prefix}-ubsan:"
                                    f"print_stacktrace=1:halt_on_error=1:exitcode={UBSAN_EXIT}")
        if extra:
            env.update(extra)
        return env

    # -- services
    def listen_syslog(self) -> SyslogListener:
        """Binds the sandbox's /dev/log (once); the daemon's syslog(3) lines
        arrive there."""
        if self.syslog is None:
            self.syslog = SyslogListener()
        return self.syslog

    def start_snmpd(self, wait: bool = True, **kw) -> Snmpd:
        """snmpd with the SMUX peer configured (see Snmpd for the options)."""
        if self.snmpd is not None:
            self.snmpd.stop()
        self.snmpd = Snmpd(self, **kw).start(wait)
        return self.snmpd

    def start_snmptrapd(self, conf: str | None = None) -> Snmptrapd:
        """snmptrapd; conf replaces its configuration (which accepts every
        community)."""
        self.snmptrapd = Snmptrapd(self, conf).start()
        return self.snmptrapd

    def start_zelsim(self, config: str | None = None, args=(), wait: bool = True) -> Zelsim:
        self.zelsim = Zelsim(self, config, args).start(wait)
        return self.zelsim

    def start_daemon(self, *args: str, argv0: str | None = None, cwd: str = "/",
                     env: dict | None = None, pass_fds=(), wait: bool = True,
                     clear_pidfile: bool = True) -> Daemon:
        """Starts zelagent (by default /opt/ups/zelagent) with the
        arguments; with wait, returns once its pid file names the running
        daemon. argv0 is the program path exactly as typed (relative paths
        and bare names are resolved against cwd and PATH). A pid file left
        by an earlier start is removed first unless clear_pidfile is false."""
        argv0 = argv0 or os.path.join(UPS_DIR, "zelagent")
        if self.mode != "smux":
            self.use_mode(os.path.join(os.path.dirname(argv0) if os.path.isabs(argv0)
                                       else UPS_DIR, "zelagent.conf"))
        if clear_pidfile:
            remove(f"/etc/{program_name(argv0)}.pid")
        d = Daemon(self, args, argv0, cwd, env or self.env("zelagent"), pass_fds)
        self.daemons.append(d)
        if wait:
            d.wait_started()
        return d

    def start_stack(self, *args: str, zelsim_config: str | None = None, **kw) -> Daemon:
        """snmptrapd, snmpd, zelsim (standalone_config unless given) and the
        daemon, each waited for; returns the daemon."""
        if self.snmptrapd is None:
            self.start_snmptrapd()
        if self.snmpd is None:
            self.start_snmpd()
        if self.zelsim is None:
            self.start_zelsim(zelsim_config if zelsim_config is not None else standalone_config())
        return self.start_daemon(*args, **kw)

    def use_mode(self, conf_path: str) -> None:
        """Writes the sandbox's mode into the daemon's settings file (once)."""
        text = read_text(conf_path) if os.path.exists(conf_path) else ""
        line = f"master_protocol = {self.mode}\nagentx_socket = {AGENTX_SOCKET}\n"
        if line not in text:
            write_text(conf_path, text + ("" if text.endswith("\n") or not text else "\n") + line,
                       0o600)

    def run_daemon(self, *args: str, timeout: float = 10, **kw) -> tuple[int, bytes, bytes]:
        """Runs zelagent expecting it not to detach (usage errors):
        (exit status, stdout, stderr)."""
        d = self.start_daemon(*args, wait=False, **kw)
        status = d.wait_launcher(timeout)
        return status, d.stdout(), d.stderr()

    def _known_pids(self) -> set[int]:
        pids = {s.pid for s in self._services if s.pid}
        pids |= {d.launcher.pid for d in self.daemons}
        pids |= {d._pid for d in self.daemons if d._pid}
        return pids

    # -- sanitizers
    def sanitizer_reports(self) -> list[tuple[str, str]]:
        reports = []
        for path in sorted(glob.glob(os.path.join(ASAN_DIR, "*"))):
            reports.append((path, read_text(path)))
        return reports

    def exit_statuses(self) -> list[tuple[str, int]]:
        """(what, exit status) of every process seen to end."""
        seen = list(self._reaped)
        for s in self._services:
            if s.proc is not None and s.proc.returncode is not None:
                seen.append((s.name, s.proc.returncode))
        for d in self.daemons:
            if d.launcher.returncode is not None:
                seen.append((f"{d.argv0} (started process)", d.launcher.returncode))
            if d.exit_status is not None:
                seen.append((f"{d.argv0} (daemon {d._pid})", d.exit_status))
        return seen

    def check_sanitizers(self) -> None:
        """Fails when any program left a sanitizer report, or ended with the
        exit status of a sanitizer."""
        problems = [f"== {p}\n{t}" for p, t in self.sanitizer_reports()]
        stopper = {ASAN_EXIT: "AddressSanitizer or LeakSanitizer",
                   UBSAN_EXIT: "UBSan (its report went to standard error)"}
        problems += [f"== {what} ended with status {status}: stopped by {stopper[status]}"
                     for what, status in self.exit_statuses() if status in stopper]
        if problems:
            raise AssertionError("sanitizer report(s):\n" + "\n".join(problems))

    # -- diagnostics and teardown
    def note(self, message: str) -> None:
        log(message)

    def dump(self) -> None:
        """Prints what helps to understand a failure."""
        for s in self._services:
            texts = [("log", s.log())]
            if s.out_path != s.log_path:
                texts.append(("output", s.output()))
            for label, text in texts:
                if text.strip():
                    tail = "\n".join(text.splitlines()[-40:])
                    print(f"----- {s.name} {label} (last 40 lines)\n{tail}")
        if self.syslog is not None:
            print("----- syslog (last 60 lines)")
            for r in self.syslog.records(None, check=False)[-60:]:
                print(f"  {r!r}")
        for i, d in enumerate(self.daemons):
            print(f"----- daemon {i}: {d.argv0} {d.args} launcher={d.launcher.poll()} "
                  f"pid={d._pid} exit={d.exit_status} stdout={d.stdout()!r} stderr={d.stderr()!r}")
        print("----- processes")
        for pid in pid_namespace_processes():
            try:
                cmdline = (read_bytes(f"/proc/{pid}/cmdline") or b"").replace(b"\0", b" ")
                print(f"  {pid} {proc_stat(pid)['state']} {cmdline.decode(errors='replace')}")
            except (FileNotFoundError, ProcessLookupError):
                pass

    def teardown(self, bound: float = 10) -> None:
        """Hangs up live daemons (their exit checks run), then kills
        everything left in the namespace and reaps it."""
        deadline = time.monotonic() + bound
        for d in self.daemons:
            if d.alive():
                try:
                    d.hangup()
                except (ProcessLookupError, AssertionError):
                    pass
        for d in self.daemons:
            while d.alive() and time.monotonic() < deadline - bound / 2:
                time.sleep(0.05)
        for pid in pid_namespace_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        while time.monotonic() < deadline:
            try:
                got, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if got == 0:
                time.sleep(0.02)
                continue
            for d in self.daemons:
                if d._pid == got and d.exit_status is None:
                    d.exit_status = decode_status(status)
                    break
            else:
                self._reaped.append((f"pid {got}", decode_status(status)))


# --------------------------------------------------------------------------
# Running the tests


def smux_only(reason: str):
    """Decorator: in a file run in every mode, this test runs over SMUX
    alone; the reason says why."""

    def mark(fn):
        fn.zel_smux_only = reason
        return fn

    return mark


def _tests(namespace: dict, modes=("smux",)) -> list:
    """(name, function, mode): the smux run keeps the plain name, others
    are named "NAME[MODE]"."""
    tests = []
    for name, fn in namespace.items():
        if not (name.startswith("test_") and callable(fn) and inspect.isfunction(fn)):
            continue
        for mode in modes:
            if mode != "smux" and getattr(fn, "zel_smux_only", None):
                continue
            tests.append((name if mode == "smux" else f"{name}[{mode}]", fn, mode))
    return tests


def _run_inside(name: str, fn, mode: str = "smux") -> int:
    sb = Sandbox()
    sb.mode = mode
    status = 0
    try:
        sb.setup()
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        print("SANDBOX SET-UP FAILED")
        return 2
    try:
        params = inspect.signature(fn).parameters
        fn(sb) if params else fn()
        sb.teardown()
        sb.check_sanitizers()
    except Skip as e:
        print(f"SKIP: {e}")
        status = SKIP_STATUS
    except Exception:  # noqa: BLE001
        traceback.print_exc()
        status = 1
    if status == 1:
        try:
            sb.dump()
            for path, text in sb.sanitizer_reports():
                print(f"----- {path}\n{text}")
        except Exception:  # noqa: BLE001
            traceback.print_exc()
    try:
        sb.teardown()
    except Exception:  # noqa: BLE001
        traceback.print_exc()
    return status


def _run_outside(script: str, name: str, fn, verbose: bool) -> tuple[str, str, float, str]:
    reason = getattr(fn, "zel_pending", None)
    if reason:
        return name, "SKIP", 0.0, f"SKIP: pending: {reason}\n"
    limit = getattr(fn, "zel_timeout", DEFAULT_TIMEOUT)
    cmd = ["unshare", "--net", "--ipc", "--mount", "--uts", "--pid", "--fork",
           "--kill-child", "--mount-proc", sys.executable, "-u", script, _INSIDE_FLAG, name]
    env = dict(os.environ, ZEL_E2E_INSIDE=name)
    start = time.monotonic()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                             env=env, start_new_session=True)
        try:
            rc = p.wait(limit)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            rc = None
        out.seek(0)
        text = out.read().decode("utf-8", "replace")
    took = time.monotonic() - start
    if rc is None:
        return name, "FAIL", took, text + f"\nTIMEOUT: the test did not end within {limit:g} s\n"
    if rc == 0:
        return name, "PASS", took, text
    if rc == SKIP_STATUS:
        return name, "SKIP", took, text
    return name, "FAIL", took, text + f"\n(exit status {rc})\n"


def sandbox(fn, timeout: float = 600) -> None:
    """Runs fn(sb) once in a fresh sandbox with its output shown as it
    comes (for demonstrations and one-off scripts); exits with its status."""
    if len(sys.argv) >= 3 and sys.argv[1] == _INSIDE_FLAG:
        sys.stdout.flush()
        status = _run_inside(fn.__name__, fn)
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)
    if os.geteuid() != 0:
        print("this needs root (Linux namespaces)")
        sys.exit(1)
    cmd = ["unshare", "--net", "--ipc", "--mount", "--uts", "--pid", "--fork", "--kill-child",
           "--mount-proc", sys.executable, "-u", os.path.abspath(sys.argv[0]), _INSIDE_FLAG,
           fn.__name__]
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, env=dict(os.environ, ZEL_E2E_INSIDE="1"))
    try:
        rc = p.wait(timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        print(f"stopped after {timeout:g} s")
        rc = 1
    except KeyboardInterrupt:
        p.kill()
        p.wait()
        rc = 130
    sys.exit(rc)


def main(namespace: dict, modes=("smux",)) -> None:
    """Runs the test functions of a test file (see the module text); with
    modes=MODES each once per way to snmpd."""
    tests = _tests(namespace, modes)
    if len(sys.argv) >= 3 and sys.argv[1] == _INSIDE_FLAG:
        wanted = sys.argv[2]
        found = {n: (f, m) for n, f, m in tests}.get(wanted)
        if found is None:
            print(f"no test {wanted}")
            os._exit(2)
        sys.stdout.flush()
        status = _run_inside(wanted, found[0], found[1])
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)

    args = sys.argv[1:]
    verbose = os.environ.get("ZEL_E2E_VERBOSE") == "1"
    jobs = int(os.environ.get("ZEL_E2E_JOBS", "3"))
    selected = []
    i = 0
    while i < len(args):
        if args[i] == "-v":
            verbose = True
        elif args[i] == "-j" and i + 1 < len(args):
            jobs = int(args[i + 1])
            i += 1
        else:
            selected.append(args[i])
        i += 1
    if selected:
        tests = [(n, f, m) for n, f, m in tests if any(s == n or s in n for s in selected)]
    if os.geteuid() != 0:
        print("the end-to-end tests need root (Linux namespaces)")
        sys.exit(SKIP_STATUS)
    prefix = os.environ.get("ZEL_E2E_PREFIX", "")
    if not prefix or not os.path.isfile(os.path.join(prefix, "zelagent")):
        print(f"ZEL_E2E_PREFIX={prefix!r}: no installed zelagent there")
        sys.exit(1)
    if shutil.which("unshare") is None:
        print("unshare (util-linux) is missing")
        sys.exit(1)
    script = os.path.abspath(sys.argv[0])
    counts = {"PASS": 0, "FAIL": 0, "SKIP": 0}
    print(f"{os.path.basename(script)}: {len(tests)} test(s), {jobs} at a time", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = [pool.submit(_run_outside, script, n, f, verbose) for n, f, _ in tests]
        for fut in concurrent.futures.as_completed(futures):
            name, result, took, text = fut.result()
            counts[result] += 1
            print(f"--- {result} {name} ({took:.1f} s)", flush=True)
            if result == "SKIP":
                reason = next((ln for ln in text.splitlines() if ln.startswith("SKIP:")), "")
                print("    " + reason, flush=True)
            elif result == "FAIL" or verbose:
                print("    " + text.rstrip().replace("\n", "\n    "), flush=True)
    summary = f"{counts['PASS']} passed, {counts['FAIL']} failed"
    if counts["SKIP"]:
        summary += f", {counts['SKIP']} skipped"
    print(summary, flush=True)
    if counts["FAIL"]:
        sys.exit(1)
    if counts["SKIP"] and not counts["PASS"]:
        sys.exit(SKIP_STATUS)
    sys.exit(0)
