// The host's own name and IPv4 address, as the UPS service and the host's
// agent know it.
#include "platform/host_identity.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include "platform/process.h"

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
  const int lookup = getaddrinfo(names.nodename, nullptr, &hints, &found);
  if (lookup == 0 && found != nullptr && found->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, HostAddress, sizeof HostAddress);
  } else if (lookup == EAI_SYSTEM || lookup == EAI_MEMORY) {
    // The lookup itself failed (no descriptor, no memory): 127.0.0.1 would
    // send the logon and the community search to the wrong address unseen.
    FatalExit("cannot look up the host name %s: %s", names.nodename,
              lookup == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup));
  } else {
    std::snprintf(HostAddress, sizeof HostAddress, "%s", "127.0.0.1");
    ReportProblem("host name %s has no IPv4 address (%s): using 127.0.0.1", names.nodename,
                  gai_strerror(lookup));
  }
  if (found != nullptr) freeaddrinfo(found);
}
