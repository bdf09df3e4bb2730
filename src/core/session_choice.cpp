// The choice between the SMUX and the AgentX session.
#include "core/session_choice.h"

#include <sys/stat.h>

#include "agentx/connection.h"
#include "agentxsession/session.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "smux/session.h"

namespace {

enum class InUse : bool { Smux, Agentx };

struct AutoChoice {
  AgentxAddress address;
  SmuxPeer peer{};
  bool havePeer = false;  // a SMUX peer entry was there at start-up
  InUse inUse = InUse::Agentx;
  WaitSessionHooks hooks{};  // those of the session in use
};
AutoChoice Choice;

// A TCP master cannot be seen without connecting: it counts as there.
bool AgentxSocketThere() {
  if (Choice.address.tcp) return true;
  struct stat st{};
  return stat(Choice.address.path, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool InUseDown() {
  return Choice.inUse == InUse::Smux ? SmuxDescriptor == -1 : AgentxSessionDown();
}

int AutoDescriptor() { return Choice.hooks.descriptor != nullptr ? Choice.hooks.descriptor() : -1; }
SessionInterest AutoInterest() {
  return Choice.hooks.interest != nullptr ? Choice.hooks.interest() : SessionInterest::None;
}
uint64_t AutoTaken() { return Choice.hooks.taken != nullptr ? Choice.hooks.taken() : 0; }
void AutoServe();
void AutoTick() {
  if (InUseDown() || Choice.hooks.tick == nullptr) return AutoServe();
  Choice.hooks.tick();
}

void Use(InUse which) {
  Choice.inUse = which;
  if (which == InUse::Agentx) AttachAgentxSession(Choice.address);
  else attach_smux_peer(&Choice.peer);
  Choice.hooks = CurrentWaitSessionHooks();
  SetWaitSessionHooks(WaitSessionHooks{AutoDescriptor, AutoInterest, AutoServe, AutoTaken, AutoTick});
}

// Without a session, the way in is chosen again before the next attempt.
void AutoServe() {
  if (InUseDown()) {
    const InUse wanted = AgentxSocketThere() || !Choice.havePeer ? InUse::Agentx : InUse::Smux;
    if (wanted != Choice.inUse) {
      if (Choice.inUse == InUse::Smux) smux_hangup_action();
      Use(wanted);
      return;
    }
  }
  if (Choice.hooks.serve != nullptr) Choice.hooks.serve();
}

void StartAutoSession() {
  Choice.address = AgentxAddressOf(DaemonSettings.agentx_socket);
  if (const SmuxPeer* entry = getsmuxEntrybyname(kPeerName); entry != nullptr) {
    Choice.peer = *entry;
    Choice.havePeer = true;
  }
  // Either start brings the agent core up; the hooks are then wrapped.
  if (AgentxSocketThere() || !Choice.havePeer) {
    StartAgentxSession(DaemonSettings.agentx_socket);
    Choice.inUse = InUse::Agentx;
  } else {
    start_smux_peer(&Choice.peer);
    Choice.inUse = InUse::Smux;
  }
  Choice.hooks = CurrentWaitSessionHooks();
  SetWaitSessionHooks(WaitSessionHooks{AutoDescriptor, AutoInterest, AutoServe, AutoTaken, AutoTick});
}

}  // namespace

SessionProtocol SessionInUse() {
  switch (DaemonSettings.master_protocol) {
    case MasterProtocol::Smux: return SessionProtocol::Smux;
    case MasterProtocol::Agentx: return SessionProtocol::Agentx;
    case MasterProtocol::Auto: break;
  }
  return Choice.inUse == InUse::Smux ? SessionProtocol::Smux : SessionProtocol::Agentx;
}

bool SessionUp() {
  if (SessionInUse() == SessionProtocol::Agentx) return AgentxSession.phase == AgentxPhase::Open;
  return SmuxDescriptor != -1 && SmuxState == kSmuxOpen && SmuxViews.answered > 0 &&
         !SmuxRefused;
}

void StartChosenSession() {
  switch (DaemonSettings.master_protocol) {
    case MasterProtocol::Smux: setup_smux_peer(); return;
    case MasterProtocol::Agentx: StartAgentxSession(DaemonSettings.agentx_socket); return;
    case MasterProtocol::Auto: StartAutoSession(); return;
  }
}
