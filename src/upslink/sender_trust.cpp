// Owner checks of the UPS service's replies: the sockets table for UDP on a
// local address, the kernel's credentials for the UNIX transport.
#include "upslink/sender_trust.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "upslink/endpoints.h"

namespace {

constexpr uint32_t kRootUid = 0;
// How long a look at the sockets table holds: a believed socket for a few
// seconds, a refused one for one (so a service that starts after a squatter
// left is taken soon). Within the hold every datagram still asks the kernel
// which socket owns the address (one netlink round trip, no table read): a
// socket other than the one the table showed is looked at again at once, so
// a service that stopped and a squatter that took its port are seen before
// the squatter's first reply is taken. The hold only bounds how long a
// second socket sharing the port (SO_REUSEADDR) may go unseen.
constexpr int64_t kTrustedHoldNs = 5'000'000'000;
constexpr int64_t kRefusedHoldNs = 1'000'000'000;
// One entry per node address at most (the node table has 64).
constexpr int kSenderCache = 64;
constexpr std::size_t kTableChunk = 4096;
constexpr std::size_t kTableLine = 256;

int64_t ServiceUid = -1;

enum class Verdict : uint8_t { Trusted, Foreign, Unbound, Unreadable };

struct CachedSender {
  bool used;
  uint32_t address;  // network byte order
  uint16_t port;     // network byte order
  Verdict verdict;
  uint32_t owner;    // the foreign owner (or the errno of an unreadable table), for the report
  int64_t checkedNs;
  bool reported;     // this refusal was reported
  uint64_t socketInode;  // the owning socket at the last look (0 none or unknown)
};

CachedSender Cache[kSenderCache];
int NextVictim = 0;

// The last UNIX refusal reported, so a stream of datagrams gives one line.
bool UnixReported = false;
uint32_t UnixReportedUid = 0;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The netlink socket for the kernel's socket lookups; -1 not open yet.
int DiagSocket = -1;
uint32_t DiagSequence = 0;

bool OpenDiagSocket() {
  if (DiagSocket >= 0) return true;
  DiagSocket = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  return DiagSocket >= 0;
}

bool Believed(uint32_t uid) {
  return uid == kRootUid || (ServiceUid >= 0 && uid == static_cast<uint64_t>(ServiceUid));
}

// An address is this host's when a socket can be bound to it.
bool IsLocalAddress(uint32_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: look at the table, the safe side
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_addr.s_addr = address;
  probe.sin_port = 0;
  const bool local = bind(fd, reinterpret_cast<const sockaddr*>(&probe), sizeof probe) == 0 ||
                     errno != EADDRNOTAVAIL;
  close(fd);
  return local;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ReadHex(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 16) return false;
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexValue(c);
    if (digit < 0) return false;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  *out = value;
  return true;
}

bool ReadDecimal(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  *out = value;
  return true;
}

// The next blank-separated field of the line.
std::string_view NextField(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\n') ++end;
  const std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

struct TableLook {
  uint32_t address;
  uint16_t port;  // host order
  bool found;
  bool foreign;
  uint32_t foreignUid;
  int unreadable;  // errno of the IPv4 table's open, 0 when it was read
};

void Consider(std::string_view line, bool v6, TableLook* look) {
  UdpSocketEntry entry{};
  if (!ParseUdpSocketLine(line, v6, &entry)) return;
  if (entry.port != look->port) return;
  if (entry.address != look->address && entry.address != 0) return;
  look->found = true;
  if (!Believed(entry.uid) && !look->foreign) {
    look->foreign = true;
    look->foreignUid = entry.uid;
  }
}

// Reads one sockets table in fixed pieces, a line at a time.
void ScanTable(const char* path, bool v6, TableLook* look) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!v6) look->unreadable = errno;  // the IPv6 one is missing without IPv6
    return;
  }
  char chunk[kTableChunk];
  char line[kTableLine];
  std::size_t length = 0;
  bool overlong = false;
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (!overlong) Consider(std::string_view(line, length), v6, look);
        length = 0;
        overlong = false;
      } else if (length < sizeof line) {
        line[length++] = c;
      } else {
        overlong = true;
      }
    }
  }
  if (length > 0 && !overlong) Consider(std::string_view(line, length), v6, look);
  close(fd);
}

Verdict LookAtSockets(uint32_t address, uint16_t portNet, uint32_t* foreignUid) {
  TableLook look{address, ntohs(portNet), false, false, 0, 0};
  ScanTable("/proc/net/udp", false, &look);
  ScanTable("/proc/net/udp6", true, &look);
  if (look.foreign) {
    *foreignUid = look.foreignUid;
    return Verdict::Foreign;
  }
  if (look.unreadable != 0) {
    *foreignUid = static_cast<uint32_t>(look.unreadable);
    return Verdict::Unreadable;
  }
  return look.found ? Verdict::Trusted : Verdict::Unbound;
}

}  // namespace

int64_t OwningSocketInode(uint32_t address, uint16_t portNet) {
  if (!OpenDiagSocket()) return -1;
  // The kernel's own lookup of the socket that gets a datagram sent to the
  // address and port: the one the service's replies come from.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++DiagSequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_UDP;
  message.request.idiag_states = ~0u;
  // The kernel names the looked-up socket's own end "dst" here.
  message.request.id.idiag_dst[0] = address;
  message.request.id.idiag_dport = portNet;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(DiagSocket, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return -1;
  // The kernel answers within the send: the answer is queued when it returns.
  alignas(nlmsghdr) uint8_t answer[1024];
  for (;;) {
    const ssize_t n = recv(DiagSocket, answer, sizeof answer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return -1;
    nlmsghdr header{};
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_seq != DiagSequence) continue;  // a late answer to an earlier question
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error{};
      if (static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof error)) return -1;
      std::memcpy(&error, NLMSG_DATA(answer), sizeof error);
      return error.error == -ENOENT ? 0 : -1;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        static_cast<std::size_t>(n) < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return -1;
    inet_diag_msg found{};
    std::memcpy(&found, NLMSG_DATA(answer), sizeof found);
    return found.idiag_inode;
  }
}

namespace {

void ReportRefusal(const CachedSender& entry) {
  char address[INET_ADDRSTRLEN] = "?";
  in_addr in{};
  in.s_addr = entry.address;
  inet_ntop(AF_INET, &in, address, sizeof address);
  if (entry.verdict == Verdict::Foreign) {
    ReportProblem(
        "refusing UPS service replies from %s:%u: a socket there belongs to uid %u, not to root "
        "or the service_user of the settings; another local program holds the service's address",
        address, ntohs(entry.port), entry.owner);
  } else if (entry.verdict == Verdict::Unreadable) {
    ReportProblem("refusing UPS service replies from %s:%u: cannot read /proc/net/udp to see whose "
                  "socket sent them: %s",
                  address, ntohs(entry.port), std::strerror(static_cast<int>(entry.owner)));
  } else {
    ReportProblem("refusing UPS service replies from %s:%u: no socket of this host is bound there",
                  address, ntohs(entry.port));
  }
}

bool UdpSenderTrusted(const sockaddr_in& from) {
  const int64_t now = NowNs();
  CachedSender* entry = nullptr;
  for (CachedSender& c : Cache) {
    if (c.used && c.address == from.sin_addr.s_addr && c.port == from.sin_port) {
      entry = &c;
      break;
    }
  }
  if (entry != nullptr) {
    const int64_t hold = entry->verdict == Verdict::Trusted ? kTrustedHoldNs : kRefusedHoldNs;
    // A kernel that cannot say which socket it is (no socket diagnostics)
    // gets the table read for every datagram.
    const int64_t inode = OwningSocketInode(from.sin_addr.s_addr, from.sin_port);
    const bool sameSocket = inode > 0 && static_cast<uint64_t>(inode) == entry->socketInode;
    if (sameSocket && now - entry->checkedNs < hold) return entry->verdict == Verdict::Trusted;
  } else {
    if (!IsLocalAddress(from.sin_addr.s_addr)) return true;
    entry = &Cache[NextVictim];
    NextVictim = (NextVictim + 1) % kSenderCache;
    *entry = CachedSender{true, from.sin_addr.s_addr, from.sin_port, Verdict::Trusted, 0, 0, false,
                          0};
  }
  const Verdict before = entry->verdict;
  const uint32_t ownerBefore = entry->owner;
  uint32_t owner = 0;
  // The owner asked before the table is read: a socket that comes between
  // the two differs at the next datagram and is looked at then.
  const int64_t inode = OwningSocketInode(from.sin_addr.s_addr, from.sin_port);
  entry->socketInode = inode > 0 ? static_cast<uint64_t>(inode) : 0;
  entry->verdict = LookAtSockets(from.sin_addr.s_addr, from.sin_port, &owner);
  entry->owner = owner;
  entry->checkedNs = now;
  if (entry->verdict == Verdict::Trusted) {
    if (entry->reported) ReportProblem("UPS service replies from this host are taken again");
    entry->reported = false;
    return true;
  }
  if (!entry->reported || before != entry->verdict || ownerBefore != owner) {
    ReportRefusal(*entry);
    entry->reported = true;
  }
  return false;
}

bool UnixSenderTrusted(const LinkSender& sender) {
  if (sender.credentials && Believed(sender.uid)) return true;
  const uint32_t uid = sender.credentials ? sender.uid : UINT32_MAX;
  if (!UnixReported || uid != UnixReportedUid) {
    if (sender.credentials)
      ReportProblem("refusing UPS service replies on %s: sent by uid %u (pid %d), not by root or "
                    "the service_user of the settings",
                    sender.un.sun_path, sender.uid, static_cast<int>(sender.pid));
    else
      ReportProblem("refusing UPS service replies on %s: the sender's credentials are missing",
                    sender.un.sun_path);
    UnixReported = true;
    UnixReportedUid = uid;
  }
  return false;
}

}  // namespace

void SetServiceUid(int64_t uid) { ServiceUid = uid; }

bool SetServiceUser(const char* name, char* reason, std::size_t reasonSize) {
  if (name == nullptr || name[0] == '\0') {
    ServiceUid = -1;
    return true;
  }
  passwd entry{};
  passwd* found = nullptr;
  char store[4096];
  const int error = getpwnam_r(name, &entry, store, sizeof store, &found);
  if (error != 0 || found == nullptr) {
    std::snprintf(reason, reasonSize, "service_user %s: %s", name,
                  error != 0 ? std::strerror(error) : "no such user");
    return false;
  }
  ServiceUid = found->pw_uid;
  return true;
}

void ResetSenderTrust() {
  for (CachedSender& c : Cache) c = CachedSender{};
  if (DiagSocket >= 0) close(DiagSocket);
  DiagSocket = -1;
  NextVictim = 0;
  UnixReported = false;
}

bool SenderTrusted(const LinkSender& sender) {
  if (IPCTransport == LinkTransportKind::Unix) return UnixSenderTrusted(sender);
  return UdpSenderTrusted(sender.in);
}

bool ParseUdpSocketLine(std::string_view line, bool v6, UdpSocketEntry* out) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
  const std::string_view slot = NextField(line);
  if (slot.empty() || slot.back() != ':') return false;
  const std::string_view local = NextField(line);
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view addressText = local.substr(0, colon);
  uint64_t port = 0;
  if (!ReadHex(local.substr(colon + 1), &port) || port > 0xFFFF) return false;
  for (int skip = 0; skip < 5; ++skip) {
    if (NextField(line).empty()) return false;  // rem_address st queues timer retrnsmt
  }
  uint64_t uid = 0;
  if (!ReadDecimal(NextField(line), &uid) || uid > UINT32_MAX) return false;

  // The table prints each 32-bit word of the address as the host reads it
  // from memory, so the word read back is the address in network order.
  uint64_t word = 0;
  if (!v6) {
    if (addressText.size() != 8 || !ReadHex(addressText, &word)) return false;
    out->address = static_cast<uint32_t>(word);
  } else {
    if (addressText.size() != 32) return false;
    uint32_t words[4];
    for (int i = 0; i < 4; ++i) {
      if (!ReadHex(addressText.substr(static_cast<std::size_t>(i) * 8, 8), &word)) return false;
      words[i] = static_cast<uint32_t>(word);
    }
    const bool wildcard = (words[0] | words[1] | words[2] | words[3]) == 0;
    const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF);
    if (!wildcard && !mapped) return false;
    out->address = words[3];
  }
  out->port = static_cast<uint16_t>(port);
  out->uid = static_cast<uint32_t>(uid);
  return true;
}
