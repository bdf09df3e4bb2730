"""The UPS service link against a scripted UPS service: start-up exchanges
that end with a time-out when the service falls silent after the logon, and
what the daemon does with datagrams it must not take (short, oversized,
garbled, unsolicited, from another address or another port)."""

import os
import socket
import struct
import threading
import time

import harness
from harness import HOST_ADDRESS, UPS_DIR, VXLUPS, le32, wait_for

MIB_CONDITION = VXLUPS + ".1.3.0"
LINE_STATUS = VXLUPS + ".2.1.0"
UPS_NAME = VXLUPS + ".2.2.0"
BATTERY_LIFE = VXLUPS + ".2.3.0"
SHUTDOWN_DELAY = VXLUPS + ".2.4.0"
MEMBER_TABLE = VXLUPS + ".3"
SERVICE_PORT = 3069

LOGON, GROUP_HOST, IDENTITY, STATUS, BATTERY = 0x54, 0x25, 1, 2, 6
GET_DELAY, HOST_SHUTDOWN, MODULE_COUNT = 0x55, 9, 0x57
NAMES = {LOGON: "logon", GROUP_HOST: "group", IDENTITY: "identity", STATUS: "status",
         BATTERY: "battery", GET_DELAY: "getdelay", HOST_SHUTDOWN: "hostshutdown",
         MODULE_COUNT: "modcount", 0x58: "modrecord", 0x56: "setdelay"}


def message(command: int, payload: bytes = b"", status: int = 0) -> bytes:
    return bytes([0xFE, status, command]) + payload.ljust(509, b"\0")[:509]


def text(value: str, size: int) -> bytes:
    return value.encode().ljust(size, b"\0")[:size]


def node_record(role: int = 0, address: str = HOST_ADDRESS, server: str = HOST_ADDRESS,
                battery: bool = True, delay: bool = True, modules: bool = True) -> bytes:
    record = bytearray(497)
    record[101] = role
    record[102:134] = text("upshost", 32)
    record[134:203] = text(address, 69)
    record[203:247] = text(server, 44)
    record[247], record[326], record[327], record[329] = int(battery), int(delay), 1, int(modules)
    return bytes(record)


def status_vector(line_failure: bool = False) -> bytes:
    vector = bytearray(504)
    vector[2] = 1 if line_failure else 0
    return bytes(vector)


def battery_data(value: int) -> bytes:
    data = bytearray(500)
    data[6] = 1
    data[124:128] = struct.pack("<i", value)
    return bytes(data)


class FakeService:
    """A UPS service on HOST_ADDRESS:3069 whose answers the test scripts.
    answer(command, request, sender) gives the replies to send (a list of
    datagrams), or an empty list for none; before_reply(command, sender), if
    set, runs just before they go out. Every request is noted with its time."""

    def __init__(self, answer):
        self.answer = answer
        self.before_reply = None
        self.requests: list[tuple[float, int]] = []
        self.senders: set[tuple[str, int]] = set()
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST_ADDRESS, SERVICE_PORT))
        self.sock.settimeout(0.1)
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) != 512 or data[0] != 0xFE:
                continue
            with self.lock:
                self.requests.append((time.monotonic(), data[2]))
                self.senders.add(sender)
            replies = self.answer(data[2], data, sender)
            if replies and self.before_reply is not None:
                self.before_reply(data[2], sender)
            for reply in replies:
                self.sock.sendto(reply, sender)

    def count(self, command: int) -> int:
        with self.lock:
            return sum(1 for _, c in self.requests if c == command)

    def times(self) -> list[tuple[float, str]]:
        with self.lock:
            return [(t, NAMES.get(c, hex(c))) for t, c in self.requests]

    def send(self, datagram: bytes, to) -> None:
        """A datagram from the service's own address and port."""
        self.sock.sendto(datagram, to)

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


def poll_count(count: int) -> None:
    harness.write_bytes(f"{UPS_DIR}/zelagent.cfg", le32(count))


def start_agent(sb, *args):
    sb.start_snmptrapd()
    sb.start_snmpd()
    return sb.start_daemon(*args)


def daemon_udp_ports(d) -> list[int]:
    return sorted(s["local"][1] for s in d.sockets() if s["proto"] == "udp")


def snmp_prompt(*oids):
    started = time.monotonic()
    r = harness.snmpget(*oids, timeout=2, retries=0)
    assert r.ok(), r
    assert time.monotonic() - started < 1.5, f"slow answer: {time.monotonic() - started:.2f} s"
    return r.values()


@harness.timeout(300)
def test_silent_service_after_logon_start_up_ends_after_bounded_waits(sb):
    poll_count(2)

    def answer(command, request, sender):
        if command == LOGON:
            time.sleep(3)  # a slow answer: the measured round trip is 3 s or more
            return [message(LOGON, node_record(delay=False, modules=False))]
        # Silent through the start-up fetch. In the main loop (from the second
        # battery request on) it answers the battery and status polls only,
        # with a status vector that is not all zero (a word no analysis looks
        # at), so no all-zero rule puts the condition back either way.
        if service.count(BATTERY) < 2:
            return []
        if command == BATTERY:
            return [message(BATTERY, battery_data(2500))]
        if command == STATUS:
            vector = bytearray(status_vector())
            vector[100 + 4 * 50] = 1
            return [message(STATUS, bytes(vector))]
        return []

    service = FakeService(answer)
    d = start_agent(sb, "-pA")
    wait_for(lambda: service.count(IDENTITY) >= 1, 30, "the first start-up request")
    # SNMP is answered while the start-up exchanges wait.
    assert snmp_prompt(LINE_STATUS) == {LINE_STATUS: 2}

    wait_for(harness.status_words, 90, "the end of the start-up (status segment attached)")
    attached = time.monotonic()
    log = service.times()
    names = [n for _, n in log]
    # Only what the server's record offers: no delay, no modules.
    assert names == ["logon", "identity", "status", "battery"], log
    # Each exchange ended once its deadline passed: the round trip plus 10 s
    # (a little more: the time-out is seen by the next pass of the wait).
    ends = [t for t, _ in log[1:]] + [attached]
    gaps = [b - a for a, b in zip(ends, ends[1:])]
    assert all(12.5 <= g <= 18 for g in gaps), gaps
    # The start-up values fell back: no name, unknown battery and delay.
    assert snmp_prompt(UPS_NAME, BATTERY_LIFE, SHUTDOWN_DELAY) == \
        {UPS_NAME: "", BATTERY_LIFE: -1, SHUTDOWN_DELAY: -1}

    # The main loop runs: the first poll cycles publish the normal state and
    # poll on; the shutdown delay request gets no answer and times out (its
    # 5 s, the margin of 10 s and the round trip). The service still answers
    # the status polls, so contact is not lost: the condition stays normal.
    wait_for(lambda: harness.status_words() == (2, 2), 10, "the first published status")
    wait_for(lambda: service.count(GET_DELAY) >= 1, 20, "the shutdown delay poll")
    assert [n for _, n in service.times()[4:]] == ["battery", "status", "getdelay"]
    assert snmp_prompt(BATTERY_LIFE) == {BATTERY_LIFE: 25}
    # And polling goes on once the time-out has passed.
    wait_for(lambda: service.count(IDENTITY) >= 2, 40, "the identity poll")
    assert snmp_prompt(MIB_CONDITION, LINE_STATUS) == {MIB_CONDITION: 2, LINE_STATUS: 2}
    assert harness.status_words() == (2, 2)
    assert d.alive()
    service.stop()


JUNK = [
    b"\xfe",                                       # marker only
    b"\xfe\x00",                                   # no command byte
    message(0xEE, os.urandom(509)),                # garbled: a command nobody uses
    bytes([0xFE, 0, 0xEF]) + os.urandom(1497),     # oversized, unknown command
    b"\x00\x00\xed" + os.urandom(508),            # no marker, short by one
]


REPLAYED = status_vector(line_failure=True)


def unasked(status: int) -> list[bytes]:
    """Replies for commands the daemon never asks in its main loop."""
    return [message(c, os.urandom(509), status) for c in (LOGON, GROUP_HOST, 0x56, 0x57, 0x58,
                                                          0x40, 0x03)]


@harness.timeout(300)
def test_bad_datagrams_are_dropped_and_the_daemon_runs_on(sb):
    poll_count(2)
    other_address = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_address.bind(("127.0.0.1", SERVICE_PORT))  # the service port, another address
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind((HOST_ADDRESS, 0))  # this host's address, another port
    forgers = (other_address, other_port)
    battery_value = [4000]

    def answer(command, request, sender):
        if command == LOGON:
            return [message(LOGON, node_record())]
        # After the answers to the status and battery polls, a stale
        # power-failure answer from the service comes again (a replay): no
        # status request is outstanding by then.
        if command == STATUS:
            return [message(STATUS, status_vector()), message(STATUS, REPLAYED)]
        if command == BATTERY:
            battery_value[0] += 100
            return [message(BATTERY, battery_data(battery_value[0])), message(STATUS, REPLAYED)]
        if command == IDENTITY:
            return [message(IDENTITY, bytes(66) + b"\x01" + text("Test UPS", 80))]
        if command == GET_DELAY:
            return [message(GET_DELAY, b"\x01\x00" + struct.pack("<H", 5))]
        if command == HOST_SHUTDOWN:
            return [message(HOST_SHUTDOWN, b"\0\0" + struct.pack("<H", 2))]
        if command == MODULE_COUNT:
            return [message(MODULE_COUNT, b"\0\0")]
        return [message(command, b"", 1)]

    def forge(command, sender):
        # Before the real answer goes out, forged ones race it.
        if command == LOGON:
            # A group server (if taken, the daemon would enumerate) and a
            # redirection elsewhere, from the wrong places; junk from the
            # service itself.
            for s in forgers:
                s.sendto(message(LOGON, node_record(role=1)), sender)
                s.sendto(message(LOGON, node_record(role=2, server="127.0.0.9")), sender)
            for junk in [b""] + JUNK[:3]:
                service.send(junk, sender)
        elif command == STATUS:
            for s in forgers:
                s.sendto(message(STATUS, status_vector(line_failure=True)), sender)
                s.sendto(message(STATUS, b"", 12), sender)
        time.sleep(0.02)

    service = FakeService(answer)
    service.before_reply = forge
    d = start_agent(sb, "-pA")
    wait_for(harness.status_words, 30, "the end of the start-up")
    # The forged logon answers were not taken: no enumeration, no member
    # table, nothing sent to the address of the forged redirection.
    assert service.count(GROUP_HOST) == 0
    r = harness.snmpgetnext(MEMBER_TABLE)
    assert not r.bindings[0].oid.startswith(MEMBER_TABLE + "."), r
    wait_for(lambda: harness.status_words() == (2, 2), 10, "the first published status")

    ports = daemon_udp_ports(d)
    assert len(ports) == 2, d.sockets()
    start_status = service.count(STATUS)
    deadline = time.monotonic() + 12
    rounds = 0
    senders = [s.sendto for s in forgers] + [service.send]
    while time.monotonic() < deadline:
        for port in ports:
            to = ("127.0.0.1", port)
            for datagram in JUNK + unasked(0) + unasked(12):
                for send in senders:
                    send(datagram, to)
            # An empty datagram ends the collection that reads it (the rest
            # waits for the next poll cycle): one a round, from each sender in turn.
            senders[rounds % 3](b"", to)
        rounds += 1
        values = snmp_prompt(LINE_STATUS, MIB_CONDITION)
        assert values == {LINE_STATUS: 2, MIB_CONDITION: 2}, (rounds, values)
        assert harness.status_words() == (2, 2)
        time.sleep(0.4)

    assert d.alive()
    # Polling went on through it all, and the battery life follows the real
    # answers only.
    assert service.count(STATUS) >= start_status + 3, \
        (service.times()[-20:], harness.read_text("/proc/net/udp"))
    wait_for(lambda: snmp_prompt(BATTERY_LIFE)[BATTERY_LIFE] == battery_value[0] // 100, 10,
             "the battery life of the last real answer")
    values = snmp_prompt(LINE_STATUS, MIB_CONDITION, UPS_NAME)
    assert values == {LINE_STATUS: 2, MIB_CONDITION: 2, UPS_NAME: "Test UPS"}, values
    assert not sb.snmptrapd.enterprise_traps(), "a trap was sent"
    service.stop()


harness.main(globals())
