"""The SMUX session against a scripted master: a refused registration, PDUs
a master must not send, requests split over writes or packed into one, and
the hang-up in states the real agent hardly shows."""

import socket
import time

import harness
from fakemaster import (FakeMaster, close_pdu, commit_or_rollback, get_request, getnext_request,
                        open_pdu, read_tlv, register_response, response_pdu, trap_pdu)
from harness import VXLUPS, wait_for

REV_MAJOR = VXLUPS + ".1.1.0"
REV_MINOR = VXLUPS + ".1.2.0"
TCP_SYN_SENT = 0x02



def _session(master, index, timeout=15):
    """Connection number index once it is open, registered and has sent its
    cold-start trap."""
    conn = master.wait_connection(timeout, index)
    conn.wait_pdu("open", timeout)
    conn.wait_pdu("register", timeout, lambda p: p["operation"] == 2)
    trap = conn.wait_pdu("trap", timeout)
    assert (trap["generic"], trap["specific"], trap["bindings"]) == (0, 0, []), trap
    return conn


def _long_form(pdu: bytes) -> bytes:
    """The PDU with its outer length in the 0x82 form Net-SNMP uses."""
    tag, content, _ = read_tlv(pdu)
    return bytes([tag, 0x82]) + len(content).to_bytes(2, "big") + content


def _smux_sockets(d):
    return [s for s in d.sockets() if s["proto"] == "tcp" and s["remote"][1] == 199]


def test_registration_refused_ends_the_attempts(sb):
    master = FakeMaster(auto_register=False).start()
    d = sb.start_daemon()
    conn = master.wait_connection()
    conn.wait_pdu("open")
    conn.wait_pdu("register")
    conn.send(register_response(-1, width=4))
    close = conn.wait_pdu("close")
    assert close["reason"] == 0, close
    conn.wait_eof()
    assert not conn.of_kind("trap"), conn.pdus
    # Never again while the process lives: no connection over many ticks and
    # several of the logon's passes.
    harness.still_true(lambda: len(master.connections) == 1 and d.alive(), 5,
                       "no new connection, the daemon running")
    assert not _smux_sockets(d), d.sockets()


def test_pdus_a_master_must_not_send(sb):
    master = FakeMaster().start()
    d = sb.start_daemon()
    # (what, bytes, reaction): "close3" a close with reason 3 first, "drop"
    # the session forgotten without a close, "keep" the session goes on.
    cases = [
        ("get-response", response_pdu(5, [(REV_MAJOR, ("int", 1))]), "close3"),
        ("trap", trap_pdu("1.3.6.1.4.1.99", "127.0.0.1", 6, 1, 0), "close3"),
        ("open", open_pdu("1.3.6.1.4.1.99", "master", "secret"), "close3"),
        ("a well-formed element of no SMUX kind", b"\x30\x03\x02\x01\x00", "close3"),
        ("a get-request whose content is no request", b"\xa0\x03\x02\x01\x00", "drop"),
        ("a length no PDU can have", b"\xa0\x84\x7f\xff\xff\xff", "drop"),
        ("an indefinite length", b"\xa0\x80\x02\x01\x00\x00\x00", "drop"),
        ("a multi-byte tag", b"\x1f\x81\x01\x00", "drop"),
        ("a close from the master", close_pdu(0), "drop"),
        ("commit", commit_or_rollback(0), "keep"),
        ("rollback", commit_or_rollback(1), "keep"),
    ]
    index = 0
    conn = _session(master, index)
    fds = sorted(d.fds())
    for what, data, reaction in cases:
        sb.note(f"master sends {what}")
        count = len(conn.pdus)
        conn.send(data)
        if reaction == "keep":
            answer = conn.request(get_request(40 + index, [REV_MAJOR]))
            assert answer["bindings"] == [(REV_MAJOR, ("int", 1))], (what, answer)
            assert not conn.eof and len(master.connections) == index + 1, what
            continue
        conn.wait_eof()
        later = conn.pdus[count:]
        if reaction == "close3":
            assert [p["kind"] for p in later] == ["close"] and later[0]["reason"] == 3, (what, later)
        else:
            assert later == [], (what, later)
        index += 1
        conn = _session(master, index)
        answer = conn.request(get_request(index, [REV_MAJOR]))
        assert answer["bindings"] == [(REV_MAJOR, ("int", 1))], (what, answer)
        assert sorted(d.fds()) == fds, f"descriptors after {what}: {d.fds()}"
    assert d.alive()


def test_requests_split_and_packed(sb):
    master = FakeMaster().start()
    sb.start_daemon()
    conn = _session(master, 0)

    # One GET in four writes, cut after the tag and inside the long length.
    request = _long_form(get_request(0x1234567, [REV_MAJOR]))
    count = len(conn.pdus)
    for piece in (request[:1], request[1:3], request[3:10]):
        conn.send(piece)
        time.sleep(0.3)  # more than a tick: each piece is read on its own
    assert len(conn.pdus) == count, conn.pdus[count:]
    conn.send(request[10:])
    answer = conn.wait_pdu("response", after=count)
    assert answer["request_id"] == 0x1234567 and answer["error_status"] == 0, answer
    assert answer["bindings"] == [(REV_MAJOR, ("int", 1))], answer

    # Three requests in one write, the third cut short; its rest follows.
    third = _long_form(get_request(23, [REV_MINOR]))
    packed = get_request(21, [REV_MAJOR]) + getnext_request(22, [REV_MAJOR]) + third[:6]
    count = len(conn.pdus)
    conn.send(packed)
    wait_for(lambda: len(conn.pdus) >= count + 2, 10, "the first two answers")
    conn.send(third[6:])
    wait_for(lambda: len(conn.pdus) >= count + 3, 10, "three answers")
    answers = conn.pdus[count:]
    assert [(p["kind"], p["request_id"]) for p in answers] == \
        [("response", 21), ("response", 22), ("response", 23)], answers
    assert answers[0]["bindings"] == [(REV_MAJOR, ("int", 1))], answers[0]
    assert answers[1]["bindings"][0][0] == REV_MINOR, answers[1]
    assert answers[2]["bindings"][0][0] == REV_MINOR, answers[2]
    assert all(p["error_status"] == 0 for p in answers), answers
    assert len(master.connections) == 1 and not conn.eof


def _fill_accept_queue(listener):
    """Connections that fill the listener's queue, so the next one cannot
    complete its handshake."""
    fillers = []
    for _ in range(4):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(listener.getsockname())
        fillers.append(s)
    return fillers


def test_hangup_while_connecting_and_when_refused(sb):

    # Connecting: the agent's accept queue is full and the handshake hangs.
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 199))
    listener.listen(0)
    fillers = _fill_accept_queue(listener)
    d = sb.start_daemon()
    wait_for(lambda: [s for s in _smux_sockets(d) if s["state"] == TCP_SYN_SENT], 10,
             "the daemon's connection waiting for the handshake")
    d.hangup()
    wait_for(lambda: not d.alive(), 3, "the daemon to end at the hang-up")
    assert d.wait_exit() == 0
    for s in fillers:
        s.close()
    listener.close()

    # Refused: no session is left to deregister or close.
    master = FakeMaster(auto_register=False).start()
    d = sb.start_daemon()
    conn = master.wait_connection()
    conn.wait_pdu("register")
    conn.send(register_response(-1))
    conn.wait_eof()
    d.hangup()
    assert d.wait_exit(5) == 0
    assert len(master.connections) == 1


harness.main(globals())
