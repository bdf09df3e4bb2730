// The SMUX session with the host agent: the SMUX transport beneath the
// session driver (its few verbs over the codec), its start-up, and the
// translation between the codec's PDUs and the agent core's requests,
// answers and traps.
#pragma once
#include "agent/agent.h"
#include "session/driver.h"
#include "smux/codec/smux_codec.h"

inline constexpr const char* kPeerName = "zelagent";
inline constexpr const char* kPeerDescription = "Vexlor Power Management SMUX Peer daemon";

// The session's descriptor: -1 when there is none or it was lost (a failed
// send forgets it; the driver then gives the session up).
extern const int& SmuxDescriptor;

// The SMUX transport's table for the session driver.
const SessionTransport& SmuxSessionTransport();

// Where the answers to GET, GET-NEXT and SET go: smux_response, replaceable
// so the traversals can be checked without an agent.
extern int (*send_smux_response)(SnmpPdu* pdu);

// Where traps go: smux_trap, replaceable so the binding lists can be checked
// without an agent. The cold-start trap of a new session goes the same way.
extern int (*send_smux_trap)(int generic, int specific, VarBind* list);

// Traps of an enterprise of their own (the standard UPS traps): smux_trap_from.
extern int (*send_smux_enterprise_trap)(const Oid& enterprise, int generic, int specific,
                                        VarBind* list);

// A GET, GET-NEXT or SET PDU handed to the agent core and answered: the
// core's error status and index go into the PDU, which is sent back; a
// failed send forgets the session, so that the next serve starts a new one.
void answer_smux_request(SnmpPdu* pdu, AgentOperation operation);
// GET / GET-NEXT in SNMPv1 form over the core's outcomes: the first binding
// that is not a value fails the request (noSuchName, the binding as it came).
AgentAnswer answer_get_pdu(AgentOperation operation, std::span<VarBind> bindings);
// The core's trap, as the SMUX session sends it (the enterprise is
// the peer's identity unless the trap names its own). The driver installs it
// as the core's trap sender.
int SendSmuxAgentTrap(const AgentNotification& notification);

void setup_smux_peer();   // FatalExit on missing peer entry / defs / view root
// setup_smux_peer after the peer entry lookup (null is fatal); lets the
// start-up run with a peer entry read from elsewhere than /etc.
void start_smux_peer(const SmuxPeer* entry);
// The peer entry kept for the session's opens (its password kept out of the log).
void keep_smux_peer(const SmuxPeer& entry);
// The session's own start once the agent core has started: the peer entry
// kept, and the driver started over this transport (the first connection begun).
void attach_smux_peer(const SmuxPeer* entry);
void serve_smux();        // the driver's serve: never waits
// The open, and the PDUs the master sent read and acted on (the transport's
// send_open and read_and_answer).
TransportStep open_smux_session();
void read_smux_pdus();
