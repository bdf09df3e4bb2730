"""A small fake AgentX (RFC 2741) master for end-to-end tests (stdlib only).

It listens on a UNIX stream socket or on TCP, accepts subagent connections,
records every byte and every PDU it receives, decodes all eighteen PDU
types, answers the administrative ones itself (Open, Close, Register,
Unregister, Ping, Notify, ...) unless told not to, and sends whatever a test
chooses (helpers below build the master's requests in either byte order).
Its default socket is /run/zel/agentx/master, in the sandbox's scratch
space: /var/agentx/master (Net-SNMP's and the daemon's default) is the
host's own, so a test names the fake's path in the daemon's settings.

    master = FakeAgentxMaster().start()    # or FakeAgentxMaster("tcp:127.0.0.1:705")
    conn = master.wait_connection()
    session = conn.wait_open()            # the Open was answered with this session id
    opened = conn.wait_pdu("open")        # {'kind': 'open', 'id': '1.3...', 'descr': '...', ...}
    reg = conn.wait_pdu("register")       # answered by itself (error master.register_error)
    answer = conn.request(get_pdu(session, [oid]))   # waits for the Response
    conn.request(testset_pdu(session, [(oid, ("int", 5))], transaction=9))
    conn.send(set_phase_pdu("cleanupset", session, 9))   # no answer expected

A PDU is a dict with 'kind', 'type', 'flags', 'session_id', 'transaction_id',
'packet_id', 'network' (its byte order), 'raw' and its fields:
  open: timeout, id, descr              close: reason
  register / unregister: timeout, priority, range_subid, subtree, upper_bound
  get / getnext: ranges [(start, include, end)]
  getbulk: non_repeaters, max_repetitions, ranges
  testset / notify / indexallocate / indexdeallocate: bindings
  response: sys_uptime, error, index, bindings
  addagentcaps: id, descr               removeagentcaps: id
Bindings are [(oid, (type, value))]; types: 'int', 'octets' (bytes), 'null',
'oid', 'ipaddr', 'counter', 'gauge', 'timeticks', 'opaque', 'counter64',
'noSuchObject', 'noSuchInstance', 'endOfMibView'. A PDU that cannot be
decoded has kind 'malformed' and an 'error'. A PDU carrying a context
(NON_DEFAULT_CONTEXT) has its 'context' decoded.
"""

from __future__ import annotations

import os
import socket
import struct
import threading
import time

DEFAULT_SOCKET = "/run/zel/agentx/master"
HEADER_SIZE = 20

FLAG_INSTANCE_REGISTRATION, FLAG_NEW_INDEX, FLAG_ANY_INDEX = 0x01, 0x02, 0x04
FLAG_NON_DEFAULT_CONTEXT, FLAG_NETWORK_BYTE_ORDER = 0x08, 0x10

KINDS = {1: "open", 2: "close", 3: "register", 4: "unregister", 5: "get", 6: "getnext",
         7: "getbulk", 8: "testset", 9: "commitset", 10: "undoset", 11: "cleanupset",
         12: "notify", 13: "ping", 14: "indexallocate", 15: "indexdeallocate",
         16: "addagentcaps", 17: "removeagentcaps", 18: "response"}
TYPES = {v: k for k, v in KINDS.items()}
CONTEXT_TYPES = {3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17}

VALUE_TYPES = {2: "int", 4: "octets", 5: "null", 6: "oid", 64: "ipaddr", 65: "counter",
               66: "gauge", 67: "timeticks", 68: "opaque", 70: "counter64",
               128: "noSuchObject", 129: "noSuchInstance", 130: "endOfMibView"}
VALUE_CODES = {v: k for k, v in VALUE_TYPES.items()}

# Close reasons and Response errors.
REASON_OTHER, REASON_PARSE_ERROR, REASON_PROTOCOL_ERROR = 1, 2, 3
REASON_TIMEOUTS, REASON_SHUTDOWN, REASON_BY_MANAGER = 4, 5, 6
NO_ERROR, GEN_ERR, NOT_WRITABLE, COMMIT_FAILED, UNDO_FAILED = 0, 5, 17, 14, 15
OPEN_FAILED, NOT_OPEN, UNSUPPORTED_CONTEXT = 256, 257, 262
DUPLICATE_REGISTRATION, UNKNOWN_REGISTRATION, PARSE_ERROR = 263, 264, 266
REQUEST_DENIED, PROCESSING_ERROR = 267, 268

INTERNET = (1, 3, 6, 1)


class AgentxError(ValueError):
    pass


# --------------------------------------------------------------------------
# Encoding (either byte order; network order unless network=False)


class _Out:
    def __init__(self, network: bool):
        self.e = ">" if network else "<"
        self.b = bytearray()

    def u8(self, v):
        self.b += struct.pack("B", v)
        return self

    def u16(self, v):
        self.b += struct.pack(self.e + "H", v)
        return self

    def u32(self, v):
        self.b += struct.pack(self.e + "I", v & 0xFFFFFFFF)
        return self

    def u64(self, v):
        self.b += struct.pack(self.e + "Q", v)
        return self

    def oid(self, text: str, include: bool = False, compress: bool = True):
        subids = [int(s) for s in text.strip(".").split(".")] if text.strip(".") else []
        prefix = 0
        if (compress and len(subids) > 4 and tuple(subids[:4]) == INTERNET
                and 0 < subids[4] <= 255):
            prefix, subids = subids[4], subids[5:]
        self.u8(len(subids)).u8(prefix).u8(1 if include else 0).u8(0)
        for s in subids:
            self.u32(s)
        return self

    def octets(self, data):
        data = data.encode() if isinstance(data, str) else bytes(data)
        self.u32(len(data))
        self.b += data + b"\0" * (-len(data) % 4)
        return self

    def value(self, typed):
        type_, value = typed
        if type_ in ("int",):
            return self.u32(value)
        if type_ in ("counter", "gauge", "timeticks"):
            return self.u32(value)
        if type_ == "counter64":
            return self.u64(value)
        if type_ in ("octets", "opaque"):
            return self.octets(value)
        if type_ == "ipaddr":
            return self.octets(socket.inet_aton(value) if isinstance(value, str) else value)
        if type_ == "oid":
            return self.oid(value)
        return self  # null and the exceptions carry nothing

    def bindings(self, bindings):
        for name, typed in bindings:
            self.u16(VALUE_CODES[typed[0]]).u16(0).oid(name).value(typed)
        return self


def build_pdu(type_: int, payload: bytes, session: int = 0, transaction: int = 0, packet: int = 0,
              flags: int = 0, network: bool = True) -> bytes:
    """A whole PDU: header (payload length filled in) and payload."""
    if network:
        flags |= FLAG_NETWORK_BYTE_ORDER
    else:
        flags &= ~FLAG_NETWORK_BYTE_ORDER
    e = ">" if network else "<"
    return struct.pack(e + "BBBBIIII", 1, type_, flags, 0, session, transaction, packet,
                       len(payload)) + payload


_packets = iter(range(1000, 1 << 31))


def _ranges(out: _Out, ranges):
    for r in ranges:
        if isinstance(r, str):
            r = (r, False, "")
        start, include, end = r
        out.oid(start, include).oid(end)
    return out


def get_pdu(session: int, oids, transaction: int = 0, packet: int | None = None,
            network: bool = True, context: str | None = None) -> bytes:
    """A Get of the OIDs (ranges with a null end)."""
    out = _Out(network)
    if context is not None:
        out.octets(context)
    _ranges(out, oids)
    return build_pdu(5, bytes(out.b), session, transaction, next(_packets) if packet is None else packet,
                     FLAG_NON_DEFAULT_CONTEXT if context is not None else 0, network)


def getnext_pdu(session: int, ranges, transaction: int = 0, packet: int | None = None,
                network: bool = True) -> bytes:
    """ranges: OID strings, or (start, include, end) tuples (end "" = none)."""
    out = _ranges(_Out(network), ranges)
    return build_pdu(6, bytes(out.b), session, transaction,
                     next(_packets) if packet is None else packet, 0, network)


def getbulk_pdu(session: int, non_repeaters: int, max_repetitions: int, ranges,
                transaction: int = 0, packet: int | None = None, network: bool = True) -> bytes:
    out = _Out(network).u16(non_repeaters).u16(max_repetitions)
    _ranges(out, ranges)
    return build_pdu(7, bytes(out.b), session, transaction,
                     next(_packets) if packet is None else packet, 0, network)


def testset_pdu(session: int, bindings, transaction: int, packet: int | None = None,
                network: bool = True) -> bytes:
    out = _Out(network).bindings(bindings)
    return build_pdu(8, bytes(out.b), session, transaction,
                     next(_packets) if packet is None else packet, 0, network)


def set_phase_pdu(kind: str, session: int, transaction: int, packet: int | None = None,
                  network: bool = True) -> bytes:
    """commitset, undoset or cleanupset."""
    return build_pdu(TYPES[kind], b"", session, transaction,
                     next(_packets) if packet is None else packet, 0, network)


def close_pdu(session: int, reason: int = REASON_SHUTDOWN, packet: int | None = None,
              network: bool = True) -> bytes:
    return build_pdu(2, struct.pack("B3x", reason), session, 0,
                     next(_packets) if packet is None else packet, 0, network)


def response_pdu(request: dict, error: int = NO_ERROR, index: int = 0, bindings=(),
                 sys_uptime: int = 0, session: int | None = None,
                 network: bool | None = None) -> bytes:
    """The master's answer to a subagent's PDU (same transaction and packet
    ids; the session id given, else the request's; its byte order unless
    network says otherwise)."""
    network = request.get("network", True) if network is None else network
    out = _Out(network).u32(sys_uptime).u16(error).u16(index).bindings(bindings)
    return build_pdu(18, bytes(out.b), request["session_id"] if session is None else session,
                     request["transaction_id"], request["packet_id"], 0, network)


# --------------------------------------------------------------------------
# Decoding


class _In:
    def __init__(self, data: bytes, network: bool):
        self.d, self.pos, self.e = data, 0, ">" if network else "<"

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.d):
            raise AgentxError("truncated")
        b = self.d[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack(self.e + "H", self.take(2))[0]

    def u32(self):
        return struct.unpack(self.e + "I", self.take(4))[0]

    def u64(self):
        return struct.unpack(self.e + "Q", self.take(8))[0]

    def at_end(self):
        return self.pos >= len(self.d)

    def oid(self) -> tuple[str, bool]:
        n, prefix, include, _ = self.take(4)
        if include > 1:
            raise AgentxError(f"include byte {include}")
        if n + (5 if prefix else 0) > 128:
            raise AgentxError("identifier over 128 sub-identifiers")
        subids = list(INTERNET) + [prefix] if prefix else []
        subids += [self.u32() for _ in range(n)]
        return ".".join(str(s) for s in subids), bool(include)

    def octets(self) -> bytes:
        n = self.u32()
        data = self.take(n + (-n % 4))
        return data[:n]

    def value(self, code: int):
        type_ = VALUE_TYPES.get(code)
        if type_ is None:
            raise AgentxError(f"value type {code}")
        if type_ == "int":
            return type_, struct.unpack("i", struct.pack("I", self.u32()))[0]
        if type_ in ("counter", "gauge", "timeticks"):
            return type_, self.u32()
        if type_ == "counter64":
            return type_, self.u64()
        if type_ in ("octets", "opaque"):
            return type_, self.octets()
        if type_ == "ipaddr":
            data = self.octets()
            return type_, socket.inet_ntoa(data) if len(data) == 4 else data
        if type_ == "oid":
            return type_, self.oid()[0]
        return type_, None

    def bindings(self):
        out = []
        while not self.at_end():
            code = self.u16()
            self.u16()
            name = self.oid()[0]
            out.append((name, self.value(code)))
        return out

    def ranges(self):
        out = []
        while not self.at_end():
            start, include = self.oid()
            end = self.oid()[0]
            out.append((start, include, end))
        return out


def decode_pdu(raw: bytes) -> dict:
    """One whole PDU (header and payload) into a dict (see the module text)."""
    version, type_, flags = raw[0], raw[1], raw[2]
    network = bool(flags & FLAG_NETWORK_BYTE_ORDER)
    e = ">" if network else "<"
    session, transaction, packet, length = struct.unpack(e + "IIII", raw[4:20])
    pdu = {"kind": KINDS.get(type_, f"type{type_}"), "type": type_, "flags": flags,
           "session_id": session, "transaction_id": transaction, "packet_id": packet,
           "network": network, "raw": raw}
    r = _In(raw[HEADER_SIZE:HEADER_SIZE + length], network)
    try:
        if version != 1:
            raise AgentxError(f"version {version}")
        if flags & FLAG_NON_DEFAULT_CONTEXT and type_ in CONTEXT_TYPES:
            pdu["context"] = r.octets()
        kind = pdu["kind"]
        if kind == "open":
            pdu["timeout"] = r.u8()
            r.take(3)
            pdu["id"] = r.oid()[0]
            pdu["descr"] = r.octets().decode("latin-1")
        elif kind == "close":
            pdu["reason"] = r.u8()
            r.take(3)
        elif kind in ("register", "unregister"):
            pdu["timeout"], pdu["priority"], pdu["range_subid"] = r.u8(), r.u8(), r.u8()
            r.take(1)
            pdu["subtree"] = r.oid()[0]
            pdu["upper_bound"] = r.u32() if pdu["range_subid"] else None
        elif kind in ("get", "getnext"):
            pdu["ranges"] = r.ranges()
        elif kind == "getbulk":
            pdu["non_repeaters"], pdu["max_repetitions"] = r.u16(), r.u16()
            pdu["ranges"] = r.ranges()
        elif kind in ("testset", "notify", "indexallocate", "indexdeallocate"):
            pdu["bindings"] = r.bindings()
        elif kind == "response":
            pdu["sys_uptime"], pdu["error"], pdu["index"] = r.u32(), r.u16(), r.u16()
            pdu["bindings"] = r.bindings()
        elif kind == "addagentcaps":
            pdu["id"] = r.oid()[0]
            pdu["descr"] = r.octets().decode("latin-1")
        elif kind == "removeagentcaps":
            pdu["id"] = r.oid()[0]
        elif kind.startswith("type"):
            raise AgentxError(f"PDU type {type_}")
        if not r.at_end():
            raise AgentxError("bytes after the last field")
    except AgentxError as ex:
        pdu["kind"] = "malformed"
        pdu["error"] = str(ex)
    return pdu


def split_pdus(buffer: bytes) -> tuple[list[dict], bytes, str | None]:
    """Whole PDUs at the front of a stream buffer, the rest, and why the
    stream cannot be framed any further (None while it can)."""
    pdus, pos = [], 0
    while len(buffer) - pos >= HEADER_SIZE:
        network = bool(buffer[pos + 2] & FLAG_NETWORK_BYTE_ORDER)
        length = struct.unpack((">" if network else "<") + "I", buffer[pos + 16:pos + 20])[0]
        if buffer[pos] != 1 or length % 4:
            return pdus, buffer[pos:], f"unframable header {buffer[pos:pos + 20].hex()}"
        end = pos + HEADER_SIZE + length
        if end > len(buffer):
            break
        pdus.append(decode_pdu(buffer[pos:end]))
        pos = end
    return pdus, buffer[pos:], None


# --------------------------------------------------------------------------
# The master


class Connection:
    """One accepted subagent connection."""

    def __init__(self, master: "FakeAgentxMaster", sock: socket.socket):
        self.master = master
        self.sock = sock
        self.received = bytearray()
        self.pdus: list[dict] = []
        self.eof = False
        self.broken: str | None = None   # why the stream could not be framed
        self.session_id: int | None = None
        self._pending = b""
        self._cond = master._cond
        self._send_lock = threading.Lock()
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
                pdus = []
                if self.broken is None:
                    pdus, self._pending, self.broken = split_pdus(self._pending + data)
                    self.pdus += pdus
                self._cond.notify_all()
            for pdu in pdus:
                self.master._react(self, pdu)

    def send(self, data: bytes) -> None:
        """Sends the bytes as they are, in one write."""
        with self._send_lock:
            self.sock.sendall(data)

    def close(self) -> None:
        """Closes the connection from the master's side (no Close PDU)."""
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
                    raise AssertionError(f"no {kind or 'PDU'} from the subagent within {timeout:g} s "
                                         f"(got {kinds}, eof={self.eof}, broken={self.broken})")
                self._cond.wait(min(left, 0.2))

    def wait_eof(self, timeout: float = 10) -> None:
        """Waits for the subagent to close its end."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.eof:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"the subagent kept the connection open for {timeout:g} s")
                self._cond.wait(min(left, 0.2))

    def wait_open(self, timeout: float = 15) -> int:
        """Waits for the session to be opened (and answered); its id."""
        self.wait_pdu("open", timeout)
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.session_id is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("the Open was never answered")
                self._cond.wait(min(left, 0.2))
            return self.session_id

    def request(self, pdu: bytes, timeout: float = 10) -> dict:
        """Sends a request and waits for the Response with its packet id."""
        packet = decode_pdu(pdu)["packet_id"]
        with self._cond:
            count = len(self.pdus)
        self.send(pdu)
        return self.wait_pdu("response", timeout, lambda p: p["packet_id"] == packet, after=count)


class FakeAgentxMaster:
    """Listens for subagents and answers their administrative PDUs itself
    (auto_answer): an Open gets a new session id, a Register the error in
    register_error (0: granted), an Unregister, Ping, Notify, AddAgentCaps
    or RemoveAgentCaps no error, a Close its Response. A PDU of a session
    that is not open gets notOpen. Answers go out in the byte order of the
    PDU they answer unless network is True or False."""

    def __init__(self, address: str = DEFAULT_SOCKET, auto_answer: bool = True,
                 register_error: int = NO_ERROR, network: bool | None = None,
                 mode: int = 0o666):
        self.address = address
        self.auto_answer = auto_answer
        self.register_error = register_error
        self.network = network
        self.mode = mode
        self.connections: list[Connection] = []
        self.uptime_start = time.monotonic()
        self._cond = threading.Condition()
        self._sock: socket.socket | None = None
        self._next_session = 1

    def start(self) -> "FakeAgentxMaster":
        if self.address.startswith("tcp:"):
            host, port = self.address[4:].rsplit(":", 1)
            self._sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET,
                                       socket.SOCK_STREAM)
            self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self._sock.bind((host.strip("[]"), int(port)))
        else:
            path = self.address[5:] if self.address.startswith("unix:") else self.address
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            if os.path.exists(path):
                os.unlink(path)
            self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._sock.bind(path)
            os.chmod(path, self.mode)
        self._sock.listen(8)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                sock, _ = self._sock.accept()
            except OSError:
                return
            with self._cond:
                self.connections.append(Connection(self, sock))
                self._cond.notify_all()

    def sys_uptime(self) -> int:
        return int((time.monotonic() - self.uptime_start) * 100) & 0xFFFFFFFF

    def _react(self, conn: Connection, pdu: dict) -> None:
        if not self.auto_answer:
            return
        kind = pdu["kind"]
        answer = None
        if kind == "open":
            with self._cond:
                session = self._next_session
                self._next_session += 1
            answer = response_pdu(pdu, session=session, sys_uptime=self.sys_uptime(),
                                  network=self.network)
            with self._cond:
                conn.session_id = session
                self._cond.notify_all()
        elif kind in ("register", "unregister", "ping", "notify", "close", "addagentcaps",
                      "removeagentcaps", "indexallocate", "indexdeallocate"):
            if pdu["session_id"] != conn.session_id:
                error = NOT_OPEN
            elif "context" in pdu:
                error = UNSUPPORTED_CONTEXT
            elif kind == "register":
                error = self.register_error
            else:
                error = NO_ERROR
            answer = response_pdu(pdu, error=error, sys_uptime=self.sys_uptime(),
                                  network=self.network)
        if answer is not None:
            try:
                conn.send(answer)
            except OSError:
                pass
            if kind == "close":
                conn.close()

    def wait_connection(self, timeout: float = 15, index: int = 0) -> Connection:
        """Connection number index (0 the first, 1 the reconnection...),
        waiting up to timeout seconds for it."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.connections) <= index:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no subagent connection #{index} within {timeout:g} s")
                self._cond.wait(min(left, 0.2))
            return self.connections[index]

    def stop(self) -> None:
        """Stops listening, closes every connection and removes the socket file."""
        if self._sock is not None:
            self._sock.close()
        for c in list(self.connections):
            c.close()
        if not self.address.startswith("tcp:"):
            path = self.address[5:] if self.address.startswith("unix:") else self.address
            try:
                os.unlink(path)
            except OSError:
                pass
