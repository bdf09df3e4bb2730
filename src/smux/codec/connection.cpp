// The TCP session with the master agent: connect, open, register, the
// buffered non-blocking read of PDUs, responses, traps and close.
//
// Every PDU goes out in one send() of at most kSmuxMaxPduSize bytes; a send
// that takes less breaks the stream. The layer owns its descriptor: it closes
// it whenever it reports a failure after which the session forgets the
// descriptor, and smux_init closes whatever is still held, so nothing is left
// behind on a reconnection.
#include "smux/codec/connection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "smux/codec/ber.h"
#include "smux/codec/pdu.h"

namespace {

int TheSmuxErrno = 0;

constexpr int kDefaultSmuxPort = 199;

// The time-stamp of traps counts from here, the start of the process.
const std::chrono::steady_clock::time_point gStart = std::chrono::steady_clock::now();

int gFd = -1;
int gPort = 0;
bool gOpened = false;
Oid gIdentity;
std::array<uint8_t, kIpAddressOctets> gAgentAddr{};

// Received bytes not yet handed out: room for a whole PDU behind a partial one.
std::array<uint8_t, 2 * kSmuxMaxPduSize> gStream;
std::size_t gFill = 0;
SmuxPdu gPdu;
// The last read took less than the room it was given: the socket held
// nothing more then, so what comes later is the descriptor's readiness to say.
bool gLastReadShort = false;
uint64_t gReceived = 0;  // bytes taken from the socket, over every session

std::array<uint8_t, kSmuxMaxPduSize> gOut;
TrapPdu gTrap;

// After a PDU that gets no answer (commit-or-rollback, register response)
// the master often sends its next request at once; that small segment waits
// for the acknowledgement of the one before (Nagle), and the kernel delays
// ours about 40 ms when no answer carries it: acknowledge at once, or every
// SNMP request on the host waits that long.
void AcknowledgeNow(int fd) {
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

int Fail(int err) {
  TheSmuxErrno = err;
  return -1;
}

void Forget() {
  if (gFd >= 0) close(gFd);
  gFd = -1;
  gFill = 0;
  gLastReadShort = false;
  gOpened = false;
}

int ServicePort() {
  if (gPort > 0) return gPort;
  if (const servent* s = getservbyname("smux", "tcp")) return ntohs(static_cast<uint16_t>(s->s_port));
  return kDefaultSmuxPort;
}

// -1 error (errno set), else the number of bytes the socket took.
ssize_t SendOnce(std::size_t n) {
  ssize_t r;
  do {
    r = send(gFd, gOut.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sends the encoded PDU; on any failure the session is closed and forgotten.
int SendOrForget(std::size_t n) {
  if (n == 0) {
    Forget();
    return Fail(kSmuxYouLoseBig);
  }
  if (SendOnce(n) != static_cast<ssize_t>(n)) {
    Forget();
    return Fail(kSmuxSystemError);
  }
  return 0;
}

// The first IPv4 address of an interface that is up and not the loopback.
std::array<uint8_t, kIpAddressOctets> HostAddress() {
  std::array<uint8_t, kIpAddressOctets> addr{};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addr;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    sockaddr_in sin;
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    std::memcpy(addr.data(), &sin.sin_addr.s_addr, addr.size());  // network order already
    break;
  }
  freeifaddrs(list);
  return addr;
}

// 1 a PDU taken from the stream buffer into gPdu, 0 more bytes needed,
// -1 the stream holds something that is not a PDU we can take.
int TakeBuffered() {
  std::size_t headerLen = 0, contentLen = 0;
  int h = ber_peek_header(gStream.data(), gFill, &headerLen, &contentLen);
  if (h <= 0) return h;
  if (contentLen > kSmuxMaxPduSize || headerLen + contentLen > kSmuxMaxPduSize) return -1;
  std::size_t total = headerLen + contentLen;
  if (total > gFill) return 0;
  if (!decode_smux_pdu(gStream.data(), total, &gPdu)) return -1;
  std::memmove(gStream.data(), gStream.data() + total, gFill - total);
  gFill -= total;
  return 1;
}

}  // namespace

const int& smux_errno = TheSmuxErrno;

int& smux_errnoForTest() { return TheSmuxErrno; }

void smux_set_port(int port) { gPort = port; }

int smux_port() { return ServicePort(); }

int smux_descriptor() { return gFd; }

void smux_attach(int fd) {
  Forget();
  gFd = fd;
}

int smux_init(int debug) {
  Forget();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(kSmuxSystemError);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(ServicePort()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0 && errno != EINPROGRESS) {
    close(fd);
    return Fail(kSmuxSystemError);
  }
  // Each PDU is one send(): a trap followed by a response must not wait for
  // the master's acknowledgement of the trap.
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  gFd = fd;
  return fd;
}

int smux_simple_open(const Oid& identity, const char* description, const char* password,
                     int passwordLength) {
  if (gFd < 0) return Fail(kSmuxInvalidOperation);
  if (passwordLength < 0 || (password == nullptr && passwordLength > 0)) {
    Forget();
    return Fail(kSmuxParameterMissing);
  }
  // Not writable yet: the connection is still being made.
  pollfd p{gFd, POLLOUT, 0};
  int ready = poll(&p, 1, 0);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return Fail(kSmuxInProgress);
  int err = 0;
  socklen_t errLen = sizeof err;
  if (ready < 0 || getsockopt(gFd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
    Forget();
    return Fail(kSmuxSystemError);
  }
  std::size_t descriptionLen = description != nullptr ? std::strlen(description) : 0;
  if (descriptionLen > kSmuxMaxDescription) descriptionLen = kSmuxMaxDescription;
  std::size_t n = encode_open(gOut.data(), gOut.size(), identity,
                              reinterpret_cast<const uint8_t*>(description), descriptionLen,
                              reinterpret_cast<const uint8_t*>(password),
                              static_cast<std::size_t>(passwordLength));
  if (SendOrForget(n) != 0) return -1;
  gIdentity = identity;
  gAgentAddr = HostAddress();
  gOpened = true;
  return 0;
}

int smux_register(const Oid& subtree, int priority, int operation) {
  if (gFd < 0 || !gOpened) return Fail(kSmuxInvalidOperation);
  return SendOrForget(encode_register(gOut.data(), gOut.size(), subtree, priority, operation));
}

int smux_wait(SmuxPdu** pdu, int seconds) {
  // Never waits, whatever seconds says: the caller checks readiness itself.
  if (pdu == nullptr) return Fail(kSmuxParameterMissing);
  if (gFd < 0) return Fail(kSmuxInvalidOperation);
  bool emptied = false;  // a read of this call left the socket empty
  while (true) {
    int taken = TakeBuffered();
    if (taken > 0) {
      if (gPdu.tag == kPduSOut || gPdu.tag == kPduRRsp) AcknowledgeNow(gFd);
      *pdu = &gPdu;
      return 0;
    }
    if (taken < 0 || gFill == gStream.size()) {
      Forget();
      return Fail(kSmuxYouLoseBig);
    }
    if (emptied) return Fail(kSmuxInProgress);  // the rest of the PDU is not there yet
    const std::size_t room = gStream.size() - gFill;
    ssize_t r = recv(gFd, gStream.data() + gFill, room, MSG_DONTWAIT);
    if (r > 0) {
      gFill += static_cast<std::size_t>(r);
      gReceived += static_cast<uint64_t>(r);
      gLastReadShort = static_cast<std::size_t>(r) < room;
      emptied = gLastReadShort;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(kSmuxInProgress);
    Forget();  // end of stream or a read error
    return Fail(kSmuxSystemError);
  }
}

bool smux_stream_pending() {
  if (gFd < 0) return false;
  std::size_t headerLen = 0, contentLen = 0;
  const int h = ber_peek_header(gStream.data(), gFill, &headerLen, &contentLen);
  if (h < 0) return true;  // not a PDU: smux_wait reports it now
  if (h > 0) {
    if (contentLen > kSmuxMaxPduSize || headerLen + contentLen > kSmuxMaxPduSize) return true;
    if (headerLen + contentLen <= gFill) return true;  // a whole PDU
  }
  // Only part of a PDU, or nothing: more can only come from the socket.
  return !gLastReadShort || gFill == gStream.size();
}

uint64_t smux_bytes_received() { return gReceived; }

int smux_response(SnmpPdu* pdu) {
  if (pdu == nullptr) return Fail(kSmuxParameterMissing);
  if (gFd < 0) return Fail(kSmuxInvalidOperation);
  pdu->type = kPduResponse;
  std::size_t n = encode_snmp_pdu(gOut.data(), gOut.size(), *pdu);
  if (n == 0 && pdu->count >= 0 && pdu->count <= kMaxBindings) {
    // Too long for the master: tooBig, without the bindings that made it so.
    SnmpPdu& p = *pdu;
    int count = p.count, status = p.error_status, index = p.error_index;
    p.count = 0;
    p.error_status = kTooBig;
    p.error_index = 0;
    n = encode_snmp_pdu(gOut.data(), gOut.size(), p);
    p.count = count;
    p.error_status = status;
    p.error_index = index;
  }
  return SendOrForget(n);
}

int smux_trap(int generic, int specific, VarBind* list) {
  return smux_trap_from(gIdentity, generic, specific, list);
}

int smux_trap_from(const Oid& enterprise, int generic, int specific, VarBind* list) {
  if (gFd < 0 || !gOpened) return Fail(kSmuxInvalidOperation);
  gTrap.enterprise = enterprise;
  gTrap.agent_addr = gAgentAddr;
  gTrap.generic = generic;
  gTrap.specific = specific;
  auto elapsed = std::chrono::steady_clock::now() - gStart;
  gTrap.time_stamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / kMillisecondsPerTimeTick);
  std::size_t n = encode_trap(gOut.data(), gOut.size(), gTrap, list);
  if (n == 0) return Fail(kSmuxYouLoseBig);  // nothing sent: the session goes on
  ssize_t r = SendOnce(n);
  if (r == static_cast<ssize_t>(n)) return 0;
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fail(kSmuxCongestion);
  // Part of a PDU went out, or the socket failed: the stream is unusable. The
  // session may still hold the descriptor, so it stays allocated until the
  // next read reports the end of the stream.
  shutdown(gFd, SHUT_RDWR);
  return Fail(kSmuxSystemError);
}

int smux_close(int reason) {
  if (gFd < 0) return Fail(kSmuxInvalidOperation);
  std::size_t n = encode_close(gOut.data(), gOut.size(), reason);
  bool sent = n != 0 && SendOnce(n) == static_cast<ssize_t>(n);
  Forget();
  return sent ? 0 : Fail(kSmuxSystemError);
}
