// The AgentX session's translation between AgentX PDUs and the agent core
// (requests.cpp); the session's connection and life are in session.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/agent.h"
#include "agentx/codec.h"

AgentxOid ToAgentxOid(const Oid& o);
// A Response of the error alone, to the request of that header.
std::size_t RespondAgentxCode(std::span<uint8_t> out, const AgentxHeader& request, uint16_t error,
                              int index);
// A Get or GetNext of more names than one decoded PDU holds (`bytes` the
// whole PDU, `request` its decoder's room): answered a part at a time into
// one Response, as long as the Response fits a PDU.
std::size_t AnswerLongAgentxGet(std::span<const uint8_t> bytes, AgentxPdu& request,
                                std::span<uint8_t> out);
// The Notify of a notification: snmpTrapOID.0, the bindings,
// snmpTrapEnterprise.0 where it has one. 0 when it does not fit.
std::size_t EncodeAgentxNotify(const AgentNotification& notification, const AgentxHeader& h,
                               std::span<uint8_t> out);
// The SET transaction in progress ends (a CleanupSet, a lost session, a new
// TestSet): a commit it made is kept, the core's undo forgotten.
void SettleAgentxSet();
// Start values (tests).
void ResetAgentxRequests();
