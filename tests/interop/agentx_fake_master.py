"""The fake AgentX master of the end-to-end tests (tests/e2e/fakeagentx.py)
against the codec's probe subagent, so both sides of the fake are known to
speak what src/agentx speaks (python3 stdlib only; no root needed).

    agentx_fake_master.py PROBE

For each byte order of the master's requests: the probe opens, registers,
pings and notifies (the fake answers), answers Get, GetNext, GetBulk and a
SET's phases sent by the fake, unregisters and closes."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakeagentx  # noqa: E402

SUBTREE = "1.3.6.1.3.7777"
VALUE = b"fake-ok"


def check(probe: str, network: bool) -> None:
    work = tempfile.mkdtemp(prefix="zelfakeagentx.")
    path = os.path.join(work, "master")
    master = fakeagentx.FakeAgentxMaster(path, network=None).start()
    p = subprocess.Popen([probe, path, SUBTREE, VALUE.decode()], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        conn = master.wait_connection()
        session = conn.wait_open()
        opened = conn.of_kind("open")[0]
        assert opened["id"] == SUBTREE and opened["timeout"] == 5, opened
        assert opened["network"], "the probe sends network byte order"
        reg = conn.wait_pdu("register")
        assert reg["subtree"] == SUBTREE and reg["priority"] == 127, reg
        conn.wait_pdu("ping")
        notify = conn.wait_pdu("notify")
        assert notify["bindings"] == [("1.3.6.1.6.3.1.1.4.1.0", ("oid", SUBTREE + ".0.1")),
                                      (SUBTREE + ".2.0", ("int", 42))], notify
        assert p.stdout.readline().startswith("registered")
        answer = conn.request(fakeagentx.get_pdu(session, [SUBTREE + ".1.0", "1.3.6.1.2.1.1.5.0"],
                                                 transaction=4, network=network))
        assert answer["error"] == 0 and answer["transaction_id"] == 4, answer
        assert answer["bindings"] == [(SUBTREE + ".1.0", ("octets", VALUE)),
                                      ("1.3.6.1.2.1.1.5.0", ("noSuchObject", None))], answer
        obj = SUBTREE + ".1.0"
        nxt = conn.request(fakeagentx.getnext_pdu(session, [SUBTREE, (obj, False, "")], network=network))
        assert nxt["bindings"] == [(obj, ("octets", VALUE)), (obj, ("endOfMibView", None))], nxt
        bulk = conn.request(fakeagentx.getbulk_pdu(session, 0, 2, [SUBTREE], network=network))
        assert bulk["bindings"] == [(obj, ("octets", VALUE)), (obj, ("endOfMibView", None))], bulk
        # A SET through its phases: TestSet, CommitSet (answered), CleanupSet (not).
        test = conn.request(fakeagentx.testset_pdu(session, [(obj, ("octets", b"new"))], 7,
                                                   network=network))
        assert test["error"] == 0, test
        assert conn.request(fakeagentx.set_phase_pdu("commitset", session, 7, network=network))["error"] == 0
        conn.send(fakeagentx.set_phase_pdu("cleanupset", session, 7, network=network))
        after = conn.request(fakeagentx.get_pdu(session, [obj], network=network))
        assert after["bindings"] == [(obj, ("octets", b"new"))], after
        refused = conn.request(fakeagentx.testset_pdu(session, [(obj, ("octets", b"x")),
                                                                (SUBTREE + ".2.0", ("int", 1))], 8,
                                                      network=network))
        assert refused["error"] == fakeagentx.NOT_WRITABLE and refused["index"] == 2, refused
        p.stdin.close()  # the probe unregisters and closes
        assert conn.wait_pdu("unregister")["subtree"] == SUBTREE
        assert conn.wait_pdu("close")["reason"] == fakeagentx.REASON_SHUTDOWN
        conn.wait_eof()
        p.wait(20)
        out, err = p.stdout.read(), p.stderr.read()
        assert p.returncode == 0 and "closed" in out, (p.returncode, out, err)
        assert not conn.of_kind("malformed") and conn.broken is None
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        master.stop()
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for network in (True, False):
        try:
            check(os.path.abspath(sys.argv[1]), network)
        except AssertionError as e:
            print(f"FAIL ({'network' if network else 'little-endian'} order): {e}")
            return 1
        print(f"PASS: {'network' if network else 'little-endian'} order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
