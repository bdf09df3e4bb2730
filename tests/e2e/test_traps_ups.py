"""Enterprise traps as a manager receives them: sent by the daemon through its
SMUX session, passed on by snmpd as v2c notifications to snmptrapd. Status
changes are staged in the UPS simulator; short poll periods (-pA with a poll
count of 2) bring them to the daemon within seconds."""

import os
import socket

import harness
from harness import (HOST_ADDRESS, HOST_CONDITION_OID, HOSTNAME, SYS_NAME, VXLUPS, le32,
                     snmpget, wait_for)

BATTERY = VXLUPS + ".2.3.0"
ALARM = VXLUPS + ".2.6.0"
LINE = VXLUPS + ".2.1.0"
CONDITION = VXLUPS + ".1.3.0"
COLD_START = "1.3.6.1.6.3.1.1.5.1"
TRAP_ENTERPRISE = "1.3.6.1.6.3.1.1.4.3.0"
UPS_TRAPS = "1.3.6.1.2.1.33.2."  # the standard view's notifications
AGENT_NAME = "agent-sysname"   # sysName.0 as snmpd reports it, unlike the host name
AGENT_CONDITION = 5            # the host condition of snmpd's override


def trap_oid(specific):
    return f"{VXLUPS}.0.{specific}"


def start_up(sb, config=None):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(2))
    sb.start_snmptrapd()
    sb.start_snmpd(sysname=AGENT_NAME, host_condition=AGENT_CONDITION)
    d = sb.start_stack("-pA", zelsim_config=config)
    wait_for(harness.status_words, 60, "the end of the start-up")
    return d


def wait_cold_start(sb):
    """The cold starts the daemon sent (snmpd keeps its enterprise)."""
    return sb.snmptrapd.wait_trap(COLD_START,
                                  predicate=lambda t: t.value(TRAP_ENTERPRISE, None) == VXLUPS)


def payload(trap):
    return [(b.oid, b.value) for b in trap.payload()]


def common(*more):
    # The name is the value line of the get script's answer file (written
    # without a line end).
    return [(SYS_NAME, AGENT_NAME), (HOST_CONDITION_OID, AGENT_CONDITION), *more]


def ups_traps(sb):
    return sb.snmptrapd.enterprise_traps()


def wait_ups_traps(sb, count, what, timeout=40):
    return wait_for(lambda: (lambda t: t if len(t) >= count else None)(ups_traps(sb)),
                    timeout, what, interval=0.1)


def get(oid):
    r = snmpget(oid)
    assert r.ok(), r
    return r.value(oid)


def set_byte(sb, index, value):
    sb.zelsim.ctl("set-byte", HOST_ADDRESS, str(index), str(value))


def status_polls(sb):
    return sb.zelsim.requests("status")


def test_cold_start_power_failure_and_return(sb):
    start_up(sb)
    # The daemon's own cold start, once its registration was granted.
    assert len(wait_cold_start(sb)) == 1
    assert ups_traps(sb) == []

    # The mains fail: 12006 with the battery minutes (3600 / 100), then at
    # once the first countdown step, 12014 with message 0 for 36 - 5 minutes.
    set_byte(sb, 2, 1)
    failure, step = wait_ups_traps(sb, 2, "the power failure traps")[:2]
    assert failure.trap_oid == trap_oid(6), failure
    assert payload(failure) == common((BATTERY, 36)), failure
    text = f"{HOSTNAME}: power failure, the system shuts down in 31 minutes"
    assert step.trap_oid == trap_oid(14), step
    assert payload(step) == common((ALARM, text)), step
    assert (get(LINE), get(CONDITION), get(ALARM)) == (4, 3, text)

    # The power returns: 12007 with the two common bindings, then 12014
    # with message 2.
    set_byte(sb, 2, 0)
    back, again = wait_ups_traps(sb, 4, "the return of the power traps")[2:4]
    assert (back.trap_oid, payload(back)) == (trap_oid(7), common()), back
    text = f"{HOSTNAME}: the power has returned, the shutdown is cancelled"
    assert (again.trap_oid, payload(again)) == (trap_oid(14), common((ALARM, text))), again
    assert (get(LINE), get(CONDITION)) == (2, 2)

    # With the battery data invalid the next power failure reports -1.
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "3600", "0")
    wait_for(lambda: get(BATTERY) == -1, 40, "the battery life unknown")
    set_byte(sb, 2, 1)
    wait_for(lambda: [t for t in ups_traps(sb)[4:] if t.trap_oid == trap_oid(6)], 40,
             "the second 12006")
    second = [t for t in ups_traps(sb)[4:] if t.trap_oid == trap_oid(6)]
    assert len(second) == 1 and payload(second[0]) == common((BATTERY, -1)), second


def long_name(length):
    return ("longhost-" + "x" * length)[:length]


def test_alarm_texts_missing_file_then_long_texts(sb):
    # A 48-character host name (the most a message shows of it) makes a
    # message of 60 characters grow to 300 and one of 143 to 383, the most
    # the alarm text holds: the last $MACHINE, which would pass it, stays.
    machine = long_name(48)
    socket.sethostname(machine)
    harness.write_text("/etc/hosts", f"127.0.0.1\tlocalhost\n{HOST_ADDRESS}\t{machine}\n")
    os.unlink(harness.UPS_DIR + "/alert.cfg")
    start_up(sb)

    # No alert file: the text of a selected message is empty.
    set_byte(sb, 5, 1)
    (empty,) = wait_ups_traps(sb, 1, "the trap of status byte 5")
    assert (empty.trap_oid, payload(empty)) == (trap_oid(14), common((ALARM, ""))), empty
    assert get(ALARM) == ""

    source = harness.UPS_DIR + "/long.txt"
    harness.write_text(source, "18: " + "$MACHINE" * 6 + " " + "=" * 11 + "\n"
                       "20: " + "$MACHINE" * 7 + "-" * 87 + "\n")
    harness.run([harness.UPS_DIR + "/zelalert", "compile", source, harness.UPS_DIR + "/alert.cfg"],
                check=True)
    # Read at the start of a poll cycle: one cycle after this, every status
    # change seen uses the new texts.
    polls = status_polls(sb)
    wait_for(lambda: status_polls(sb) >= polls + 2, 30, "a poll cycle")

    cases = [  # (status byte, value, trap, text)
        (5, 0, 14, None),  # message 19 is not in the file: empty
        (5, 1, 14, machine * 6 + " " + "=" * 11),
        (6, 2, 13, machine * 6 + "$MACHINE" + "-" * 87),
    ]
    for index, value, specific, text in cases:
        count = len(ups_traps(sb))
        set_byte(sb, index, value)
        trap = wait_ups_traps(sb, count + 1, f"the trap of status byte {index} = {value}")[count]
        text = text or ""
        assert (trap.trap_oid, payload(trap)) == (trap_oid(specific), common((ALARM, text))), \
            (index, value, trap)
        assert get(ALARM) == text
    assert [len(t) for _, _, _, t in cases[1:]] == [300, 383]


def test_trap_without_a_session_is_dropped(sb):
    d = start_up(sb)
    snmpd = sb.snmpd
    wait_cold_start(sb)
    snmpd.stop()
    # The power failure is seen and published while the master is away:
    # its traps have no session to go to.
    set_byte(sb, 2, 1)
    wait_for(lambda: harness.status_words() == (3, 4), 40, "the power failure published")
    polls = status_polls(sb)
    wait_for(lambda: status_polls(sb) >= polls + 1, 30, "a later status poll")
    assert d.alive()

    snmpd.start()
    wait_for(snmpd.peer_connected, 30, "the new SMUX session")
    wait_for(lambda: get(LINE) == 4, 20, "answers on the new session")
    # Nothing was kept for the new session; the next change is reported.
    assert ups_traps(sb) == []
    set_byte(sb, 2, 0)
    back = wait_ups_traps(sb, 1, "the return of the power")[0]
    assert (back.trap_oid, payload(back)) == (trap_oid(7), common()), back
    assert not [t for t in ups_traps(sb) if t.trap_oid == trap_oid(6)]
    assert d.alive()


def full_bindings(trap):
    """Every binding in order with its type (sysUpTime without its value)."""
    return [(b.oid, b.type, None if b.oid == harness.SYS_UPTIME else b.value)
            for b in trap.bindings]


@harness.smux_only("runs both ways itself, one after the other")
def test_same_traps_either_way(sb):
    # One snmpd with both masters on; the daemon comes in by SMUX, then by
    # AgentX, and sees the same power failure and return each time.
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(2))
    sb.start_snmptrapd()
    sb.start_snmpd(sysname=AGENT_NAME, host_condition=AGENT_CONDITION, smux=True, agentx=True)
    sb.start_zelsim(harness.standalone_config())
    conf = sb.ups_path("zelagent.conf")
    original = harness.read_text(conf)
    seen, standard = {}, {}
    for mode in harness.MODES:
        harness.write_text(conf, original + f"\nmaster_protocol = {mode}\n"
                           f"agentx_socket = {harness.AGENTX_SOCKET}\n", 0o600)
        first = len(sb.snmptrapd.traps())
        d = sb.start_daemon("-pA")
        wait_for(lambda: [t for t in sb.snmptrapd.traps()[first:]
                          if t.trap_oid == COLD_START and t.value(TRAP_ENTERPRISE, None) == VXLUPS],
                 40, f"the cold start over {mode}")
        # Past this daemon's start-up (the segment outlives the first one):
        # two status polls of its own.
        polls = status_polls(sb)
        wait_for(lambda: status_polls(sb) >= polls + 2, 60, f"polls over {mode}")

        def count(specific):
            return len([t for t in sb.snmptrapd.traps()[first:] if t.trap_oid == trap_oid(specific)])

        set_byte(sb, 2, 1)
        wait_for(lambda: count(6) == 1 and count(14) == 1, 60, f"the power failure over {mode}")
        set_byte(sb, 2, 0)
        wait_for(lambda: count(7) == 1 and count(14) == 2, 60, f"the return over {mode}")
        d.hangup()
        assert d.wait_exit() == 0
        mine = [t for t in sb.snmptrapd.traps()[first:]
                if t.trap_oid != COLD_START or t.value(TRAP_ENTERPRISE, None) == VXLUPS]
        seen[mode] = [(t.version, t.community, full_bindings(t)) for t in mine
                      if not t.trap_oid.startswith(UPS_TRAPS)]
        standard[mode] = [full_bindings(t) for t in mine if t.trap_oid.startswith(UPS_TRAPS)]
        harness.log(f"{mode}: {[t.trap_oid for t in mine]}")
    assert [b[2][1][2] for b in seen["smux"]] == [COLD_START, trap_oid(6), trap_oid(14),
                                                  trap_oid(7), trap_oid(14)], seen["smux"]
    assert seen["agentx"] == seen["smux"], seen
    # The standard view's traps: over SMUX snmpd makes upsTraps.0.N of the
    # v1 trap and adds snmpTrapEnterprise.0; over AgentX they go under their
    # own identifiers, upsTraps.N, with the same bindings in the same order.
    def own_identifier(bindings):
        out = []
        for oid, type_, value in bindings:
            if oid == TRAP_ENTERPRISE:
                continue
            if oid == harness.SNMP_TRAP_OID:
                value = UPS_TRAPS + value[len(UPS_TRAPS) + 2:]
            out.append((oid, type_, value))
        return out

    assert standard["smux"], "no standard traps"
    assert standard["agentx"] == [own_identifier(b) for b in standard["smux"]], standard


harness.main(globals(), modes=harness.MODES)
