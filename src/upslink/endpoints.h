// Datagram endpoints towards the UPS service, and the host's own identity.
#pragma once
#include <cstdint>
#include <netinet/in.h>
#include <sys/un.h>

#include "platform/host_identity.h"  // GetHostIdentity, run by InitIPCModule

enum class LinkTransportKind : uint8_t { Udp, Unix };

struct LinkSender {       // who sent a received datagram
  sockaddr_in in{};      // UDP
  sockaddr_un un{};      // UNIX
  bool credentials = false;  // UNIX: the kernel gave the sending process's ids
  uint32_t uid = 0;
  int32_t pid = 0;
};

inline constexpr uint16_t kDefaultServicePort = 3069;
inline constexpr const char* kServiceSocketPath = "/tmp/s.ux7";

extern const LinkTransportKind& IPCTransport;
extern const uint16_t& ServicePort;     // network byte order
extern const int& RequestEndpoint;
extern const int& LogonEndpoint;
extern const bool& LinkInitialised;

int InitIPCModule();             // 0 or IPC_OPENFAIL
int OpenIPCEndpoint();
bool SendIPCMessage(int endpoint, const char* addressText, const uint8_t* message);
// 1 when a datagram was read; 0 otherwise. An empty endpoint pauses 2 s,
// ending early (and reading) when a datagram arrives.
int ReceiveIPCMessage(int endpoint, uint8_t* buffer, LinkSender* sender);
// Same, without the pause: 0 at once when nothing is waiting.
int ReceiveLinkMessageNow(int endpoint, uint8_t* buffer, LinkSender* sender);
// Same, with a pause of the given length (0: none).
int ReceiveLinkMessageWithin(int endpoint, uint8_t* buffer, LinkSender* sender,
                            int64_t pauseMicroseconds);
// The pause of an empty read, 2 s (tests shorten it).
extern const int64_t& LinkReceivePause;
void CloseIPCModule();
// The sender is the given node address at the service port (UDP), or the
// service socket (UNIX), and, for a service on this host, one the daemon
// believes (SenderTrusted).
bool SenderIs(const LinkSender& sender, const char* addressText);
// Tests: pretend UDP cannot be used (off also forgets that UDP failed).
void ForceUnixTransport(bool on);
// Tests: the service socket path of the UNIX transport (normally /tmp/s.ux7).
void SetUnixServicePath(const char* path);
// The path the UNIX endpoint is bound to (empty before one was opened).
const char* UnixOwnPath();
