// The AgentX subagent session with the host agent's master: start-up, the
// non-waiting serve, and the translation between AgentX PDUs and the agent
// core's requests, answers and traps. A second thin translator beside the
// SMUX session, over the same core.
#pragma once
#include <cstdint>
#include <span>

#include "agent/agent.h"
#include "agentx/codec.h"
#include "agentx/connection.h"
#include "session/views.h"

inline constexpr const char* kAgentxDescription = "Vexlor Power Management SMUX Peer daemon";

// The time-out we ask the master to keep for our answers (seconds). Every
// wait of the daemon serves the session, so an answer takes milliseconds;
// the margin covers a loaded host.
inline constexpr uint8_t kAgentxTimeoutSeconds = 5;
// With nothing from the master for this long we ping it; a master that
// leaves a ping (or our open or registration) unanswered this long is
// taken for dead, and the session made again.
inline constexpr double kAgentxIdleSeconds = 15;
inline constexpr double kAgentxAnswerSeconds = 10;
// Pause before the next connection after the master refused or dropped a
// session being opened (doubling up to the last value).
inline constexpr int kAgentxFirstRetrySeconds = kSessionFirstRetrySeconds;
inline constexpr int kAgentxMaxRetrySeconds = kSessionMaxRetrySeconds;

enum class AgentxPhase : uint8_t {
  Down,         // no connection
  Connecting,   // TCP handshake under way
  Opening,      // Open sent
  Registering,  // Register of vxlUps sent
  Open,         // vxlUps registered: serving (the other views registered one by one)
};

struct AgentxSessionState {
  AgentxAddress address;
  AgentxPhase phase = AgentxPhase::Down;
  uint32_t session_id = 0;
  uint32_t packet_id = 0;       // of the last PDU we sent
  uint32_t awaiting = 0;        // packet id of our request still unanswered (0: none)
  double awaiting_since = 0;
  ViewRegistrations views;      // asked, answered, refused (a Register awaited: asked > answered)
  double last_heard = 0;        // AgentxClock of the last PDU from the master
  bool granted = false;         // the open and every registration were answered
  int retry_delay = 0;          // seconds; 0: none
  double retry_not_before = 0;
  double stalled_since = 0;     // AgentxClock since the queued output last moved; 0: none queued
};
extern const AgentxSessionState& AgentxSession;
extern const AgentxConnection& AgentxLink;
extern double (*AgentxClock)();  // monotonic seconds (tests replace it)

// Checks the address, looks a TCP host up once (numeric first), starts the
// agent core, installs the wait hooks, the trap sender and the hang-up
// action, and makes the first connection attempt. FatalExit on a bad
// address, a name that does not resolve, missing definitions or view roots.
void StartAgentxSession(const char* socketText);
// The agentx_socket setting checked, a TCP host looked up (FatalExit when
// it cannot be).
AgentxAddress AgentxAddressOf(const char* socketText);
// The session's own start without the agent core (the core already started).
void AttachAgentxSession(const AgentxAddress& address);
// Never waits: connects, reads and answers what came, pings, reconnects.
void ServeAgentxSession();
// Whether there is no session now (down, waiting to reconnect).
bool AgentxSessionDown();
// Hang-up: unregister every view, close with reasonShutdown, close the socket.
void AgentxHangupAction();
// The core's notification as a Notify: snmpTrapOID.0, the bindings,
// snmpTrapEnterprise.0 where it has one.
int SendAgentxTrap(const AgentNotification& notification);

// One decoded request from the master answered (exposed for tests and
// fuzzing): the Response written into out, its length returned; 0 when the
// PDU gets no answer (CleanupSet, a Response).
std::size_t AnswerAgentxRequest(const AgentxPdu& request, std::span<uint8_t> out);
// Start values (tests).
void ResetAgentxSession();
