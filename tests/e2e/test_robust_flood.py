"""A flood of datagrams at the daemon's UPS service endpoints: forged
answers from other addresses or ports, and malformed datagrams. Nothing of
it is taken, and SNMP is answered promptly while it lasts."""

import random
import socket
import struct
import threading
import time

import harness
from harness import HOST_ADDRESS, VXLUPS, le32, standalone_config, status_words, wait_for

CONDITION = VXLUPS + ".1.3.0"
LINE = VXLUPS + ".2.1.0"
FLOOD_SECONDS = 8
FLOOD_RATE = 25000  # datagrams a second, spread over the endpoints
SERVICE_PORT = 3069


def _message(command, payload=b"", status=0):
    body = payload[:509].ljust(509, b"\0")
    return bytes([0xFE, status, command]) + body


def _forged_messages():
    """Answers the daemon would act on, were they believed: a power failure
    and a failed UPS in the status vector, a logon answer, battery data."""
    vector = bytearray(504)
    vector[2] = 1   # power failure
    vector[4] = 2
    vector[14] = 1
    battery = bytearray(500)
    battery[6] = 1
    battery[124:128] = struct.pack("<i", 99)
    return [_message(2, bytes(vector)), _message(6, bytes(battery)), _message(0x54, b"\1" * 400),
            _message(2, bytes(vector), status=12)]


def _malformed(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return b""
    if kind == 1:
        return b"\xfe"
    if kind == 2:
        return bytes([0xFE, 0, 2])
    if kind == 3:
        return bytes(rng.getrandbits(8) for _ in range(512))
    if kind == 4:
        return b"\xfe\x00\x02" + bytes(rng.getrandbits(8) for _ in range(1400))
    return bytes([0x00, 0, 2]) + bytes(509)


class _Flood:
    """Sends to the targets from several sources until stopped or the
    bound; counts what was sent."""

    def __init__(self, targets):
        self.targets = targets
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _sources(self):
        socks = []
        # Other loopback addresses at the service port, and the service's own
        # address at other ports.
        for address, port in [("127.0.0.9", SERVICE_PORT), ("127.0.0.1", SERVICE_PORT),
                              (HOST_ADDRESS, 0), (HOST_ADDRESS, 40000), ("127.0.0.77", 0)]:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.setblocking(False)
            socks.append(s)
        return socks

    def _run(self):
        rng = random.Random(1227)
        forged = _forged_messages()
        malformed = [_malformed(rng) for _ in range(64)]
        socks = self._sources()
        start = time.monotonic()
        end = start + FLOOD_SECONDS
        i = 0
        while not self._stop.is_set() and time.monotonic() < end:
            if self.sent > FLOOD_RATE * (time.monotonic() - start):
                time.sleep(0.001)
                continue
            data = forged[i % len(forged)] if i % 3 else malformed[i % len(malformed)]
            sock = socks[i % len(socks)]
            for target in self.targets:
                try:
                    sock.sendto(data, target)
                    self.sent += 1
                except (BlockingIOError, ConnectionRefusedError):
                    pass
            i += 1
        for s in socks:
            s.close()

    def start(self):
        self._thread.start()
        return self

    def running(self):
        return self._thread.is_alive()

    def join(self):
        self._stop.set()
        self._thread.join(FLOOD_SECONDS + 10)


@harness.timeout(150)
def test_flood_at_the_service_endpoints(sb):
    harness.write_bytes(sb.ups_path("zelagent.cfg"), le32(5))
    log = sb.listen_syslog()
    d = sb.start_stack(zelsim_config=standalone_config())
    wait_for(lambda: status_words() == (2, 2), 40, "the first published status")
    ports = sorted(s["local"][1] for s in d.ipc_endpoints() if s["proto"] == "udp")
    assert len(ports) == 2, d.sockets()
    fds_before = len(d.fds())
    polls_before = sb.zelsim.requests("status")

    lines_before, t0 = len(log.records()), time.monotonic()
    flood = _Flood([("127.0.0.1", p) for p in ports]).start()
    slowest, answered = 0.0, 0
    while flood.running():
        started = time.monotonic()
        r = harness.snmpget(CONDITION, LINE, timeout=3, retries=0)
        took = time.monotonic() - started
        slowest = max(slowest, took)
        assert not r.timeout and r.rc == 0, r
        assert r.values() == {CONDITION: 2, LINE: 2}, r
        answered += 1
        time.sleep(0.2)
    flood.join()
    harness.log(f"flood: {flood.sent} datagrams, {answered} GETs, slowest {slowest:.2f} s")
    assert flood.sent > FLOOD_RATE * FLOOD_SECONDS // 2, flood.sent
    assert answered >= FLOOD_SECONDS, answered
    assert slowest < 1.5, f"a GET took {slowest:.2f} s during the flood"
    # The stray datagrams are in the log once, not once each.
    lines, seconds = len(log.records()) - lines_before, time.monotonic() - t0
    harness.log(f"{lines} log lines in {seconds:.1f} s of flood")
    assert lines <= 3 * seconds, f"{lines} log lines in {seconds:.1f} s"
    log.wait(r"^datagram from \S+ port \d+ answers no pending request: dropped$", "notice")

    # Nothing forged was believed; the real service is still polled (an
    # answer the flood crowded out of the socket times out first).
    wait_for(lambda: sb.zelsim.requests("status") >= polls_before + 2, 60, "status polls go on")
    assert status_words() == (2, 2)
    r = harness.snmpget(CONDITION, LINE, VXLUPS + ".2.3.0")
    assert r.values() == {CONDITION: 2, LINE: 2, VXLUPS + ".2.3.0": 36}, r
    assert not sb.snmptrapd.enterprise_traps(), sb.snmptrapd.enterprise_traps()
    assert d.alive() and len(d.fds()) == fds_before, d.fds()


harness.main(globals())
