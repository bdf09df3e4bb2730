// The SMUX session with the host agent: start-up, serving, and the
// translation between the codec's PDUs and the agent core's requests, answers
// and traps.
#pragma once
#include "agent/agent.h"
#include "session/views.h"
#include "smux/codec/smux_codec.h"

inline constexpr const char* kPeerName = "zelagent";
inline constexpr const char* kPeerDescription = "Vexlor Power Management SMUX Peer daemon";

extern const int& SmuxDescriptor;      // -1: no session
extern const int& SmuxState;           // 0 connecting, 1 open
extern const bool& SmuxRefused;        // registration refused: never tried again
extern const bool& SubtreeKnown;       // vxlUps looked up
extern const Oid& SubtreeOid;          // the first view's root (vxlUps)
// The registrations of this session (the first view's refusal ends the
// session instead of being kept).
extern const ViewRegistrations& SmuxViews;

// Pause before the next connection after the master closed one during the
// open (doubling from the first value up to the last); 0: none.
inline constexpr int kSmuxFirstRetrySeconds = kSessionFirstRetrySeconds;
inline constexpr int kSmuxMaxRetrySeconds = kSessionMaxRetrySeconds;
extern const int& SmuxRetryDelaySeconds;
extern const double& SmuxRetryNotBefore;   // SmuxClock seconds; no attempt before
extern double (*SmuxClock)();       // monotonic seconds (tests replace it)

inline constexpr int kSmuxConnecting = 0;
inline constexpr int kSmuxOpen = 1;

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
// the peer's identity unless the trap names its own). The session installs it
// as the core's trap sender.
int SendSmuxAgentTrap(const AgentNotification& notification);

void setup_smux_peer();   // FatalExit on missing peer entry / defs / view root
// setup_smux_peer after the peer entry lookup (null is fatal); lets the
// start-up run with a peer entry read from elsewhere than /etc.
void start_smux_peer(const SmuxPeer* entry);
// The session's own start once the agent core has started: the peer entry
// kept, the hooks, trap sender and hang-up action installed, the first
// connection begun.
void attach_smux_peer(const SmuxPeer* entry);
void serve_smux();        // never waits
void open_smux_session();
void read_smux_pdus();
// A registration answer (RRsp): the first view's refusal closes the session;
// its grant sends the cold start and registers the other views; a later
// refusal is reported and the session goes on. false when the session ended.
bool take_registration_answer(bool refused);
bool register_other_views();
// Hang-up: deregister (priority -1, operation 0), close reason 0, close the descriptor.
void smux_hangup_action();
