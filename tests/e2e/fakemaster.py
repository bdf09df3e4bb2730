"""A small fake SMUX master agent for end-to-end tests (stdlib only).

It listens on 127.0.0.1:199 in the test's own network namespace, accepts the
daemon's connections, records every byte and every PDU it receives, decodes
the SMUX and SNMPv1 PDUs enough for assertions, and sends whatever bytes a
test chooses (helpers below build the usual PDUs).

    master = FakeMaster().start()
    conn = master.wait_connection()
    opened = conn.wait_pdu("open")            # {'kind': 'open', 'identity': '1.3...', ...}
    reg = conn.wait_pdu("register")           # answered by itself unless auto_register=False
    conn.send(get_request(7, [oid + ".2.1.0"]))
    answer = conn.wait_pdu("response", predicate=lambda p: p["request_id"] == 7)

A PDU is a dict with 'kind', 'tag', 'raw' and its fields:
  open: version, identity, description, password
  close: reason            register: subtree, priority, operation
  register_response: value                commit_or_rollback: value
  get / getnext / response / set: request_id, error_status, error_index,
      bindings [(oid, (type, value))]
  trap: enterprise, agent_addr, generic, specific, timestamp, bindings
Value types: 'int', 'octets' (bytes), 'null', 'oid', 'ipaddr', 'counter',
'gauge', 'timeticks'. A PDU that cannot be decoded has kind 'malformed'.
"""

from __future__ import annotations

import socket
import threading
import time

TAG_OPEN, TAG_CLOSE, TAG_RREQ, TAG_RRSP, TAG_SOUTP = 0x60, 0x41, 0x62, 0x43, 0x44
TAG_GET, TAG_GETNEXT, TAG_RESPONSE, TAG_SET, TAG_TRAP = 0xA0, 0xA1, 0xA2, 0xA3, 0xA4
KINDS = {TAG_OPEN: "open", TAG_CLOSE: "close", TAG_RREQ: "register", TAG_RRSP: "register_response",
         TAG_SOUTP: "commit_or_rollback", TAG_GET: "get", TAG_GETNEXT: "getnext",
         TAG_RESPONSE: "response", TAG_SET: "set", TAG_TRAP: "trap"}
VALUE_TAGS = {0x02: "int", 0x04: "octets", 0x05: "null", 0x06: "oid", 0x40: "ipaddr",
              0x41: "counter", 0x42: "gauge", 0x43: "timeticks"}
TYPE_TAGS = {v: k for k, v in VALUE_TAGS.items()}


class BerError(ValueError):
    pass


# --------------------------------------------------------------------------
# BER encoding


def ber_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag: int, content: bytes) -> bytes:
    return bytes([tag]) + ber_length(len(content)) + content


def int_content(value: int, width: int | None = None) -> bytes:
    """Two's complement, minimal unless a width is given."""
    if width is None:
        width = 1
        while not -(1 << (8 * width - 1)) <= value < (1 << (8 * width - 1)):
            width += 1
    return value.to_bytes(width, "big", signed=True)


def unsigned_content(value: int) -> bytes:
    body = value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big")
    return b"\x00" + body if body[0] & 0x80 else body


def oid_content(oid: str) -> bytes:
    arcs = [int(a) for a in oid.strip(".").split(".")]
    if len(arcs) < 2:
        arcs = arcs + [0] * (2 - len(arcs))
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def ber_int(value: int, tag: int = 0x02, width: int | None = None) -> bytes:
    return tlv(tag, int_content(value, width))


def ber_octets(data: bytes | str, tag: int = 0x04) -> bytes:
    return tlv(tag, data.encode() if isinstance(data, str) else data)


def ber_oid(oid: str) -> bytes:
    return tlv(0x06, oid_content(oid))


def ber_seq(*parts: bytes, tag: int = 0x30) -> bytes:
    return tlv(tag, b"".join(parts))


def ber_value(typed) -> bytes:
    """(type, value) -> BER; type one of VALUE_TAGS' names."""
    type_, value = typed
    if type_ == "int":
        return ber_int(value)
    if type_ in ("counter", "gauge", "timeticks"):
        return tlv(TYPE_TAGS[type_], unsigned_content(value))
    if type_ == "octets":
        return ber_octets(value)
    if type_ == "null":
        return b"\x05\x00"
    if type_ == "oid":
        return ber_oid(value)
    if type_ == "ipaddr":
        return tlv(0x40, socket.inet_aton(value))
    raise ValueError(type_)


def varbinds(bindings) -> bytes:
    return ber_seq(*(ber_seq(ber_oid(oid), ber_value(v)) for oid, v in bindings))


# --------------------------------------------------------------------------
# PDUs a master sends


def open_pdu(identity: str, description: str, password: str, version: int = 0) -> bytes:
    return ber_seq(ber_int(version), ber_oid(identity), ber_octets(description),
                   ber_octets(password), tag=TAG_OPEN)


def close_pdu(reason: int = 0) -> bytes:
    return ber_int(reason, tag=TAG_CLOSE)


def register_response(value: int, width: int | None = None) -> bytes:
    """A register response; width=4 gives the 4-byte form Net-SNMP sends."""
    return ber_int(value, tag=TAG_RRSP, width=width)


def commit_or_rollback(value: int = 0) -> bytes:
    return ber_int(value, tag=TAG_SOUTP)


def _request(tag: int, request_id: int, bindings, error_status=0, error_index=0) -> bytes:
    return ber_seq(ber_int(request_id), ber_int(error_status), ber_int(error_index),
                   varbinds(bindings), tag=tag)


def get_request(request_id: int, oids) -> bytes:
    return _request(TAG_GET, request_id, [(o, ("null", None)) for o in oids])


def getnext_request(request_id: int, oids) -> bytes:
    return _request(TAG_GETNEXT, request_id, [(o, ("null", None)) for o in oids])


def set_request(request_id: int, bindings) -> bytes:
    """bindings: [(oid, (type, value))]."""
    return _request(TAG_SET, request_id, bindings)


def response_pdu(request_id: int, bindings, error_status=0, error_index=0) -> bytes:
    return _request(TAG_RESPONSE, request_id, bindings, error_status, error_index)


def trap_pdu(enterprise: str, agent_addr: str, generic: int, specific: int, timestamp: int,
             bindings=()) -> bytes:
    return ber_seq(ber_oid(enterprise), tlv(0x40, socket.inet_aton(agent_addr)), ber_int(generic),
                   ber_int(specific), tlv(0x43, unsigned_content(timestamp)), varbinds(bindings),
                   tag=TAG_TRAP)


# --------------------------------------------------------------------------
# BER decoding (lenient: any valid length and integer form)


def read_tlv(data: bytes, pos: int = 0) -> tuple[int, bytes, int] | None:
    """(tag, content, next position), or None when data ends too soon."""
    if pos + 2 > len(data):
        return None
    tag = data[pos]
    first = data[pos + 1]
    pos += 2
    if first & 0x80:
        count = first & 0x7F
        if count == 0 or count > 4:
            raise BerError(f"length form {first:#x}")
        if pos + count > len(data):
            return None
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    else:
        length = first
    if pos + length > len(data):
        return None
    return tag, data[pos:pos + length], pos + length


def _items(content: bytes) -> list[tuple[int, bytes]]:
    items, pos = [], 0
    while pos < len(content):
        got = read_tlv(content, pos)
        if got is None:
            raise BerError("truncated element")
        items.append((got[0], got[1]))
        pos = got[2]
    return items


def decode_int(content: bytes) -> int:
    if not content:
        raise BerError("empty integer")
    return int.from_bytes(content, "big", signed=True)


def decode_oid(content: bytes) -> str:
    if not content:
        return ""
    arcs = [min(content[0] // 40, 2), content[0] - 40 * min(content[0] // 40, 2)]
    value = 0
    for b in content[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    return ".".join(str(a) for a in arcs)


def decode_value(tag: int, content: bytes):
    type_ = VALUE_TAGS.get(tag, f"tag{tag:#x}")
    if type_ == "int":
        return type_, decode_int(content)
    if type_ in ("counter", "gauge", "timeticks"):
        return type_, int.from_bytes(content, "big")
    if type_ == "oid":
        return type_, decode_oid(content)
    if type_ == "ipaddr":
        return type_, socket.inet_ntoa(content) if len(content) == 4 else content
    if type_ == "null":
        return type_, None
    return type_, content


def _decode_bindings(content: bytes):
    out = []
    for _, vb in _items(content):
        (t1, name), (t2, value) = _items(vb)
        if t1 != 0x06:
            raise BerError("binding name is not an OID")
        out.append((decode_oid(name), decode_value(t2, value)))
    return out


def decode_pdu(tag: int, content: bytes, raw: bytes) -> dict:
    pdu = {"kind": KINDS.get(tag, f"tag{tag:#x}"), "tag": tag, "raw": raw}
    try:
        if tag == TAG_OPEN:
            (_, ver), (_, ident), (_, descr), (_, pw) = _items(content)[:4]
            pdu.update(version=decode_int(ver), identity=decode_oid(ident),
                       description=descr.decode("latin-1"), password=pw.decode("latin-1"))
        elif tag == TAG_CLOSE:
            pdu["reason"] = decode_int(content)
        elif tag == TAG_RREQ:
            (_, subtree), (_, prio), (_, op) = _items(content)
            pdu.update(subtree=decode_oid(subtree), priority=decode_int(prio),
                       operation=decode_int(op))
        elif tag in (TAG_RRSP, TAG_SOUTP):
            pdu["value"] = decode_int(content)
        elif tag in (TAG_GET, TAG_GETNEXT, TAG_RESPONSE, TAG_SET):
            (_, rid), (_, es), (_, ei), (_, vbl) = _items(content)
            pdu.update(request_id=decode_int(rid), error_status=decode_int(es),
                       error_index=decode_int(ei), bindings=_decode_bindings(vbl))
        elif tag == TAG_TRAP:
            items = _items(content)
            (_, ent), (atag, addr), (_, gen), (_, spec_field), (ttag, ts), (_, vbl) = items
            pdu.update(enterprise=decode_oid(ent), agent_addr_tag=atag,
                       agent_addr=socket.inet_ntoa(addr) if len(addr) == 4 else addr,
                       generic=decode_int(gen), specific=decode_int(spec_field), timestamp_tag=ttag,
                       timestamp=int.from_bytes(ts, "big"), bindings=_decode_bindings(vbl))
    except (BerError, ValueError) as e:
        pdu["kind"] = "malformed"
        pdu["error"] = str(e)
    return pdu


def split_pdus(buffer: bytes) -> tuple[list[dict], bytes]:
    """Whole PDUs at the front of a stream buffer, and the rest."""
    pdus = []
    pos = 0
    while True:
        try:
            got = read_tlv(buffer, pos)
        except BerError as e:
            pdus.append({"kind": "malformed", "tag": buffer[pos], "raw": buffer[pos:],
                         "error": str(e)})
            return pdus, b""
        if got is None:
            return pdus, buffer[pos:]
        tag, content, end = got
        pdus.append(decode_pdu(tag, content, buffer[pos:end]))
        pos = end


# --------------------------------------------------------------------------
# The master


class Connection:
    """One accepted connection from the peer."""

    def __init__(self, master: "FakeMaster", sock: socket.socket, address):
        self.master = master
        self.sock = sock
        self.address = address
        self.received = bytearray()
        self.pdus: list[dict] = []
        self.eof = False
        self._pending = b""
        self._cond = master._cond
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            with self._cond:
                if not data:
                    self.eof = True
                    self._cond.notify_all()
                    return
                self.received += data
                pdus, self._pending = split_pdus(self._pending + data)
                self.pdus += pdus
                self._cond.notify_all()
            for pdu in pdus:
                self.master._react(self, pdu)

    def send(self, data: bytes) -> None:
        """Sends the bytes as they are, in one write."""
        self.sock.sendall(data)

    def close(self) -> None:
        """Closes the connection from the master's side (no close PDU)."""
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def of_kind(self, kind: str) -> list[dict]:
        with self._cond:
            return [p for p in self.pdus if p["kind"] == kind]

    def wait_pdu(self, kind: str | None = None, timeout: float = 10, predicate=None,
                 after: int = 0) -> dict:
        """The first PDU (from index `after` on) of the kind that passes the
        predicate, waiting up to timeout seconds for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for p in self.pdus[after:]:
                    if (kind is None or p["kind"] == kind) and (predicate is None or predicate(p)):
                        return p
                left = deadline - time.monotonic()
                if left <= 0:
                    kinds = [p["kind"] for p in self.pdus]
                    raise AssertionError(f"no {kind or 'PDU'} from the peer within {timeout:g} s "
                                         f"(got {kinds}, eof={self.eof})")
                self._cond.wait(min(left, 0.2))

    def wait_eof(self, timeout: float = 10) -> None:
        """Waits for the peer to close its end."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the peer kept the connection open for {timeout:g} s")
                self._cond.wait(min(left, 0.2))

    def request(self, pdu: bytes, timeout: float = 10) -> dict:
        """Sends a get/getnext/set request and waits for its response."""
        got = split_pdus(pdu)[0][0]
        count = len(self.pdus)
        self.send(pdu)
        return self.wait_pdu("response", timeout,
                             lambda p: p["request_id"] == got["request_id"], after=count)


class FakeMaster:
    """Listens for the peer; answers registrations itself (auto_register)
    with the granted priority (Net-SNMP's 4-byte integer form unless
    minimal=True)."""

    def __init__(self, host: str = "127.0.0.1", port: int = 199, auto_register: bool = True,
                 granted_priority: int = 0, minimal: bool = False):
        self.host, self.port = host, port
        self.auto_register = auto_register
        self.granted_priority = granted_priority
        self.minimal = minimal
        self.connections: list[Connection] = []
        self._cond = threading.Condition()
        self._sock: socket.socket | None = None

    def start(self) -> "FakeMaster":
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((self.host, self.port))
        self._sock.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                sock, address = self._sock.accept()
            except OSError:
                return
            with self._cond:
                self.connections.append(Connection(self, sock, address))
                self._cond.notify_all()

    def _react(self, conn: Connection, pdu: dict) -> None:
        if self.auto_register and pdu["kind"] == "register" and pdu.get("operation") != 0:
            try:
                conn.send(register_response(self.granted_priority,
                                            None if self.minimal else 4))
            except OSError:
                pass

    def wait_connection(self, timeout: float = 15, index: int = 0) -> Connection:
        """Connection number index (0 the first, 1 the reconnection...),
        waiting up to timeout seconds for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the peer made no connection #{index} "
                                         f"within {timeout:g} s")
                self._cond.wait(min(left, 0.2))
            return self.connections[index]

    def stop(self) -> None:
        """Stops listening and closes every connection."""
        if self._sock is not None:
            self._sock.close()
        for c in list(self.connections):
            c.close()
