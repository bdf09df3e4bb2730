"""The local SNMP agent helpers end to end: the write community found in
/etc/netmgt/snmpd.comm (or the fallback community of zelagent.conf), the
agent address the helper scripts are given, the values they read from
snmpd (sysName.0 and the host condition) and carry in every trap, the role
they write, and a reading that fails and is repeated every poll cycle until
it succeeds."""

import glob
import os
import secrets
import threading

import harness
from harness import (COMM_PATH, HOST_ADDRESS, HOST_CONDITION_OID, SYS_NAME, UPS_DIR,
                     UPS_ROLE_OID, VXLUPS, le32, read_text, wait_for)

LINE_STATUS = VXLUPS + ".2.1.0"
BATTERY_LIFE = VXLUPS + ".2.3.0"
MEMBER_TABLE = VXLUPS + ".3"
POWER_FAIL_TRAP = VXLUPS + ".0.6"
SYSNAME_ANSWER = f"{UPS_DIR}/zelgetsy.ans"
CONDITION_ANSWER = f"{UPS_DIR}/zelgetfl.ans"


def start_snmpd_at(sb, address: str | None, **kw):
    """snmpd answering SNMP on one address only (all when None)."""
    if sb.snmpd is not None:
        sb.snmpd.stop()
    if address and address.startswith("udp6:"):
        # snmpd's communities for IPv6 are lines of their own.
        kw["extra"] = "rocommunity6 public\nrwcommunity6 private"
    snmpd = harness.Snmpd(sb, **kw)
    if address:
        conf = read_text(snmpd.conf_path)
        assert "agentaddress udp:161\n" in conf
        where = f"{address}:161" if address.startswith("udp6:") else f"udp:{address}:161"
        harness.write_text(snmpd.conf_path,
                           conf.replace("agentaddress udp:161\n", f"agentaddress {where}\n"),
                           0o600)
    sb.snmpd = snmpd.start()
    return snmpd


def start_rest(sb, zelsim_config=None):
    harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(2))
    sb.start_snmptrapd()
    sb.start_zelsim(zelsim_config or harness.standalone_config())
    d = sb.start_daemon("-pA")
    wait_for(harness.status_words, 40, "the end of the start-up")
    return d


def role(host: str) -> int:
    r = harness.snmpget(UPS_ROLE_OID, host=host)
    assert r.ok(), r
    return r.value(UPS_ROLE_OID)


def power_failure_trap(sb):
    """Makes the mains fail at the simulator; the trap that reports it."""
    wait_for(sb.snmpd.peer_connected, 20, "the SMUX session")
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    return sb.snmptrapd.wait_trap(POWER_FAIL_TRAP, timeout=30)[0]


def check_trap_carries(trap, sysname: str, condition: int, battery: int) -> None:
    # The get script writes its value line without a line end, so the name is clean.
    assert [(b.oid, b.value) for b in trap.payload()] == [
        (SYS_NAME, sysname), (HOST_CONDITION_OID, condition), (BATTERY_LIFE, battery)
    ], trap


# (community file, snmpd answering on, address the scripts must be given,
#  role seen by that snmpd)
ADDRESS_CASES = {
    # "0.0.0.0", any host: the local agent on loopback, where a stock snmpd
    # listens. The role, written during the logon before the community file
    # was read, reaches it there too (the set script's own write community).
    "any_host": ("private 0.0.0.0 WRITE\n", "127.0.0.1", 1),
    # "127.0.0.1" after a tab: the loopback address.
    "loopback": ("# loopback only\npublic 0.0.0.0 READ\nprivate\t127.0.0.1 WRITE\n",
                 "127.0.0.1", 1),
    # A community for this host's own address alone: asked there. The role
    # went to loopback during the logon, where no agent answers: it never
    # arrives.
    "this_host": (f"private {HOST_ADDRESS} WRITE\n", HOST_ADDRESS, 0),
    # An agent on the IPv6 loopback alone: asked there once 127.0.0.1 is silent.
    "ipv6_loopback": ("private 0.0.0.0 WRITE\n", "udp6:[::1]", 1),
}


def make_address_case(name, comm, address, expected_role):
    def test(sb):
        sb.write_comm(comm)
        start_snmpd_at(sb, address, sysname=f"ups-{name}", host_condition=3)
        start_rest(sb)
        # Both values were read at start-up, from the agent at that address.
        assert read_text(SYSNAME_ANSWER) == f"Value: ups-{name}"
        assert read_text(CONDITION_ANSWER) == "Value: 3"
        assert role(address) == expected_role
        check_trap_carries(power_failure_trap(sb), f"ups-{name}", 3, 36)
        r = harness.snmpget(LINE_STATUS, host=address)
        assert r.value(LINE_STATUS) == 4, r

    test.__name__ = f"test_scripts_agent_address_{name}"
    return test


for _name, _case in ADDRESS_CASES.items():
    globals()[f"test_scripts_agent_address_{_name}"] = make_address_case(_name, *_case)


@harness.timeout(300)
def test_failing_reading_repeated_every_cycle_until_the_agent_accepts(sb):
    # The community named in snmpd.comm is not one snmpd knows: every
    # reading times out, and nothing is reported meanwhile.
    sb.write_comm("latecomm 0.0.0.0 WRITE\n")
    start_snmpd_at(sb, None)
    start_rest(sb)
    assert read_text(SYSNAME_ANSWER).startswith("Error: ")

    def rewrites(count, timeout):
        seen = [os.stat(SYSNAME_ANSWER).st_mtime_ns]

        def more():
            mtime = os.stat(SYSNAME_ANSWER).st_mtime_ns
            if mtime != seen[-1]:
                seen.append(mtime)
            return len(seen) > count

        wait_for(more, timeout, f"{count} more readings", interval=0.1)

    # Each poll cycle reads again (two time-outs of some 4 s each), while the
    # poller goes on with one request every second cycle.
    polls = sb.zelsim.show()["requests"]
    rewrites(3, 60)
    assert 1 <= sb.zelsim.show()["requests"] - polls <= 2
    assert read_text(SYSNAME_ANSWER).startswith("Error: ")

    # The agent learns the community (snmpd restarted): the next cycle's
    # reading succeeds, and no reading follows it.
    start_snmpd_at(sb, None, extra="rwcommunity latecomm")
    wait_for(lambda: read_text(SYSNAME_ANSWER) == "Value: upshost", 30, "a good reading")
    wait_for(lambda: read_text(CONDITION_ANSWER) == "Value: 2", 15, "the host condition")
    settled = os.stat(SYSNAME_ANSWER).st_mtime_ns
    polls = sb.zelsim.show()["requests"]
    wait_for(lambda: sb.zelsim.show()["requests"] >= polls + 4, 20, "more poll cycles")
    assert os.stat(SYSNAME_ANSWER).st_mtime_ns == settled, "read again after a good reading"
    # Traps go out now, with the values read.
    check_trap_carries(power_failure_trap(sb), "upshost", 2, 36)


def test_no_community_file_uses_the_fallback_community(sb):
    os.unlink(COMM_PATH)
    start_snmpd_at(sb, None, extra="rwcommunity tarvel")
    start_rest(sb, harness.read_text(os.path.join(harness._source_dir(), "dist",
                                                  "zelsim.example.conf")))
    # A group server with two members: every row shows the community used.
    r = harness.snmpwalk(MEMBER_TABLE + ".1.3")
    assert [(b.oid[len(MEMBER_TABLE) + 1:], b.value) for b in r.bindings] == \
        [("1.3.1", "tarvel"), ("1.3.2", "tarvel"), ("1.3.3", "tarvel")], r
    # The scripts read with it.
    assert read_text(SYSNAME_ANSWER) == "Value: upshost"
    # The role was written during the logon, before any community was
    # known, and with no community file the set script had none to use.
    assert role(HOST_ADDRESS) == 0


def test_community_file_lines_are_whole_and_the_access_field_counts(sb):
    # The tail of a long comment and a READ line's comment name no write
    # community; the daemon and the set script's fallback both take the
    # line whose access field is WRITE.
    sb.write_comm("#" + "-" * 98 + " sneaky 127.0.0.1 WRITE\n"
                  "public 0.0.0.0 READ  # no write access here\n"
                  "private 0.0.0.0 WRITE\n")
    start_snmpd_at(sb, None)
    start_rest(sb, harness.read_text(os.path.join(harness._source_dir(), "dist",
                                                  "zelsim.example.conf")))
    r = harness.snmpwalk(MEMBER_TABLE + ".1.3")
    assert [b.value for b in r.bindings] == ["private"] * 3, r
    assert read_text(SYSNAME_ANSWER) == "Value: upshost", read_text(SYSNAME_ANSWER)
    # The role, written during the logon through the set script's own
    # reading of the file: a group server.
    wait_for(lambda: role(HOST_ADDRESS) == 2, 10, "the role written with the write community")


class ArgumentScanner(threading.Thread):
    """Reads every process's command line, over and over, until stopped."""

    def __init__(self, secret: bytes):
        super().__init__(daemon=True)
        self.secret = secret
        self.stopping = threading.Event()
        self.leaks: list[str] = []
        self.seen: set[str] = set()
        self.scans = 0

    def run(self):
        while not self.stopping.is_set():
            for path in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    with open(path, "rb") as f:
                        args = f.read()
                except OSError:
                    continue  # ended meanwhile
                if self.secret in args:
                    self.leaks.append(args.replace(b"\0", b" ").decode(errors="replace"))
                for name in (b"zelget.sh", b"zelset.sh", b"snmpget", b"snmpset"):
                    if name in args:
                        self.seen.add(name.decode())
            self.scans += 1

    def stop(self):
        self.stopping.set()
        self.join(10)


@harness.timeout(300)
def test_community_never_in_process_arguments(sb):
    secret = "c" + secrets.token_hex(8)
    sb.write_comm(f"{secret} 0.0.0.0 WRITE\n")
    scanner = ArgumentScanner(secret.encode())
    scanner.start()
    try:
        # The agent does not know the community yet: the readings time out
        # and are repeated every poll cycle, the scripts and snmpget
        # standing in the process table for seconds.
        start_snmpd_at(sb, None)
        start_rest(sb)
        wait_for(lambda: {"zelget.sh", "snmpget"} <= scanner.seen, 60, "the get script and snmpget seen")
        assert read_text(SYSNAME_ANSWER).startswith("Error: ")
        # Then it does: the next reading succeeds with it, and the role is written.
        start_snmpd_at(sb, None, extra=f"rwcommunity {secret}")
        wait_for(lambda: read_text(SYSNAME_ANSWER) == "Value: upshost", 60, "a good reading")
        wait_for(lambda: read_text(CONDITION_ANSWER) == "Value: 2", 15, "the host condition")
    finally:
        scanner.stop()
    harness.log(f"{scanner.scans} scans, seen {sorted(scanner.seen)}")
    assert not scanner.leaks, scanner.leaks
    # The scripts' private configuration directories are gone.
    assert not glob.glob("/tmp/tmp.*"), glob.glob("/tmp/tmp.*")


harness.main(globals())
