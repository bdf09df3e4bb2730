// The choice between the SMUX and the AgentX session.
#include "core/session_choice.h"

#include <sys/stat.h>

#include "agentx/connection.h"
#include "agentxsession/session.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "session/driver.h"
#include "smux/session.h"

namespace {

struct AutoChoice {
  AgentxAddress address;
  bool havePeer = false;  // a SMUX peer entry was there at start-up
};
AutoChoice Choice;

// A TCP master cannot be seen without connecting: it counts as there.
bool AgentxSocketThere() {
  if (Choice.address.tcp) return true;
  struct stat st{};
  return stat(Choice.address.path, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Without a session, the way in is chosen again before the next attempt
// (the driver asks, and hangs one transport up to start the other).
const SessionTransport* Wanted() {
  return AgentxSocketThere() || !Choice.havePeer ? &AgentxSessionTransport() : &SmuxSessionTransport();
}

void StartAutoSession() {
  Choice.address = AgentxAddressOf(DaemonSettings.agentx_socket);
  KeepAgentxAddress(Choice.address);  // for a switch to AgentX later
  const SmuxPeer* entry = getsmuxEntrybyname(kPeerName);
  if (entry != nullptr) {
    keep_smux_peer(*entry);  // for a switch to SMUX later
    Choice.havePeer = true;
  }
  // Either start brings the agent core up and the driver over its transport.
  if (Wanted() == &AgentxSessionTransport()) StartAgentxSession(Choice.address);
  else start_smux_peer(entry);
  SetSessionChooser(Wanted);
}

}  // namespace

SessionProtocol SessionInUse() {
  switch (DaemonSettings.master_protocol) {
    case MasterProtocol::Smux: return SessionProtocol::Smux;
    case MasterProtocol::Agentx: return SessionProtocol::Agentx;
    case MasterProtocol::Auto: break;
  }
  return SessionDriver.transport == &SmuxSessionTransport() ? SessionProtocol::Smux
                                                            : SessionProtocol::Agentx;
}

bool SessionUp() { return SessionDriverUp(); }

void StartChosenSession() {
  switch (DaemonSettings.master_protocol) {
    case MasterProtocol::Smux: setup_smux_peer(); return;
    case MasterProtocol::Agentx:
      StartAgentxSession(AgentxAddressOf(DaemonSettings.agentx_socket));
      return;
    case MasterProtocol::Auto: StartAutoSession(); return;
  }
}
