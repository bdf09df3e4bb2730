"""The UPS service link end to end: the logon that finds the UPS server
(stand-alone, group server, redirection), the enumeration of the group's
hosts into the member table, the start-up fetch, and the logon that goes on
for ever while no service answers, with SNMP served all the while."""

import re
import socket
import time

import harness
from harness import HOST_ADDRESS, HOSTNAME, UPS_DIR, UPS_ROLE_OID, VXLUPS, le32, wait_for

MIB_CONDITION = VXLUPS + ".1.3.0"
LINE_STATUS = VXLUPS + ".2.1.0"
UPS_NAME = VXLUPS + ".2.2.0"
BATTERY_LIFE = VXLUPS + ".2.3.0"
SHUTDOWN_DELAY = VXLUPS + ".2.4.0"
LAUNCH_COMMAND = VXLUPS + ".2.5.0"
MEMBER_TABLE = VXLUPS + ".3"
MODULE_TABLE = VXLUPS + ".4.2"


def poll_count(count: int) -> None:
    """zelagent.cfg holding the poll count (ticks per poll period)."""
    harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(count))


def started_up():
    """The status segment exists once the start-up (fetch included) is done."""
    return harness.status_words() is not None


def member_rows() -> dict:
    """The member table as {row: (index, name, community)}."""
    r = harness.snmpwalk(MEMBER_TABLE)
    assert r.ok(), r
    rows = {}
    for b in r.bindings:
        column, row = b.oid[len(MEMBER_TABLE) + 1:].split(".")[1:3]
        rows.setdefault(int(row), {})[int(column)] = b.value
    return {row: (c.get(1), c.get(2), c.get(3)) for row, c in sorted(rows.items())}


def role_in_agent() -> int:
    r = harness.snmpget(UPS_ROLE_OID)
    assert r.ok(), r
    return r.value(UPS_ROLE_OID)


def sim_log(sim) -> list[tuple[float, str, str]]:
    """(seconds, host, command name) of every request zelsim logged."""
    return [(float(t), host, name) for t, host, name in
             re.findall(r"\[\s*([\d.]+)\] (\S+) <- \S+ (?:len=\d+ )?cmd=0x[0-9a-f]+\((\w+|\?)\)",
                        sim.output())]


def test_standalone_server_fetch_fills_the_mib(sb):
    poll_count(100000)  # no poll cycle for hours: what the MIB shows came from the start-up fetch
    config = (f"[host {HOST_ADDRESS}]\nname = {HOSTNAME}\nidentity = \"Rack UPS 3000\"\n"
              "battery_value = 123456\nbattery_valid = 1\ndelay = 7\n"
              "module = ups-monitor | 2.1 | 12/31/97 23:59:59 | watches the UPS hardware\n"
              "module = ups-notify | 1.4 | 01/02/03 04:05:06 | sends messages to the hosts\n")
    sb.start_stack("-pA", zelsim_config=config)
    wait_for(started_up, 30, "the end of the start-up")

    counts = sb.zelsim.show()
    expected = {"logon": 1, "group": 0, "identity": 1, "status": 1, "battery": 1, "getdelay": 1,
                "modcount": 1, "modrecord": 2, "hostshutdown": 0, "setdelay": 0, "other": 0}
    assert {k: counts[f"count.{k}"] for k in expected} == expected, counts
    # The logon runs before the community search: its credential is empty.
    assert counts["logon_community"] == "" and counts["logon_seen"] == 1

    r = harness.snmpget(UPS_NAME, BATTERY_LIFE, SHUTDOWN_DELAY, LINE_STATUS, MIB_CONDITION,
                        LAUNCH_COMMAND)
    assert r.ok(), r
    assert r.values() == {UPS_NAME: "Rack UPS 3000", BATTERY_LIFE: 1234, SHUTDOWN_DELAY: 7,
                          LINE_STATUS: 2, MIB_CONDITION: 2, LAUNCH_COMMAND: "VXLZEL"}, r

    # A stand-alone server: one node, so the member table has no rows; the
    # walk passes straight on to the poll frequency.
    r = harness.snmpgetnext(MEMBER_TABLE)
    assert r.ok() and not r.bindings[0].oid.startswith(MEMBER_TABLE + "."), r
    r = harness.snmpwalk(MODULE_TABLE)
    assert r.ok(), r
    names = [b.value for b in r.bindings if b.oid.startswith(MODULE_TABLE + ".1.2.")]
    assert names == ["ups-monitor", "ups-notify"], r
    # The set script told the agent the role: 1, a host that stands alone.
    assert role_in_agent() == 1


def test_group_server_elsewhere_with_this_host_among_members(sb):
    poll_count(2)
    # This host's service (127.0.0.2) is served by the group server
    # 127.0.0.3. The server lists: itself, a member, this host, a member of
    # another server, a repeat of the first member and one more member.
    config = (
        f"[host {HOST_ADDRESS}]\nrole = 2\nname = {HOSTNAME}\nserver = 127.0.0.3\n"
        "host_shutdown = 4\n"
        "[host 127.0.0.3]\nrole = 1\nname = server\nidentity = \"Group UPS\"\n"
        "battery_value = 4500\nbattery_valid = 1\ndelay = 5\nhost_shutdown = 3\n"
        "group = 0 server 127.0.0.3\ngroup = 1 member-a 127.0.0.4\n"
        f"group = 2 {HOSTNAME} {HOST_ADDRESS}\ngroup = 3 stranger 127.0.0.6\n"
        "group = 4 member-a 127.0.0.4\ngroup = 5 member-b 127.0.0.5\n"
        "[host 127.0.0.4]\nrole = 2\nname = member-a\nserver = 127.0.0.3\n"
        "[host 127.0.0.5]\nrole = 2\nname = member-b\nserver = 127.0.0.3\n"
        "[host 127.0.0.6]\nrole = 2\nname = stranger\nserver = 127.0.0.9\n")
    sb.start_stack("-p14", zelsim_config=config)
    wait_for(started_up, 60, "the end of the start-up")

    # Row 1 the server, then the members in the order of the group indexes;
    # the member of another server and the repeat are left out. Every row
    # shows the community found in snmpd.comm.
    assert member_rows() == {
        1: (1, "127.0.0.3", "private"),
        2: (2, "127.0.0.4", "private"),
        3: (3, HOST_ADDRESS, "private"),
        4: (4, "127.0.0.5", "private"),
    }
    local, server = sb.zelsim.show(HOST_ADDRESS), sb.zelsim.show("127.0.0.3")
    # 64 index requests went to the server; each listed host got a logon.
    assert server["count.group"] == 64 and server["group_index_last"] == 63, server
    assert [sb.zelsim.show(h)["count.logon"] for h in ("127.0.0.4", "127.0.0.5", "127.0.0.6")] \
        == [2, 1, 1]
    # The local service: the first logon, and the enumeration's logon.
    assert local["count.logon"] == 2 and local["count.group"] == 0, local
    # The set script ran with 3 (redirected) and then 2 (server of a group).
    assert role_in_agent() == 2

    # The UPS data come from the server; this host's own shutdown data from
    # this host's own node.
    def host_shutdown_polled():
        return sb.zelsim.show(HOST_ADDRESS)["count.hostshutdown"] >= 2

    wait_for(host_shutdown_polled, 60, "two host-shutdown polls at this host")
    server = sb.zelsim.show("127.0.0.3")
    assert server["count.hostshutdown"] == 0, server
    assert server["count.status"] >= 2 and server["count.battery"] >= 2, server
    local = sb.zelsim.show(HOST_ADDRESS)
    assert all(local[f"count.{c}"] == 0 for c in ("status", "battery", "identity", "getdelay")), local
    r = harness.snmpget(UPS_NAME, BATTERY_LIFE)
    assert r.values() == {UPS_NAME: "Group UPS", BATTERY_LIFE: 45}, r


def test_redirection_followed_again_while_the_server_is_silent(sb):
    poll_count(100000)
    config = (f"[host {HOST_ADDRESS}]\nrole = 2\nname = {HOSTNAME}\nserver = 127.0.0.3\n"
              "[host 127.0.0.3]\nname = server\nidentity = \"Far UPS\"\nsilent = yes\n")
    sb.start_stack("-pA", zelsim_config=config)

    # Each pass asks the local service first, which names the server; the
    # role is set to 3 at once. The silent server makes the logon fail after
    # its 10 s, and the next pass starts again at the local service.
    wait_for(lambda: role_in_agent() == 3, 30, "role 3 in the agent")
    wait_for(lambda: sb.zelsim.show(HOST_ADDRESS)["count.logon"] >= 2, 40,
             "the second pass at the local service")
    assert sb.zelsim.show("127.0.0.3")["count.logon"] >= 1
    assert not started_up()
    assert role_in_agent() == 3

    sb.zelsim.ctl("silent", "127.0.0.3", "off")
    wait_for(started_up, 40, "the end of the start-up")
    # The server stands alone: role 1, no member table, its UPS data.
    assert role_in_agent() == 1
    r = harness.snmpget(UPS_NAME)
    assert r.value(UPS_NAME) == "Far UPS", r
    r = harness.snmpgetnext(MEMBER_TABLE)
    assert not r.bindings[0].oid.startswith(MEMBER_TABLE + "."), r
    assert sb.zelsim.show(HOST_ADDRESS)["count.identity"] == 0

    # Each logon went first to this host, then on to the server named there.
    order = [host for _, host, name in sim_log(sb.zelsim) if name == "logon"]
    assert order[0] == HOST_ADDRESS and order[-1] == "127.0.0.3", order
    assert all(a != b for a, b in zip(order, order[1:])), order


@harness.timeout(400)
def test_group_of_more_than_64_hosts_fills_64_records(sb):
    poll_count(100000)
    members = [f"127.0.1.{i}" for i in range(70)]
    config = [f"[host {HOST_ADDRESS}]\nrole = 1\nname = {HOSTNAME}\nidentity = \"Big UPS\"\n"]
    config += [f"group = {i} m{i} {a}\n" for i, a in enumerate(members)]
    config += [f"[host {a}]\nrole = 2\nname = m{i}\nserver = {HOST_ADDRESS}\n"
               for i, a in enumerate(members)]
    sb.start_stack("-pA", zelsim_config="".join(config))
    wait_for(started_up, 120, "the end of the start-up")

    rows = member_rows()
    assert len(rows) == 64, rows
    assert rows[1] == (1, HOST_ADDRESS, "private")
    assert [rows[i][1] for i in range(2, 65)] == members[:63]
    # The enumeration stopped once the table was full: no index past 63 was
    # asked for, and no host past the 63rd member was logged on to.
    assert sb.zelsim.show()["group_index_last"] <= 63
    assert [sb.zelsim.show(a)["count.logon"] for a in members[63:]] == [0] * 7
    assert role_in_agent() == 2


def test_no_service_logon_repeats_and_snmp_is_answered(sb):
    # Nothing answers: a socket of our own at the service address counts the
    # logons that arrive.
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((HOST_ADDRESS, 3069))
    listener.settimeout(0.05)
    sb.start_snmptrapd()
    sb.start_snmpd()
    d = sb.start_daemon()
    logons = []
    latencies = []
    deadline = time.monotonic() + 25
    while time.monotonic() < deadline:
        try:
            data, _ = listener.recvfrom(2048)
            if len(data) == 512 and data[2] == ord("T"):
                logons.append(time.monotonic())
        except socket.timeout:
            pass
        started = time.monotonic()
        r = harness.snmpget(LAUNCH_COMMAND, LINE_STATUS, timeout=2, retries=0)
        latencies.append(time.monotonic() - started)
        assert r.ok(), r
        assert r.values() == {LAUNCH_COMMAND: "VXLZEL", LINE_STATUS: 2}, r
    assert d.alive()
    # A logon every 10 s or so, each after the last one's wait ran out.
    assert len(logons) >= 2, logons
    gaps = [b - a for a, b in zip(logons, logons[1:])]
    assert all(9 <= g <= 14 for g in gaps), gaps
    assert len(latencies) >= 20 and max(latencies) < 1.5, latencies
    # Still no member table, no UPS name: the start-up has not gone on.
    r = harness.snmpget(UPS_NAME)
    assert r.value(UPS_NAME) == "", r
    assert not started_up()


harness.main(globals())
