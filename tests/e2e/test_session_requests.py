"""Requests the session must answer whatever their size, over either way to
snmpd: a GET of more of our objects than one AgentX PDU of ours decodes at
once, and GetBulk with no repetitions."""

import harness
import snmpclient
from harness import VXLUPS, wait_for

REV_MAJOR = VXLUPS + ".1.1.0"
NAME = VXLUPS + ".2.2.0"
NO_OBJECT = VXLUPS + ".9.9.0"


def start_up(sb):
    sb.start_stack("-pA")
    m = snmpclient.Manager(community="public")
    wait_for(lambda: (a := m.get(NAME)) is not None and a.bindings[0][2] == b"Test UPS", 30,
             "the UPS name through snmpd")
    return m


def test_get_of_many_objects(sb):
    m = start_up(sb)
    names = [REV_MAJOR if i % 2 == 0 else NAME for i in range(100)]
    a = m.get(*names)
    assert a is not None and a.error == "noError", a
    assert len(a.bindings) == 100
    for i, (oid, kind, value) in enumerate(a.bindings):
        assert oid == names[i], (i, oid)
        assert (kind, value) == (("INTEGER", 1) if i % 2 == 0 else ("STRING", b"Test UPS")), (i, kind)
    # One name with no object among them: answered as such, the others still.
    a = m.get(*names[:70], NO_OBJECT)
    assert a is not None and a.error == "noError", a
    # (which exception is the transport's: snmpd says noSuchInstance for a
    # SMUX peer's noSuchName)
    assert a.bindings[-1][1] in ("noSuchObject", "noSuchInstance"), a.bindings[-1]
    assert a.bindings[0][1:] == ("INTEGER", 1)


def test_getbulk_without_repetitions(sb):
    m = start_up(sb)
    a = m.getbulk(1, 0, REV_MAJOR, VXLUPS)
    assert a is not None and a.error == "noError", a
    assert len(a.bindings) == 1 and a.bindings[0][0] != REV_MAJOR, a
    a = m.getbulk(0, 5, VXLUPS)
    assert a is not None and a.error == "noError" and len(a.bindings) == 5, a
    assert all(oid.startswith(VXLUPS + ".") for oid, _, _ in a.bindings), a


harness.main(globals(), modes=harness.MODES)
