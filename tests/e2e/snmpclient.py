"""A small SNMPv1 / SNMPv2c manager over UDP (python3 stdlib only): for
tests that send many requests in a row, where starting one Net-SNMP client
per request would cost more than the request. One Manager is one socket,
one request at a time, each answer matched by its request id."""

import itertools
import socket

GET, GETNEXT, RESPONSE, SET, GETBULK = 0xA0, 0xA1, 0xA2, 0xA3, 0xA5
INTEGER, OCTETS, NULL, OID = 0x02, 0x04, 0x05, 0x06
IPADDRESS, COUNTER, GAUGE, TIMETICKS = 0x40, 0x41, 0x42, 0x43
NO_SUCH_OBJECT, NO_SUCH_INSTANCE, END_OF_MIB_VIEW = 0x80, 0x81, 0x82
V1, V2C = 0, 1

# Error statuses by number (RFC 3416).
ERRORS = ["noError", "tooBig", "noSuchName", "badValue", "readOnly", "genErr", "noAccess",
          "wrongType", "wrongLength", "wrongEncoding", "wrongValue", "noCreation",
          "inconsistentValue", "resourceUnavailable", "commitFailed", "undoFailed",
          "authorizationError", "notWritable", "inconsistentName"]
EXCEPTIONS = {NO_SUCH_OBJECT: "noSuchObject", NO_SUCH_INSTANCE: "noSuchInstance",
              END_OF_MIB_VIEW: "endOfMibView"}


def _length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag: int, body: bytes) -> bytes:
    return bytes([tag]) + _length(len(body)) + body


def integer(n: int, tag: int = INTEGER) -> bytes:
    size = max(1, (n.bit_length() + 8) // 8)
    return tlv(tag, n.to_bytes(size, "big", signed=True))


def oid(text: str) -> bytes:
    arcs = [int(a) for a in text.strip(".").split(".")]
    out = bytearray([40 * arcs[0] + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return tlv(OID, bytes(out))


def value(kind: str, v) -> bytes:
    """A SET value as snmpset spells its type: i, s, u, t, o, a, n."""
    if kind == "i":
        return integer(int(v))
    if kind == "s":
        return tlv(OCTETS, v.encode() if isinstance(v, str) else bytes(v))
    if kind == "u":
        return integer(int(v), GAUGE)
    if kind == "t":
        return integer(int(v), TIMETICKS)
    if kind == "o":
        return oid(v)
    if kind == "a":
        return tlv(IPADDRESS, socket.inet_aton(v))
    if kind == "n":
        return tlv(NULL, b"")
    raise ValueError(kind)


def _read(data: bytes, at: int) -> tuple[int, bytes, int]:
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        size = n & 0x7F
        n = int.from_bytes(data[at:at + size], "big")
        at += size
    return tag, data[at:at + n], at + n


def _items(body: bytes):
    at = 0
    while at < len(body):
        tag, inner, at = _read(body, at)
        yield tag, inner


def oid_text(body: bytes) -> str:
    arcs, arc = [], 0
    for b in body:
        arc = (arc << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(arc)
            arc = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first, *arcs[1:]])


def decode_value(tag: int, body: bytes):
    """(type name, value) of one answered binding."""
    if tag in EXCEPTIONS:
        return EXCEPTIONS[tag], None
    if tag == INTEGER:
        return "INTEGER", int.from_bytes(body, "big", signed=True)
    if tag in (COUNTER, GAUGE, TIMETICKS):
        return {COUNTER: "Counter32", GAUGE: "Gauge32", TIMETICKS: "Timeticks"}[tag], \
            int.from_bytes(body, "big")
    if tag == OCTETS:
        return "STRING", body
    if tag == OID:
        return "OID", oid_text(body)
    if tag == IPADDRESS:
        return "IpAddress", socket.inet_ntoa(body)
    if tag == NULL:
        return "NULL", None
    return f"tag{tag:#x}", body


class Answer:
    def __init__(self, status: int, index: int, bindings: list):
        self.status = status
        self.index = index
        self.bindings = bindings  # [(oid text, type name, value)]

    @property
    def error(self) -> str:
        return ERRORS[self.status] if self.status < len(ERRORS) else str(self.status)

    def __repr__(self):
        return f"Answer({self.error}, index {self.index}, {self.bindings})"


class Manager:
    def __init__(self, host="127.0.0.1", port=161, community="private", version=V2C,
                 timeout=3.0):
        self.address = (host, port)
        self.community = community.encode()
        self.version = version
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.ids = itertools.count(1)

    def close(self):
        self.sock.close()

    def request(self, pdu: int, bindings: list[bytes], a: int = 0, b: int = 0) -> Answer | None:
        """One request; None when no answer comes in time. For GETBULK a and
        b are non-repeaters and max-repetitions."""
        rid = next(self.ids) & 0x7FFFFFFF
        body = integer(rid) + integer(a) + integer(b) + tlv(0x30, b"".join(bindings))
        message = tlv(0x30, integer(self.version) + tlv(OCTETS, self.community) + tlv(pdu, body))
        self.sock.sendto(message, self.address)
        while True:
            try:
                data = self.sock.recv(65535)
            except socket.timeout:
                return None
            _, msg, _ = _read(data, 0)
            parts = list(_items(msg))
            _, inner = parts[2]
            fields = list(_items(inner))
            if int.from_bytes(fields[0][1], "big", signed=True) != rid:
                continue  # a late answer to an earlier request
            status = int.from_bytes(fields[1][1], "big")
            index = int.from_bytes(fields[2][1], "big")
            out = []
            for _, vb in _items(fields[3][1]):
                (_, name), (tag, raw) = list(_items(vb))
                out.append((oid_text(name), *decode_value(tag, raw)))
            return Answer(status, index, out)

    def get(self, *oids: str, pdu: int = GET) -> Answer | None:
        return self.request(pdu, [tlv(0x30, oid(o) + tlv(NULL, b"")) for o in oids])

    def getnext(self, *oids: str) -> Answer | None:
        return self.get(*oids, pdu=GETNEXT)

    def getbulk(self, non_repeaters: int, max_repetitions: int, *oids: str) -> Answer | None:
        return self.request(GETBULK, [tlv(0x30, oid(o) + tlv(NULL, b"")) for o in oids],
                            non_repeaters, max_repetitions)

    def set(self, *triples) -> Answer | None:
        """set(oid, type, value, ...) with snmpset's type letters."""
        bindings = [tlv(0x30, oid(triples[i]) + value(triples[i + 1], triples[i + 2]))
                    for i in range(0, len(triples), 3)]
        return self.request(SET, bindings)
