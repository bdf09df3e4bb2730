// The AgentX subagent session with the host agent's master: the AgentX
// transport beneath the session driver (open, register, ping, close, the
// output queue), its start-up, and its reading of the master's PDUs, whose
// requests requests.cpp translates to the agent core. A second thin
// transport beside the SMUX one, over the same driver and core.
#pragma once
#include <cstdint>
#include <span>

#include "agent/agent.h"
#include "agentx/codec.h"
#include "agentx/connection.h"
#include "session/driver.h"

inline constexpr const char* kAgentxDescription = "Vexlor Power Management AgentX subagent";

// The time-out we ask the master to keep for our answers (seconds). Every
// wait of the daemon serves the session, so an answer takes milliseconds;
// the margin covers a loaded host.
inline constexpr uint8_t kAgentxTimeoutSeconds = 5;
// With nothing from the master for this long we ping it; a master that
// leaves a ping (or our open or registration) unanswered this long is
// taken for dead, and the session made again (the driver's keep-alive); a
// master that takes none of our queued output for as long is too.
inline constexpr double kAgentxIdleSeconds = 15;
inline constexpr double kAgentxAnswerSeconds = 10;
// Pause before the next connection after the master refused or dropped a
// session being opened (doubling up to the last value).
inline constexpr int kAgentxFirstRetrySeconds = kSessionFirstRetrySeconds;
inline constexpr int kAgentxMaxRetrySeconds = kSessionMaxRetrySeconds;

// What the transport keeps of its session (the session's life is the driver's).
struct AgentxSessionState {
  AgentxAddress address;
  uint32_t session_id = 0;      // the master's, from the open's answer
  uint32_t packet_id = 0;       // of the last PDU we sent
  uint32_t awaited_packet = 0;  // packet id of our request still unanswered (0: none)
  double stalled_since = 0;     // SessionClock since the queued output last moved; 0: none queued
};
extern const AgentxSessionState& AgentxSession;
extern const AgentxConnection& AgentxLink;

// The AgentX transport's table for the session driver.
const SessionTransport& AgentxSessionTransport();

// Starts the agent core and the driver over this transport at the address
// AgentxAddressOf gave (the first connection attempt made). FatalExit on
// missing definitions or view roots.
void StartAgentxSession(const AgentxAddress& address);
// The agentx_socket setting checked, a TCP host looked up (FatalExit when
// it cannot be).
AgentxAddress AgentxAddressOf(const char* socketText);
// The master's address kept for the connections.
void KeepAgentxAddress(const AgentxAddress& address);
// The session's own start without the agent core (the core already started).
void AttachAgentxSession(const AgentxAddress& address);
// The driver's serve: never waits.
void ServeAgentxSession();
// The core's notification as a Notify: snmpTrapOID.0, the bindings,
// snmpTrapEnterprise.0 where it has one.
int SendAgentxTrap(const AgentNotification& notification);

// One decoded request from the master answered (exposed for tests and
// fuzzing): the Response written into out, its length returned; 0 when the
// PDU gets no answer (CleanupSet, a Response).
std::size_t AnswerAgentxRequest(const AgentxPdu& request, std::span<uint8_t> out);
// Start values (tests).
void ResetAgentxSession();
