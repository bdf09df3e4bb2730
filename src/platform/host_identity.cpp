// The host's own name and IPv4 address, as the UPS service and the host's
// agent know it.
#include "platform/host_identity.h"

#include <arpa/inet.h>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

char MachineName[52];
char HostAddress[32];

void GetHostIdentity() {
  utsname names{};
  if (uname(&names) != 0) {
    HostAddress[0] = 0;
    std::snprintf(MachineName, sizeof MachineName, "%s", "Vexlor ZEL Computer");
    return;
  }
  std::snprintf(MachineName, sizeof MachineName, "%.51s", names.nodename);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(names.nodename, nullptr, &hints, &found) == 0 && found != nullptr &&
      found->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, HostAddress, sizeof HostAddress);
  } else {
    std::snprintf(HostAddress, sizeof HostAddress, "%s", "127.0.0.1");
  }
  if (found != nullptr) freeaddrinfo(found);
}
