// The agent core: what every session (SMUX, AgentX) hands in and gets back.
// It knows the object table, the GET / GET-NEXT / SET logic and the trap
// bindings, and no wire format: a session decodes its PDUs into an
// AgentRequest, answers with the AgentAnswer, and encodes the AgentTraps the
// core hands it.
#pragma once
#include <cstdint>
#include <span>

#include "snmp/snmp.h"

// ---- requests ----------------------------------------------------------------
// A binding's answer: a value, or an exception; `status` is kNoError unless
// the request as a whole fails (genErr).
enum class AgentOutcome : uint8_t { Value, NoSuchObject, NoSuchInstance, EndOfMibView };
struct AgentResult {
  int32_t status = kNoError;
  AgentOutcome outcome = AgentOutcome::Value;
};

// The bindings are the request's: names (and SET values) in, answers out.
// On a failure the failing binding is left as it came. A GET or GET-NEXT
// answers every binding (AgentGetOne / AgentNextOne), its outcome in
// `outcomes` (as many as the bindings); the status is then a request error
// only. A SET answers SNMPv2 statuses.
struct AgentRequest {
  AgentOperation operation = AgentOperation::Get;
  std::span<VarBind> bindings;
  std::span<AgentOutcome> outcomes = {};
};
struct AgentAnswer {
  int32_t status = kNoError;  // SnmpError
  int32_t index = 0;          // 1-based position of the failing binding, 0 none
};
AgentAnswer AnswerAgentRequest(const AgentRequest& request);

// ---- one binding, with SNMPv2 outcomes ------------------------------------------
// GET of one name over every view: its value, noSuchObject (no such object
// in any view) or noSuchInstance (the object, not this instance).
AgentResult AgentGetOne(VarBind* v);
// GET-NEXT of one name across every view in MIB order: the first instance
// after v->name (or at it when `include`), before `end` when given (a
// search range's end, exclusive), or endOfMibView (v left as it came).
AgentResult AgentNextOne(VarBind* v, bool include = false, const Oid* end = nullptr);

// The two halves: GET / GET-NEXT of every binding (get.cpp), and
// SET-test / SET-apply (set.cpp), binding by binding in order, with SNMPv2
// statuses (an apply keeps what it applied before a failing binding, until
// the rollback that undoes it or the commit that keeps it; neither takes
// bindings).
AgentAnswer answer_get_bindings(const AgentRequest& request);
AgentAnswer answer_set_pdu(AgentOperation operation, std::span<VarBind> bindings);
// Changes applied and not yet settled by a Commit or a Rollback: 0 between
// transactions (every session settles each one it applied).
int AgentPendingChanges();

// ---- views ---------------------------------------------------------------------
// A view is a subtree with its own methods: vxlUps (registered by the core
// itself, objects from the definitions file) and the standard UPS-MIB (a
// table of its own, answered by `answer`). Sessions register each view's
// root with their master agent.
// One binding of a view with its own table: kNoError, an SnmpError, or
// kNotHere when a GET-NEXT finds nothing after the name in the view. A GET
// of a name under one of its objects without that instance answers
// kNoSuchInstanceHere, of a name under none kNoSuchName.
inline constexpr int kNoSuchInstanceHere = -2;
using AgentViewAnswer = int (*)(AgentOperation operation, VarBind* v);
struct AgentView {
  // The root object's name in the definitions file; for a view with its own
  // table, the root's numeric identifier.
  const char* root;
  void (*bind)();  // attaches the view's get and set methods to its objects
  AgentViewAnswer answer = nullptr;  // the view's own table, or null
  const char* name = nullptr;        // for the log; null: the root's text
};
inline constexpr int kMaxAgentViews = 4;
// Before StartAgentCore. false when the table is full or the root is taken.
bool RegisterAgentView(const AgentView& view);

enum class AgentStart : uint8_t { Started, NoDefinitions, NoRoot };
// Loads the definitions file, binds every view, looks up their roots and
// hands the UPS events to send_ups_trap. `failedRoot` names a missing root.
AgentStart StartAgentCore(const char* defsPath, const char** failedRoot);
// A session's start: the standard UPS view when the settings want it, then
// StartAgentCore; a failure ends the daemon with its reason (FatalExit).
void StartSessionAgentCore(const char* defsPath);
int AgentViewCount();             // views started
const Oid& AgentViewRoot(int i);  // 0 <= i < AgentViewCount()
AgentViewAnswer AgentViewOwnAnswer(int i);  // null for a view of the definitions file
const char* AgentViewName(int i);           // "vxlUps", "upsMIB" ...
// The started view with its own table that answers the name: the one whose
// subtree holds it, or on GET-NEXT the first one after it when no object of
// the definitions file comes between. -1 none.
int AgentOwnTableView(const Oid& name, bool next);

// ---- traps -----------------------------------------------------------------------
// A trap as the core describes it; the bindings are a list (next) from the
// binding pool, freed by the core once the sender returns.
struct AgentTrap {
  const Oid* enterprise = nullptr;  // null: the session's own identity
  int32_t generic = 0;
  int32_t specific = 0;
  VarBind* bindings = nullptr;
};
// What a sender gets: the trap in SNMPv2 form, as RFC 2576 turns an SNMPv1
// trap into a notification: snmpTrapOID.0's value (enterprise.0.specific
// for the daemon's own identity, enterprise.specific for a trap naming
// its enterprise, snmpTraps.(generic + 1) for a generic one), the
// bindings, and snmpTrapEnterprise.0's value where it belongs (every trap
// but one naming its own enterprise).
struct AgentNotification {
  Oid trap_oid;
  VarBind* bindings = nullptr;
  bool has_enterprise = false;
  Oid enterprise;
  bool own_identity = false;  // the trap named no enterprise: the session's own
};
// The notification of a trap (the own identity is vxlUps's root).
AgentNotification AgentNotificationOf(const AgentTrap& trap);
// 0 sent, -1 not sent. The session installs its sender when it starts.
using AgentTrapSender = int (*)(const AgentNotification& notification);
void SetAgentTrapSender(AgentTrapSender sender);
// As a notification through the installed sender; -1 when there is none.
int SendAgentTrap(const AgentTrap& trap);

// Start values (tests): no views but vxlUps, no sender.
void ResetAgentCore();
