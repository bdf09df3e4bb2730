"""The AgentX codec against Net-SNMP's real master (python3 stdlib only).

    agentx_master.py PROBE

Runs itself again in a private network namespace, starts `snmpd -f` with
`master agentx` on a UNIX socket in a temporary directory and on TCP, and
through each lets PROBE (tests/interop/agentx_probe.cpp) open a session,
register a test subtree, ping and send a notification (seen at snmptrapd),
reads and writes its object with snmpget, snmpgetnext, snmpbulkget and
snmpset (the master's Get, GetNext and SET phases reach the probe), and
checks that the probe unregisters and closes cleanly. Exit 77 (skipped) when not root or when snmpd,
snmptrapd, snmpget or unshare is missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
SUBTREE = "1.3.6.1.3.7777"   # experimental branch: nobody else answers there
OBJECT = SUBTREE + ".1.0"
VALUE = "interop-ok"
PORT = 16161
AGENTX_PORT = 1705
TRAP_PORT = 16162
TRAP_LINE = (f".1.3.6.1.6.3.1.1.4.1.0 = OID: .{SUBTREE}.0.1\t"
             f".{SUBTREE}.2.0 = INTEGER: 42")
INSIDE = "--inside"


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def snmp(env, tool, *args, community="public"):
    cp = subprocess.run([tool, "-v2c", "-c", community, "-On", "-r", "0", "-t", "5", "-m", "",
                         f"127.0.0.1:{PORT}", *args], env=env, capture_output=True, text=True,
                        timeout=20)
    print(f"{tool} {' '.join(args)}: {cp.stdout.strip()} {cp.stderr.strip()}")
    return cp.stdout + cp.stderr


def expect(text, wanted):
    if wanted not in text:
        raise AssertionError(f"wanted {wanted!r}, got {text!r}")


def exchange(env):
    """Every request type the master passes on, through the probe's object."""
    line = f'.{OBJECT} = STRING: "{VALUE}"'
    expect(snmp(env, "snmpget", OBJECT), line)
    expect(snmp(env, "snmpget", SUBTREE + ".2.0"), "No Such Object")
    expect(snmp(env, "snmpgetnext", SUBTREE), line)
    after = snmp(env, "snmpgetnext", OBJECT)
    if f".{SUBTREE}." in after.split(" = ")[0]:
        raise AssertionError(f"GetNext past the object stayed in the subtree: {after!r}")
    expect(snmp(env, "snmpbulkget", "-Cn0", "-Cr3", SUBTREE), line)
    # SET: the phases through CommitSet and CleanupSet, and two refusals.
    expect(snmp(env, "snmpset", OBJECT, "s", "changed", community="private"), f'.{OBJECT} = STRING: "changed"')
    expect(snmp(env, "snmpget", OBJECT), f'.{OBJECT} = STRING: "changed"')
    expect(snmp(env, "snmpset", OBJECT, "i", "5", community="private"), "wrongType")
    expect(snmp(env, "snmpset", SUBTREE + ".2.0", "s", "x", community="private"), "notWritable")
    expect(snmp(env, "snmpget", OBJECT), f'.{OBJECT} = STRING: "changed"')


def inside(probe):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="zelagentx.")
    sock = os.path.join(work, "master")
    conf = os.path.join(work, "snmpd.conf")
    with open(conf, "w") as f:
        f.write(f"agentaddress udp:127.0.0.1:{PORT}\nrocommunity public\nrwcommunity private\n"
                f"master agentx\nagentXSocket {sock},tcp:127.0.0.1:{AGENTX_PORT}\n"
                f"agentXTimeout 5\ntrap2sink 127.0.0.1:{TRAP_PORT} public\n")
    trapconf = os.path.join(work, "snmptrapd.conf")
    traplog = os.path.join(work, "traps.log")
    with open(trapconf, "w") as f:
        f.write("disableAuthorization yes\n")
    # snmpd's state and the tools' configuration away from snmpd.conf, which
    # snmpget would read too.
    state = os.path.join(work, "state")
    os.mkdir(state)
    env = dict(os.environ, SNMP_PERSISTENT_DIR=state, HOME=state, MIBS="", MIBDIRS=state,
               SNMPCONFPATH=state)
    snmpd = subprocess.Popen(["snmpd", "-f", "-Lo", "-C", "-c", conf, "-m", ""], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    trapd = subprocess.Popen(["snmptrapd", "-f", "-C", "-c", trapconf, "-Lf", traplog, "-On", "-n",
                              "-m", "", f"udp:127.0.0.1:{TRAP_PORT}"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    probe_p = None
    try:
        wait_for(lambda: os.path.exists(sock) or snmpd.poll() is not None, 15, "the AgentX socket")
        if snmpd.poll() is not None:
            raise AssertionError("snmpd ended: " + snmpd.stdout.read())
        for address in (sock, f"tcp:127.0.0.1:{AGENTX_PORT}"):
            print(f"-- through {address}")
            probe_p = subprocess.Popen([probe, address, SUBTREE, VALUE], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            line = probe_p.stdout.readline()
            if not line.startswith("registered"):
                probe_p.wait(15)
                raise AssertionError(f"probe did not register: {line!r} {probe_p.stderr.read()}")
            exchange(env)
            # The end of its input: the probe unregisters and closes.
            out, err = probe_p.communicate(timeout=30)
            print(out.strip(), err.strip())
            if probe_p.returncode != 0 or "closed" not in out:
                raise AssertionError(f"probe ended with {probe_p.returncode}: {err}")
            served = set(line.split()[1] for line in err.splitlines() if line.startswith("served "))
            for kind in ("get", "getnext", "testset", "commitset", "cleanupset"):
                if kind not in served:
                    raise AssertionError(f"the master sent no {kind}: {sorted(served)}")
            # The probe's Notify reached the manager as a v2c trap, bindings in order.
            def trapped():
                with open(traplog, errors="replace") as f:
                    return f.read().count(TRAP_LINE) >= count
            count = 1 if address == sock else 2
            wait_for(trapped, 10, "the probe's notification at snmptrapd")
    finally:
        for p in (probe_p, snmpd, trapd):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("PASS: Open, Register, Ping, Notify, Get, GetNext, SET phases, Unregister, Close "
          "against snmpd (UNIX and TCP)")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == INSIDE:
        try:
            return inside(sys.argv[2])
        except AssertionError as e:
            print(f"FAIL: {e}")
            return 1
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("SKIP: needs root (a private network namespace)")
        return SKIP
    for tool in ("snmpd", "snmptrapd", "snmpget", "unshare", "ip"):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is missing")
            return SKIP
    probe = os.path.abspath(sys.argv[1])
    cmd = ["unshare", "--net", "--fork", "--kill-child", sys.executable, "-u",
           os.path.abspath(__file__), INSIDE, probe]
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=120).returncode
    except subprocess.TimeoutExpired:
        print("FAIL: the check did not end within 120 s")
        return 1


if __name__ == "__main__":
    sys.exit(main())
