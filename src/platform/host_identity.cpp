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

namespace {

char TheMachineName[52];
char TheHostAddress[32];

}  // namespace

const char (&MachineName)[52] = TheMachineName;
const char (&HostAddress)[32] = TheHostAddress;

char (&MachineNameForTest())[52] { return TheMachineName; }
char (&HostAddressForTest())[32] { return TheHostAddress; }

void GetHostIdentity() {
  utsname names{};
  if (uname(&names) != 0) {
    TheHostAddress[0] = 0;
    std::snprintf(TheMachineName, sizeof TheMachineName, "%s", "Vexlor ZEL Computer");
    return;
  }
  std::snprintf(TheMachineName, sizeof TheMachineName, "%.51s", names.nodename);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(names.nodename, nullptr, &hints, &found);
  if (lookup == 0 && found != nullptr && found->ai_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, TheHostAddress, sizeof TheHostAddress);
  } else if (lookup == EAI_SYSTEM || lookup == EAI_MEMORY) {
    // The lookup itself failed (no descriptor, no memory): 127.0.0.1 would
    // send the logon and the community search to the wrong address unseen.
    FatalExit("cannot look up the host name %s: %s", names.nodename,
              lookup == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(lookup));
  } else {
    std::snprintf(TheHostAddress, sizeof TheHostAddress, "%s", "127.0.0.1");
    ReportProblem("host name %s has no IPv4 address (%s): using 127.0.0.1", names.nodename,
                  gai_strerror(lookup));
  }
  if (found != nullptr) freeaddrinfo(found);
}
