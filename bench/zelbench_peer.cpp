// zelbench_peer: the smallest SMUX peer (RFC 1227) there can be, the yardstick
// for the daemon's serve path. It opens a session with the local master,
// registers one subtree and answers every GET with the binding's own name and
// a fixed INTEGER, over one blocking socket: recv, send, nothing else.
//
//   zelbench_peer [-p PORT] SUBTREE PASSWORD [VALUE]
//       SUBTREE is numeric ("1.3.6.1.4.1.32473.1"), also the peer's identity;
//       VALUE (default 2) is the INTEGER every GET gets. GET-NEXT and SET
//       get noSuchName with the binding as it came. Runs until the master
//       closes the session.
// Exit status: 0 the master closed the session, 1 connection or protocol
// failure, 2 usage.
//
// Its own few lines of BER, not the daemon's codec: the yardstick shares
// nothing with what it measures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace {

constexpr int kDefaultPort = 199;
constexpr std::size_t kMaxPdu = 1500;

// Tags (RFC 1227 and RFC 1157).
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kPduOpen = 0x60;
constexpr uint8_t kPduClose = 0x41;
constexpr uint8_t kPduRReq = 0x62;
constexpr uint8_t kPduRRsp = 0x43;
constexpr uint8_t kPduSOut = 0x44;
constexpr uint8_t kPduGet = 0xA0;
constexpr uint8_t kPduGetNext = 0xA1;
constexpr uint8_t kPduResponse = 0xA2;
constexpr uint8_t kPduSet = 0xA3;

constexpr int kOpenVersion = 0;
constexpr int kPriorityAny = -1;
constexpr int kOperationReadWrite = 2;
constexpr int kCloseProtocolError = 3;
constexpr int kNoSuchName = 2;
constexpr uint8_t kLongLength2 = 0x82;  // two length bytes follow

// A PDU being written: TLVs appended in order, a constructed one's length
// patched when it is closed (always in the two-byte long form, which BER
// allows and the master reads).
struct Writer {
  std::array<uint8_t, kMaxPdu> bytes{};
  std::size_t len = 0;
  bool overflow = false;

  void Put(uint8_t b) {
    if (len < bytes.size()) bytes[len++] = b;
    else overflow = true;
  }
  void Put(std::span<const uint8_t> s) {
    for (uint8_t b : s) Put(b);
  }
  void Length(std::size_t n) {
    if (n < 0x80) {
      Put(static_cast<uint8_t>(n));
    } else {
      Put(kLongLength2);
      Put(static_cast<uint8_t>(n >> 8));
      Put(static_cast<uint8_t>(n));
    }
  }
  std::size_t Open(uint8_t tag) {
    Put(tag);
    Put(kLongLength2);
    Put(0);
    Put(0);
    return len;
  }
  void Close(std::size_t start) {
    if (overflow) return;
    const std::size_t n = len - start;
    bytes[start - 2] = static_cast<uint8_t>(n >> 8);
    bytes[start - 1] = static_cast<uint8_t>(n);
  }
  void Integer(uint8_t tag, int64_t v) {
    std::array<uint8_t, 8> be{};
    std::size_t n = 0;
    for (int shift = 56; shift >= 0; shift -= 8) be[n++] = static_cast<uint8_t>(v >> shift);
    std::size_t first = 0;  // minimal two's complement
    while (first < 7 && ((be[first] == 0x00 && (be[first + 1] & 0x80) == 0) ||
                         (be[first] == 0xFF && (be[first + 1] & 0x80) != 0)))
      ++first;
    Put(tag);
    Length(8 - first);
    Put(std::span<const uint8_t>(be).subspan(first));
  }
  void Octets(std::string_view s) {
    Put(kTagOctetString);
    Length(s.size());
    for (char c : s) Put(static_cast<uint8_t>(c));
  }
};

// One TLV read from a buffer.
struct Tlv {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;  // tag, length and content
};

// false when the buffer does not start with a whole TLV (*need says whether
// more bytes could complete it).
bool ReadTlv(std::span<const uint8_t> in, Tlv* out, bool* need = nullptr) {
  if (need != nullptr) *need = true;
  if (in.size() < 2) return false;
  std::size_t header = 2;
  std::size_t n = in[1];
  if (n & 0x80) {
    const std::size_t count = n & 0x7F;
    if (count == 0 || count > 2) {
      if (need != nullptr) *need = false;
      return false;
    }
    if (in.size() < 2 + count) return false;
    n = 0;
    for (std::size_t i = 0; i < count; ++i) n = (n << 8) | in[2 + i];
    header += count;
  }
  if (header + n > kMaxPdu) {
    if (need != nullptr) *need = false;
    return false;
  }
  if (in.size() < header + n) return false;
  out->tag = in[0];
  out->content = in.subspan(header, n);
  out->whole = in.first(header + n);
  return true;
}

// Numeric dotted text to BER identifier content; 0 when it does not parse.
std::size_t EncodeOid(const char* text, std::span<uint8_t> out) {
  std::array<uint32_t, 128> arcs{};
  std::size_t count = 0;
  for (const char* p = text; *p != '\0';) {
    if (*p == '.') ++p;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || errno != 0 || v > UINT32_MAX || count == arcs.size()) return 0;
    arcs[count++] = static_cast<uint32_t>(v);
    p = end;
    if (*p != '\0' && *p != '.') return 0;
  }
  if (count < 2 || arcs[0] > 2) return 0;
  std::size_t n = 0;
  auto arc = [&](uint32_t v) {
    std::array<uint8_t, 5> groups{};
    std::size_t g = 0;
    do {
      groups[g++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (g > 0) {
      if (n == out.size()) return false;
      --g;
      out[n++] = static_cast<uint8_t>(groups[g] | (g > 0 ? 0x80 : 0));
    }
    return true;
  };
  if (!arc(arcs[0] * 40 + arcs[1])) return 0;
  for (std::size_t i = 2; i < count; ++i)
    if (!arc(arcs[i])) return 0;
  return n;
}

int Sock = -1;

bool SendAll(const Writer& w) {
  if (w.overflow) return false;
  return send(Sock, w.bytes.data(), w.len, MSG_NOSIGNAL) == static_cast<ssize_t>(w.len);
}

// The answer to a GET (or noSuchName to anything else): the request's id and
// its first binding's name, as they came.
bool Answer(const Tlv& pdu, int64_t value) {
  Tlv id, status, index, list, bind, name;
  std::span<const uint8_t> rest = pdu.content;
  if (!ReadTlv(rest, &id)) return false;
  rest = rest.subspan(id.whole.size());
  if (!ReadTlv(rest, &status)) return false;
  rest = rest.subspan(status.whole.size());
  if (!ReadTlv(rest, &index)) return false;
  rest = rest.subspan(index.whole.size());
  if (!ReadTlv(rest, &list) || !ReadTlv(list.content, &bind) || !ReadTlv(bind.content, &name))
    return false;
  const bool get = pdu.tag == kPduGet;
  Writer w;
  const std::size_t response = w.Open(kPduResponse);
  w.Put(id.whole);
  w.Integer(kTagInteger, get ? 0 : kNoSuchName);
  w.Integer(kTagInteger, get ? 0 : 1);
  const std::size_t bindings = w.Open(kTagSequence);
  const std::size_t binding = w.Open(kTagSequence);
  w.Put(name.whole);
  if (get) w.Integer(kTagInteger, value);
  else w.Put(bind.content.subspan(name.whole.size()));
  w.Close(binding);
  w.Close(bindings);
  w.Close(response);
  return SendAll(w);
}

int Usage() {
  std::fputs("usage: zelbench_peer [-p PORT] SUBTREE PASSWORD [VALUE]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = kDefaultPort;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-p") == 0) {
    port = std::atoi(argv[i + 1]);
    i += 2;
  }
  if (argc - i < 2 || argc - i > 3 || port <= 0 || port > 65535) return Usage();
  std::array<uint8_t, 512> subtree{};
  const std::size_t subtreeLen = EncodeOid(argv[i], subtree);
  if (subtreeLen == 0) return Usage();
  const std::string_view password = argv[i + 1];
  const int64_t value = argc - i == 3 ? std::atoll(argv[i + 2]) : 2;

  Sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (Sock < 0 || connect(Sock, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) {
    std::perror("zelbench_peer: connect");
    return 1;
  }
  int on = 1;  // one send per PDU, as the daemon does
  (void)setsockopt(Sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const std::span<const uint8_t> oid = std::span<const uint8_t>(subtree).first(subtreeLen);
  Writer open;
  const std::size_t o = open.Open(kPduOpen);
  open.Integer(kTagInteger, kOpenVersion);
  open.Put(kTagOid);
  open.Length(oid.size());
  open.Put(oid);
  open.Octets("zelbench_peer");
  open.Octets(password);
  open.Close(o);
  Writer reg;
  const std::size_t r = reg.Open(kPduRReq);
  reg.Put(kTagOid);
  reg.Length(oid.size());
  reg.Put(oid);
  reg.Integer(kTagInteger, kPriorityAny);
  reg.Integer(kTagInteger, kOperationReadWrite);
  reg.Close(r);
  if (!SendAll(open) || !SendAll(reg)) {
    std::perror("zelbench_peer: send");
    return 1;
  }

  std::array<uint8_t, 2 * kMaxPdu> stream{};
  std::size_t fill = 0;
  for (;;) {
    const ssize_t got = recv(Sock, stream.data() + fill, stream.size() - fill, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fputs("zelbench_peer: the master closed the connection\n", stderr);
      return 1;
    }
    fill += static_cast<std::size_t>(got);
    std::size_t used = 0;
    for (;;) {
      Tlv pdu;
      bool need = true;
      if (!ReadTlv(std::span<const uint8_t>(stream).subspan(used, fill - used), &pdu, &need)) {
        if (!need) {
          std::fputs("zelbench_peer: malformed PDU\n", stderr);
          return 1;
        }
        break;
      }
      used += pdu.whole.size();
      switch (pdu.tag) {
        case kPduGet:
        case kPduGetNext:
        case kPduSet:
          if (!Answer(pdu, value)) {
            std::fputs("zelbench_peer: request not understood or answer not sent\n", stderr);
            return 1;
          }
          break;
        case kPduRRsp:
          if (!pdu.content.empty() && (pdu.content[0] & 0x80) != 0) {  // -1: refused
            std::fputs("zelbench_peer: registration refused\n", stderr);
            return 1;
          }
          break;
        case kPduSOut:
          break;
        case kPduClose:
          return 0;
        default: {
          Writer close;
          close.Integer(kPduClose, kCloseProtocolError);
          (void)SendAll(close);
          return 1;
        }
      }
    }
    std::memmove(stream.data(), stream.data() + used, fill - used);
    fill -= used;
  }
}
