"""Exact outcomes through snmpd, one table for both views and both ways to
snmpd: for each (operation, name, version) what a manager gets, noSuchObject
against noSuchInstance against endOfMibView, and which error status a SET
gets, over SMUX (snmpd's mapping of our SNMPv1 answers) and over AgentX (our
SNMPv2 answers as they are)."""

import harness
import snmpclient
from harness import VXLUPS, wait_for
from snmpclient import V1, V2C

UPS_MIB = "1.3.6.1.2.1.33"
REV_MAJOR = VXLUPS + ".1.1.0"
NAME = VXLUPS + ".2.2.0"
POLL_FREQ = VXLUPS + ".4.1.0"
IDENT_MANUFACTURER = UPS_MIB + ".1.1.1.0"
LAST_UPS_MIB = UPS_MIB + ".1.9.99"  # past the view's last object

# (operation, name, [SET type, value], version) -> {mode: outcome}; an
# outcome is the value's type for GET / GET-NEXT answered, "next:<prefix>"
# for a GET-NEXT answered by a name outside the prefix, or the error status.
TABLE = [
    ("get", REV_MAJOR, None, V2C, {"smux": "INTEGER", "agentx": "INTEGER"}),
    ("get", VXLUPS + ".1.1.5", None, V2C, {"smux": "noSuchInstance", "agentx": "noSuchInstance"}),
    ("get", VXLUPS + ".9.9.0", None, V2C, {"smux": "noSuchInstance", "agentx": "noSuchObject"}),
    ("get", IDENT_MANUFACTURER, None, V2C, {"smux": "STRING", "agentx": "STRING"}),
    ("get", UPS_MIB + ".1.1.1.7", None, V2C, {"smux": "noSuchInstance", "agentx": "noSuchInstance"}),
    ("get", UPS_MIB + ".1.8.2.0", None, V2C, {"smux": "noSuchInstance", "agentx": "noSuchObject"}),
    ("get", VXLUPS + ".9.9.0", None, V1, {"smux": "noSuchName", "agentx": "noSuchName"}),
    ("get", UPS_MIB + ".1.1.1.7", None, V1, {"smux": "noSuchName", "agentx": "noSuchName"}),
    ("getnext", VXLUPS, None, V2C, {"smux": "INTEGER", "agentx": "INTEGER"}),
    ("getnext", LAST_UPS_MIB, None, V2C, {"smux": "next:" + UPS_MIB, "agentx": "next:" + UPS_MIB}),
    ("getnext", VXLUPS + ".9", None, V2C, {"smux": "next:" + VXLUPS, "agentx": "next:" + VXLUPS}),
    ("set", POLL_FREQ, ("i", 0), V2C, {"smux": "badValue", "agentx": "wrongValue"}),
    ("set", POLL_FREQ, ("s", "x"), V2C, {"smux": "badValue", "agentx": "wrongType"}),
    ("set", NAME, ("s", "x"), V2C, {"smux": "noSuchName", "agentx": "notWritable"}),
    ("set", VXLUPS + ".2.9.0", ("i", 1), V2C, {"smux": "noSuchName", "agentx": "noCreation"}),
    ("set", IDENT_MANUFACTURER, ("s", "x"), V2C, {"smux": "noSuchName", "agentx": "notWritable"}),
    ("set", POLL_FREQ, ("i", 0), V1, {"smux": "badValue", "agentx": "badValue"}),
    ("set", POLL_FREQ, ("s", "x"), V1, {"smux": "badValue", "agentx": "badValue"}),
    ("set", NAME, ("s", "x"), V1, {"smux": "noSuchName", "agentx": "noSuchName"}),
    ("set", VXLUPS + ".2.9.0", ("i", 1), V1, {"smux": "noSuchName", "agentx": "noSuchName"}),
]


def outcome(m, op, name, set_value):
    if op == "set":
        a = m.set(name, *set_value)
        return None if a is None else a.error
    a = m.get(name) if op == "get" else m.getnext(name)
    if a is None:
        return None
    if a.error != "noError":
        return a.error
    oid, kind, _ = a.bindings[0]
    if op == "getnext" and not oid.startswith(name.rsplit(".", 1)[0] + ".") and kind not in (
            "endOfMibView",):
        prefix = next(p for p in (UPS_MIB, VXLUPS) if name.startswith(p))
        return "next:" + prefix if not oid.startswith(prefix + ".") else kind
    return kind


def test_exact_outcomes_of_both_views(sb):
    sb.start_stack("-pA")
    wait_for(harness.status_words, 60, "the end of the start-up")
    managers = {v: snmpclient.Manager(community="private", version=v) for v in (V1, V2C)}
    wait_for(lambda: (a := managers[V2C].get(IDENT_MANUFACTURER)) is not None
             and a.bindings[0][1] == "STRING", 30, "the standard view through snmpd")
    wrong = []
    for op, name, set_value, version, want in TABLE:
        got = outcome(managers[version], op, name, set_value)
        harness.log(f"{sb.mode} v{version + 1} {op} {name} {set_value}: {got}")
        if got != want[sb.mode]:
            wrong.append((op, name, set_value, f"v{version + 1}", got, want[sb.mode]))
    assert not wrong, "\n".join(map(str, wrong))


harness.main(globals(), modes=harness.MODES)
