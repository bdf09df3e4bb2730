"""The UPS service misbehaving: silent, answering "not ready", answering
garbage, going away and coming back. The daemon keeps answering SNMP
promptly, shows the condition the rules give and recovers once the service
answers again."""

import re
import time

import harness
from harness import HOST_ADDRESS, VXLUPS, le32, standalone_config, status_words, wait_for

CONDITION = VXLUPS + ".1.3.0"
LINE = VXLUPS + ".2.1.0"
BATTERY = VXLUPS + ".2.3.0"
ALARM = VXLUPS + ".2.6.0"
TRAP_12014 = VXLUPS + ".0.14"
# A status word set: the vector is not all zero (the all-zero rule is not
# what a lost contact's condition rests on), while words alone make the
# analysis report nothing.
WORD_SET = "word = 0 1\n"


def _start(sb, config=None):
    """The whole stack with a poll cycle a second; returns the daemon once
    its main loop has published the first status."""
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    d = sb.start_stack(zelsim_config=config or standalone_config())
    wait_for(lambda: status_words() == (2, 2), 40, "the first published status")
    return d


def _get(*oids, bound=1.5):
    """A GET that must be answered by the daemon within bound seconds; a
    failure ends any wait it is used in."""
    started = time.monotonic()
    r = harness.snmpget(*oids, timeout=3, retries=0)
    took = time.monotonic() - started
    if r.timeout or r.rc != 0 or took >= bound:
        raise harness.Fail(f"the GET took {took:.2f} s: {r}")
    for oid in oids:
        if r.binding(oid).type in ("noSuchObject", "noSuchInstance"):
            raise harness.Fail(f"not answered by the daemon: {r}")
    return r


def _condition():
    return _get(CONDITION).value(CONDITION)


def _wait_condition(value, timeout, what):
    """Waits for the condition in the GET answer and in the status segment,
    checking on the way that every GET is answered promptly."""
    wait_for(lambda: _condition() == value and status_words()[0] == value, timeout, what,
             interval=0.3)


def _status_polls(sb):
    return sb.zelsim.requests("status")


@harness.timeout(200)
def test_silent_service_then_answers_again(sb):
    d = _start(sb, standalone_config(extra=WORD_SET))
    sb.zelsim.ctl("silent", HOST_ADDRESS, "on")
    # Every poll now ends in a time-out: contact lost.
    _wait_condition(1, 60, "condition 1 while the service is silent")
    polls = _status_polls(sb)
    harness.still_true(lambda: _condition() == 1, 3, "condition 1 while the service is silent",
                       interval=0.3)
    assert d.alive()

    # The service comes back with all clear: the condition follows.
    sb.zelsim.ctl("set-word", HOST_ADDRESS, "0", "0")
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "4200", "1")
    sb.zelsim.ctl("silent", HOST_ADDRESS, "off")
    _wait_condition(2, 60, "condition 2 once the service answers")
    wait_for(lambda: _get(BATTERY).value(BATTERY) == 42, 30, "battery data polled again")
    # The first answer of any kind ends the lost contact; the status polls go on.
    wait_for(lambda: _status_polls(sb) > polls, 30, "a status poll answered again")
    assert status_words() == (2, 2)


@harness.timeout(200)
def test_not_ready_answers_then_ready(sb):
    d = _start(sb)
    wait_for(lambda: harness.snmpget(ALARM).rc == 0, 5, "the daemon answering")
    before = _status_polls(sb)
    # Six "not ready" answers to the status vector, then normal ones.
    sb.zelsim.ctl("answer", HOST_ADDRESS, "status", "7", "6")
    # Status byte 0 is raised and reported while the daemon asks again.
    sb.snmptrapd.wait_trap(TRAP_12014, timeout=30)
    r = _get(CONDITION, ALARM)
    assert r.value(CONDITION) == 3 and "not ready" in r.value(ALARM), r
    # The request is repeated about every two seconds, SNMP served meanwhile.
    wait_for(lambda: _condition() == 3 and _status_polls(sb) >= before + 4, 30,
             "the repeated status requests")
    _wait_condition(2, 40, "condition 2 once the service is ready")
    assert status_words() == (2, 2)
    # Raised and cleared: one report each.
    traps = sb.snmptrapd.wait_trap(TRAP_12014, timeout=20, count=2)
    assert len(traps) == 2, traps
    texts = [" ".join(str(b.value) for b in t.payload()) for t in traps]
    assert "not ready" in texts[0] and "ready again" in texts[1], texts
    assert d.alive()


@harness.timeout(240)
def test_garbage_answers_then_sane_ones(sb):
    d = _start(sb)
    sb.zelsim.ctl("garbage", HOST_ADDRESS, "on")
    # Each kind of malformed answer (the simulator cycles through six; most
    # match no request, which then times out), SNMP answered promptly all along.
    wait_for(lambda: (_get(CONDITION, LINE, BATTERY) is not None
                      and len(re.findall(r": garbage len=", sb.zelsim.log())) >= 6), 150,
             "six garbage answers", interval=0.3)
    assert _condition() in (1, 2, 3, 4)
    assert d.alive()
    sb.zelsim.ctl("garbage", HOST_ADDRESS, "off")
    sb.zelsim.ctl("set-battery", HOST_ADDRESS, "5100", "1")
    sane = len(re.findall(r"cmd=0x02\(status\): status=0", sb.zelsim.log()))
    # Once the request in flight has timed out, sane answers are taken again:
    # condition and line back to normal, new battery data.
    wait_for(lambda: (_get(CONDITION) is not None and
                      len(re.findall(r"cmd=0x02\(status\): status=0", sb.zelsim.log())) > sane),
             60, "a sane status answer", interval=0.3)
    wait_for(lambda: status_words() == (2, 2) and _condition() == 2
             and _get(LINE).value(LINE) == 2, 30, "normal status after the garbage", interval=0.3)
    wait_for(lambda: _get(BATTERY).value(BATTERY) == 51, 60, "battery data polled again",
             interval=0.3)
    assert d.alive()


@harness.timeout(200)
def test_service_restart(sb):
    d = _start(sb, standalone_config(extra=WORD_SET))
    sb.zelsim.kill()
    _wait_condition(1, 60, "condition 1 while the service is gone")
    assert d.alive()
    # A fresh service, all clear, on the same address: the daemon carries on
    # polling it without a new logon.
    sb.start_zelsim(standalone_config(extra="battery_value = 6300\n"))
    _wait_condition(2, 60, "condition 2 from the restarted service")
    wait_for(lambda: _get(BATTERY).value(BATTERY) == 63, 30, "battery data from the new service")
    wait_for(lambda: _status_polls(sb) > 0, 30, "a status poll of the new service")
    assert d.alive()


harness.main(globals())
