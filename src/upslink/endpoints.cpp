// Datagram endpoints towards the UPS service (UDP, or a UNIX datagram socket
// when UDP cannot be used), single-message send and receive, and the host's
// own name and address.
#include "upslink/endpoints.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/wait.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/sender_trust.h"
#include "upslink/link_store.h"

namespace {

LinkTransportKind TheIPCTransport = LinkTransportKind::Udp;
uint16_t TheServicePort = htons(kDefaultServicePort);
int TheRequestEndpoint = -1;
int TheLogonEndpoint = -1;
bool TheLinkInitialised = false;
int64_t TheLinkReceivePause = 2000000;

}  // namespace

const LinkTransportKind& IPCTransport = TheIPCTransport;
const uint16_t& ServicePort = TheServicePort;
const int& RequestEndpoint = TheRequestEndpoint;
const int& LogonEndpoint = TheLogonEndpoint;
const bool& LinkInitialised = TheLinkInitialised;
const int64_t& LinkReceivePause = TheLinkReceivePause;

LinkTransportKind& IPCTransportForTest() { return TheIPCTransport; }
uint16_t& ServicePortForTest() { return TheServicePort; }
int& RequestEndpointForTest() { return TheRequestEndpoint; }
int& LogonEndpointForTest() { return TheLogonEndpoint; }
bool& LinkInitialisedForTest() { return TheLinkInitialised; }
int64_t& LinkReceivePauseForTest() { return TheLinkReceivePause; }

namespace {

bool UdpUnavailable = false;
bool UdpForcedOff = false;
bool RequestEndpointOpen = false;
bool LogonEndpointOpen = false;  // only when it is a descriptor of its own
sockaddr_un UnixServiceAddress{};
sockaddr_un UnixOwnAddress{};
char UnixServicePathText[sizeof(sockaddr_un::sun_path)] = "/tmp/s.ux7";

constexpr char kOwnPathTemplate[] = "/tmp/ux7XXXXXX";
constexpr int kOwnPathAttempts = 100;

void SetUnixAddress(sockaddr_un* address, const char* path) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  std::snprintf(address->sun_path, sizeof address->sun_path, "%s", path);
}

// Fills the six X of the template with random letters and digits.
void MakeOwnPath(char* path, std::size_t size) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::snprintf(path, size, "%s", kOwnPathTemplate);
  uint8_t random[6];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    static unsigned counter = 0;
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + ++counter * 40503u;
    for (auto& r : random) r = static_cast<uint8_t>(seed >>= 5);
  }
  char* x = path + std::strlen(path) - 6;
  for (int i = 0; i < 6; ++i) x[i] = kChars[random[i] % (sizeof kChars - 1)];
}

int OpenUnixEndpoint() {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Every datagram then carries its sender's ids, which only the kernel sets.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    close(fd);
    return -1;
  }
  SetUnixAddress(&UnixServiceAddress, UnixServicePathText);
  for (int attempt = 0; attempt < kOwnPathAttempts; ++attempt) {
    char path[sizeof kOwnPathTemplate];
    MakeOwnPath(path, sizeof path);
    SetUnixAddress(&UnixOwnAddress, path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&UnixOwnAddress), sizeof UnixOwnAddress) == 0)
      return fd;
    if (errno != EADDRINUSE) break;
  }
  close(fd);
  return -1;
}

int OpenUdpEndpoint() {
  int fd = UdpForcedOff ? -1 : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    UdpUnavailable = true;
    return -1;
  }
  TheIPCTransport = LinkTransportKind::Udp;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    close(fd);
    UdpUnavailable = true;
    return -1;
  }
  return fd;
}

// One non-blocking read: 1 with a datagram of at least one byte, 0 for an
// empty endpoint (errno EAGAIN), -1 for anything else. On the UNIX transport
// the kernel adds the sender's credentials (SO_PASSCRED).
int ReadOne(int endpoint, uint8_t* buffer, LinkSender* sender) {
  LinkSender from{};
  sockaddr_storage address{};
  iovec data{buffer, kLinkMessageSize};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = recvmsg(endpoint, &message, MSG_CMSG_CLOEXEC);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  if (n == 0) return -1;
  const socklen_t length = message.msg_namelen;
  // A short datagram carries nothing past its end: no bytes of an earlier one.
  if (n < kLinkMessageSize) std::memset(buffer + n, 0, static_cast<std::size_t>(kLinkMessageSize - n));
  if (address.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    std::memcpy(&from.in, &address, sizeof from.in);
  } else if (address.ss_family == AF_UNIX) {
    from.un.sun_family = AF_UNIX;
    std::size_t pathBytes = length > offsetof(sockaddr_un, sun_path)
                                ? length - offsetof(sockaddr_un, sun_path)
                                : 0;
    if (pathBytes > sizeof from.un.sun_path - 1) pathBytes = sizeof from.un.sun_path - 1;
    std::memcpy(from.un.sun_path, reinterpret_cast<const sockaddr_un*>(&address)->sun_path,
                pathBytes);
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      from.credentials = true;
      from.uid = credentials.uid;
      from.pid = credentials.pid;
    }
  }
  if (sender != nullptr) *sender = from;
  return 1;
}

}  // namespace

int OpenIPCEndpoint() {
  int fd = -1;
  if (!UdpUnavailable) fd = OpenUdpEndpoint();
  if (UdpUnavailable) {
    TheIPCTransport = LinkTransportKind::Unix;
    fd = OpenUnixEndpoint();
    if (fd < 0) return -1;
  }
  if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int InitIPCModule() {
  SetFatalExitAction(CloseIPCModule);
  SlotCursorStore() = kRequestSlots;
  const servent* entry = getservbyname("ux7", "udp");
  TheServicePort = entry != nullptr ? static_cast<uint16_t>(entry->s_port) : htons(kDefaultServicePort);

  TheRequestEndpoint = OpenIPCEndpoint();
  if (RequestEndpoint < 0) return IPC_OPENFAIL;
  RequestEndpointOpen = true;
  if (IPCTransport == LinkTransportKind::Udp) {
    TheLogonEndpoint = OpenIPCEndpoint();
    if (LogonEndpoint < 0) return IPC_OPENFAIL;
    if (IPCTransport != LinkTransportKind::Udp) {
      // UDP failed between the two opens: a UNIX logon endpoint beside a UDP
      // request endpoint could reach no service.
      close(LogonEndpoint);
      TheLogonEndpoint = -1;
      TheIPCTransport = LinkTransportKind::Udp;
      return IPC_OPENFAIL;
    }
    int on = 1;
    (void)setsockopt(LogonEndpoint, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    LogonEndpointOpen = true;
  } else {
    TheLogonEndpoint = TheRequestEndpoint;
  }
  if (IPCTransport == LinkTransportKind::Udp) GetHostIdentity();
  ResetSenderTrust();
  ResetRequestTable();
  TheLinkInitialised = true;
  return 0;
}

bool SendIPCMessage(int endpoint, const char* addressText, const uint8_t* message) {
  if (endpoint < 0) return false;
  ssize_t sent;
  if (IPCTransport == LinkTransportKind::Udp) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(addressText != nullptr ? addressText : "");
    to.sin_port = ServicePort;
    sent = sendto(endpoint, message, kLinkMessageSize, 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
  } else {
    sent = sendto(endpoint, message, kLinkMessageSize, 0,
                  reinterpret_cast<const sockaddr*>(&UnixServiceAddress), sizeof UnixServiceAddress);
  }
  return sent == kLinkMessageSize;
}

int ReceiveLinkMessageWithin(int endpoint, uint8_t* buffer, LinkSender* sender,
                            int64_t pauseMicroseconds) {
  if (endpoint < 0) return 0;
  int got = ReadOne(endpoint, buffer, sender);
  if (got != 0) return got > 0 ? 1 : 0;
  if (pauseMicroseconds <= 0) return 0;
  // The pause ends early when a datagram arrives; that datagram is then read.
  if (!WaitMicroseconds(pauseMicroseconds, endpoint)) return 0;
  return ReadOne(endpoint, buffer, sender) > 0 ? 1 : 0;
}

int ReceiveIPCMessage(int endpoint, uint8_t* buffer, LinkSender* sender) {
  return ReceiveLinkMessageWithin(endpoint, buffer, sender, LinkReceivePause);
}

int ReceiveLinkMessageNow(int endpoint, uint8_t* buffer, LinkSender* sender) {
  return ReceiveLinkMessageWithin(endpoint, buffer, sender, 0);
}

void CloseIPCModule() {
  TheLinkInitialised = false;
  if (RequestEndpointOpen) {
    RequestEndpointOpen = false;
    close(RequestEndpoint);
  }
  if (LogonEndpointOpen) {
    LogonEndpointOpen = false;
    close(LogonEndpoint);
  }
  TheRequestEndpoint = TheLogonEndpoint = -1;
}

bool SenderIs(const LinkSender& sender, const char* addressText) {
  if (IPCTransport == LinkTransportKind::Unix) {
    return sender.un.sun_family == AF_UNIX &&
           strncmp(sender.un.sun_path, UnixServicePathText, sizeof sender.un.sun_path) == 0 &&
           SenderTrusted(sender);
  }
  if (addressText == nullptr || sender.in.sin_family != AF_INET) return false;
  in_addr expected{};
  // Only a well-formed dotted address names a node.
  if (inet_aton(addressText, &expected) == 0) return false;
  return sender.in.sin_addr.s_addr == expected.s_addr && sender.in.sin_port == ServicePort &&
         SenderTrusted(sender);
}

void ForceUnixTransport(bool on) {
  UdpForcedOff = on;
  if (!on) UdpUnavailable = false;
}

void SetUnixServicePath(const char* path) {
  std::snprintf(UnixServicePathText, sizeof UnixServicePathText, "%s", path);
  SetUnixAddress(&UnixServiceAddress, UnixServicePathText);
}

const char* UnixOwnPath() { return UnixOwnAddress.sun_path; }
