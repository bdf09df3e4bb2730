"""The installation examples for snmpd work as the operations guide says:
dist/snmpd.conf.example added to Debian's packaged configuration, snmpd run
with the command line of the dist/snmpd-smux.conf drop-in (the packaged one
keeps SMUX off), dist/snmpd.peers and dist/snmpd.comm with their secrets
filled in; and the example's own-view variant as a whole snmpd.conf."""

import os
import re
import secrets
import shlex

import harness
from harness import HOST_ADDRESS, UPS_ROLE_OID, VXLUPS, wait_for

DEBIAN_CONF = "/etc/snmp/snmpd.conf"
DEBIAN_UNIT = "/lib/systemd/system/snmpd.service"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
TRAP_ENTERPRISE = "1.3.6.1.6.3.1.1.4.3.0"
COMMUNITY_COLUMN = VXLUPS + ".3.1.3"


def dist(name):
    return harness.read_text(os.path.join(harness._source_dir(), "dist", name))


def guide():
    return harness.read_text(os.path.join(harness._source_dir(), "docs", "OPERATIONS.md"))


def guide_block_with(text):
    """The guide's code block that holds text."""
    for block in re.findall(r"(?s)```\w*\n(.*?)```", guide()):
        if text in block:
            return block
    raise AssertionError(f"the guide shows no block with {text!r}")


def exec_start(unit_text):
    """The command line of the last non-empty ExecStart= of a unit text."""
    lines = [ln.split("=", 1)[1] for ln in unit_text.splitlines()
             if ln.startswith("ExecStart=") and ln.strip() != "ExecStart="]
    assert lines, "no ExecStart= line"
    return shlex.split(lines[-1])


class SystemSnmpd(harness.Service):
    """snmpd exactly as a unit's ExecStart starts it, with its standard
    output (-LOw) as the log."""

    name = "snmpd-system"

    def start(self, argv):
        self._spawn(argv)
        return self

    def log(self):
        return self.output()


def install_examples(sb, community):
    """The dist examples with their secrets, where the guide puts them."""
    conf = (dist("snmpd.conf.example").replace("CHANGE-THIS-PASSWORD", sb.peer_password)
            .replace("CHANGE-ME", community))
    peers = dist("snmpd.peers").replace("CHANGE-THIS-PASSWORD", sb.peer_password)
    comm = dist("snmpd.comm").replace("CHANGE-ME", community)
    assert sb.peer_password in conf and community in conf and sb.peer_password in peers
    sb.write_peers(peers)
    sb.write_comm(comm)
    return conf


def check_serving(sb, community):
    """The peer registered, names the subtree to public without the
    community column, to the write community with it; the helper scripts
    read and wrote through the example lines; traps arrive."""
    sim = sb.zelsim
    wait_for(lambda: harness.status_words() == (2, 2), 90, "the first published status")
    r = harness.snmpget(VXLUPS + ".1.1.0")
    assert r.ok() and r.value(VXLUPS + ".1.1.0") == 1, r
    public = harness.snmpwalk(VXLUPS)
    oids = [b.oid for b in public.bindings]
    assert VXLUPS + ".3.1.2.1" in oids and VXLUPS + ".4.1.0" in oids, public.out
    assert not [o for o in oids if o.startswith(COMMUNITY_COLUMN + ".")], public.out
    # The walk ends as the guide explains: the subtree is the view's last.
    end = guide_block_with("No more variables left").strip().split(" = ", 1)[1]
    assert public.rc == 0 and public.out.strip().splitlines()[-1].endswith(" = " + end), public.out
    writer = harness.snmpwalk(COMMUNITY_COLUMN, community=community)
    assert [b.value for b in writer.bindings] == [community] * 3, writer.out
    # The set script ran at logon through the override -rw line: a group server.
    assert harness.snmpget(UPS_ROLE_OID, community=community).value(UPS_ROLE_OID) == 2
    trapd = sb.snmptrapd
    wait_for(lambda: [t for t in trapd.traps(COLD_START)
                      if t.value(TRAP_ENTERPRISE, "") == VXLUPS], 10,
             "the coldStart of the session, enterprise vxlUps")
    sim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    t = trapd.wait_trap(VXLUPS + ".0.6", timeout=60)[-1]
    assert t.value(harness.SYS_NAME) == harness.HOSTNAME
    assert t.value(harness.HOST_CONDITION_OID) == 2


def test_debian_configuration_with_the_example_and_the_drop_in(sb):
    if not os.path.exists(DEBIAN_UNIT) or "includeDir /etc/snmp/snmpd.conf.d" not in \
            harness.read_text(DEBIAN_CONF):
        harness.skip("no Debian snmpd package configuration here")
    community = "w-" + secrets.token_hex(5)
    conf = install_examples(sb, community)
    # Nothing beyond Debian's own agentaddress (loopback): the scripts and
    # the role reach snmpd there.
    assert "agentaddress" not in conf
    harness.write_text("/etc/snmp/snmpd.conf.d/zelagent.conf", conf, 0o600)
    # Debian's configuration says "master agentx": keep its socket in the sandbox.
    harness.write_text("/etc/snmp/snmpd.conf.d/00-sandbox.conf",
                       "agentXSocket unix:/run/zel/agentx-master\n")
    # snmptrapd takes the traps with the access line of the guide only.
    sb.start_snmptrapd(guide_block_with("authCommunity"))

    # The packaged command line answers SNMP but takes no SMUX peer.
    packaged = SystemSnmpd(sb).start(exec_start(harness.read_text(DEBIAN_UNIT)))
    wait_for(lambda: harness.port_listening("udp", 161), 15, "the packaged snmpd answering")
    assert harness.snmpget(harness.SYS_NAME).ok()
    assert not harness.port_listening("tcp", 199), "SMUX is on without the drop-in"
    # What the operator finds in snmpd's log (the journal under systemd).
    assert "Unknown token: smuxpeer" in packaged.log(), packaged.log()
    packaged.stop()
    wait_for(lambda: not harness.port_listening("udp", 161), 10, "the packaged snmpd gone")

    SystemSnmpd(sb).start(exec_start(dist("snmpd-smux.conf")))
    wait_for(lambda: harness.port_listening("tcp", 199), 15, "SMUX on with the drop-in")
    sb.start_zelsim()
    sb.start_daemon()
    check_serving(sb, community)


def test_own_configuration_from_the_example(sb):
    community = "w-" + secrets.token_hex(5)
    conf = install_examples(sb, community)
    # The own-view lines, uncommented; nothing else in this snmpd.conf.
    conf = re.sub(r"(?m)^#\s+((view|rocommunity)\s)", r"\1", conf)
    assert "rocommunity  public   default   -V upsview" in conf
    snmpd = harness.Snmpd(sb)
    harness.write_text(snmpd.conf_path, conf, 0o600)
    sb.snmpd = snmpd.start()
    sb.start_snmptrapd()
    sb.start_zelsim()
    sb.start_daemon()
    check_serving(sb, community)
    assert harness.snmpget(harness.SYS_NAME).ok()  # the system group stays visible


def test_trap_receiver_as_the_guide_sets_it_up(sb):
    # Debian's snmptrapd with the guide's access line and its drop-in's
    # command line (plus the cmake prefix's MIB directories, as the guide
    # says): the daemon's trap is printed, by name.
    os.makedirs("/etc/snmp", exist_ok=True)
    harness.write_text("/etc/snmp/snmptrapd.conf", guide_block_with("authCommunity log public"))
    argv = exec_start(guide_block_with("ExecStart=/usr/sbin/snmptrapd"))
    assert "-LOw" not in argv and "-Lo" in argv, argv
    argv[1:1] = ["-M", "+/opt/ups/mibs:/opt/ups"]
    trapd = SystemSnmpd(sb)
    trapd.name = "snmptrapd-system"
    env = sb.env()
    env.pop("MIBS", None)
    trapd._spawn(argv, env=env)
    wait_for(lambda: harness.port_listening("udp", 162), 15, "snmptrapd listening")
    sb.start_snmpd()
    sb.start_zelsim()
    sb.start_daemon()
    wait_for(lambda: harness.status_words() == (2, 2), 60, "the first published status")
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, "2", "1")
    wait_for(lambda: "OID: VXL-UPS-MIB::vxlUpsPowerFailure" in trapd.log(), 30,
             "the power failure printed by name")
    assert "VXL-UPS-MIB::vxlUpsEstimatedBatteryLife.0 = INTEGER: " in trapd.log(), trapd.log()


harness.main(globals())
