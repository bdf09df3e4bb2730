// The SMUX peer session: the transport's verbs over the codec, the start-up,
// and the dispatch of the PDUs the agent sends.
#include "smux/session.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "agent/agent.h"
#include "platform/event_log.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "snmp/oids.h"

namespace {

int TheSmuxDescriptor = -1;

}  // namespace

const int& SmuxDescriptor = TheSmuxDescriptor;
int& SmuxDescriptorForTest() { return TheSmuxDescriptor; }

int (*send_smux_response)(SnmpPdu* pdu) = smux_response;
int (*send_smux_trap)(int generic, int specific, VarBind* list) = smux_trap;
int (*send_smux_enterprise_trap)(const Oid& enterprise, int generic, int specific,
                                 VarBind* list) = smux_trap_from;

namespace {

// The core's SNMPv2 error statuses as an SNMPv1 peer answers them (RFC 2576).
int32_t V1Status(int32_t status) {
  switch (status) {
    case kNoError: case kTooBig: case kNoSuchName: case kBadValue: case kReadOnly: case kGenErr:
      return status;
    case kWrongValue: case kWrongEncoding: case kWrongType: case kWrongLength:
    case kInconsistentValue:
      return kBadValue;
    case kNoAccess: case kNotWritable: case kNoCreation: case kInconsistentName:
    case kAuthorizationError:
      return kNoSuchName;
    default:  // resourceUnavailable, commitFailed, undoFailed
      return kGenErr;
  }
}

// The end of the view a SMUX master asks a GET-NEXT of: the one the name
// lies in, or the first after it (the master asks one registration at a
// time, and goes on to the next one itself). false when no view is left.
bool SmuxNextBound(const Oid& name, Oid* end) {
  const Oid* chosen = nullptr;
  for (int view = 0; view < AgentViewCount(); ++view) {
    const Oid& root = AgentViewRoot(view);
    if (!oid_is_prefix(root, name) && oid_cmp(root, name) < 0) continue;
    if (chosen == nullptr || oid_cmp(root, *chosen) < 0) chosen = &root;
  }
  if (chosen == nullptr || chosen->len == 0) return false;
  *end = *chosen;
  ++end->arcs[end->len - 1];
  return true;
}

}  // namespace

AgentAnswer answer_get_pdu(AgentOperation operation, std::span<VarBind> bindings) {
  const bool next = operation == AgentOperation::GetNext;
  const int count = static_cast<int>(bindings.size());
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &bindings[position - 1];
    Oid end;
    const AgentResult r = !next                         ? AgentGetOne(v)
                          : SmuxNextBound(v->name, &end) ? AgentNextOne(v, false, &end)
                                                         : AgentResult{kNoError, AgentOutcome::EndOfMibView};
    if (r.status != kNoError) return AgentAnswer{V1Status(r.status), position};
    if (r.outcome != AgentOutcome::Value) return AgentAnswer{kNoSuchName, position};
  }
  return AgentAnswer{};
}

void answer_smux_request(SnmpPdu* pdu, AgentOperation operation) {
  const int count = pdu->count < 0 ? 0 : (pdu->count > kMaxBindings ? kMaxBindings : pdu->count);
  const std::span<VarBind> bindings(pdu->bindings.data(), count);
  const bool get = operation == AgentOperation::Get || operation == AgentOperation::GetNext;
  AgentAnswer answer = get ? answer_get_pdu(operation, bindings)
                           : AnswerAgentRequest(AgentRequest{operation, bindings});
  answer.status = V1Status(answer.status);
  // A GET answered in full keeps the request's own error status.
  pdu->error_status = answer.status == kNoError && get ? pdu->error_status : answer.status;
  pdu->error_index = answer.index;
  if (send_smux_response(pdu) == -1) TheSmuxDescriptor = -1;
}

int SendSmuxAgentTrap(const AgentNotification& n) {
  // The SNMPv1 trap of the notification (RFC 2576): a standard trap is its
  // generic number; any other is enterprise-specific, its enterprise the
  // identifier less its last arc (and a 0 before it). The master turns it
  // back into the same notification for an SNMPv2c receiver.
  static const Oid standardTraps = *make_obj_id_from_dot(kSnmpTrapsOid);
  const Oid& name = n.trap_oid;
  if (name.len == 0) return -1;
  int generic = kGenericEnterpriseSpecific;
  int specific = static_cast<int>(name.arcs[name.len - 1]);
  Oid enterprise = name;
  if (name.len == standardTraps.len + 1 && oid_is_prefix(standardTraps, name)) {
    generic = specific - 1;
    specific = 0;
    enterprise = n.enterprise;
  } else {
    enterprise.len = static_cast<uint16_t>(name.len - 1);
    if (enterprise.len > 0 && enterprise.arcs[enterprise.len - 1] == 0) --enterprise.len;
  }
  // The peer's own identity goes as the session's; another enterprise by name.
  if (n.own_identity) return send_smux_trap(generic, specific, n.bindings);
  return send_smux_enterprise_trap(enterprise, generic, specific, n.bindings);
}

namespace {

// The peer entry, kept for the whole run (the library's record may be reused).
SmuxPeer PeerEntry{};

constexpr int64_t kSOutCommit = 0;  // the commit-or-rollback's value for a commit

// ---- the transport's verbs --------------------------------------------------------

TransportStep Connect() {
  TheSmuxDescriptor = smux_init(kSmuxInitDebug);
  // No readiness check of our own: the open finds out whether the
  // connection is made.
  return TheSmuxDescriptor == -1 ? TransportStep::Failed : TransportStep::Pending;
}

bool SendRegister(int view) {
  if (smux_register(AgentViewRoot(view), kSmuxPriorityAny, kSmuxRegisterReadWrite) != -1) return true;
  TheSmuxDescriptor = -1;
  return false;
}

void SendDeregister(int view) {
  smux_register(AgentViewRoot(view), kSmuxPriorityAny, kSmuxRegisterDelete);
}

void SendClose() { smux_close(kSmuxCloseGoingDown); }

bool SendColdStart() {
  if (send_smux_trap(kGenericColdStart, 0, nullptr) != -1) return true;
  TheSmuxDescriptor = -1;
  return false;
}

int Descriptor() { return TheSmuxDescriptor; }

SessionInterest Interest() {
  return SessionDriver.phase == SessionPhase::Connecting ? SessionInterest::Write
                                                         : SessionInterest::Read;
}

// A lost connection is only forgotten: the next smux_init releases it.
void Release() { TheSmuxDescriptor = -1; }

void Disconnect() {
  if (const int fd = smux_descriptor(); fd >= 0) close(fd);
  TheSmuxDescriptor = -1;
}

void AddressText(char* out, std::size_t size) {
  std::snprintf(out, size, "127.0.0.1 port %d", smux_port());
}

const SessionTransport kSmuxTransport{
    "SMUX",
    AddressText,
    /*refusal_is_final=*/true,
    /*open_answered=*/false,
    /*plain_session_lines=*/true,
    /*idle_seconds=*/0,
    /*answer_seconds=*/0,
    "host agent closed the session during the open: check the password and identity "
    "in /etc/netmgt/snmpd.peers against snmpd's smuxpeer line",
    Connect,
    /*finish_connect=*/nullptr,
    open_smux_session,
    SendRegister,
    SendDeregister,
    SendClose,
    /*send_ping=*/nullptr,
    SendColdStart,
    read_smux_pdus,
    /*drain=*/nullptr,
    // A tick reads only what the last read may have left: a socket it
    // emptied is the wait's to report, so an idle tick reads nothing.
    smux_stream_pending,
    Descriptor,
    Interest,
    smux_bytes_received,
    Release,
    Disconnect,
    SendSmuxAgentTrap,
};

}  // namespace

const SessionTransport& SmuxSessionTransport() { return kSmuxTransport; }

void setup_smux_peer() { start_smux_peer(getsmuxEntrybyname(kPeerName)); }

void start_smux_peer(const SmuxPeer* entry) {
  // From here on a hang-up deregisters and closes whatever has been set up.
  PrepareSessionDriver();
  if (entry == nullptr) {
    // The open's reason when the file could not be taken, else its contents.
    if (LastInputFileProblem().status != InputFileStatus::Opened)
      FatalExit("cannot read the SMUX peers file %s", LastInputFileProblem().text);
    FatalExit("no SMUX peer entry \"%s\" in %s", kPeerName, kPeersFile);
  }
  StartSessionAgentCore(DefsPath);
  attach_smux_peer(entry);
}

void keep_smux_peer(const SmuxPeer& entry) {
  PeerEntry = entry;
  AddLogSecret(PeerEntry.password);
}

void attach_smux_peer(const SmuxPeer* entry) {
  keep_smux_peer(*entry);
  StartSessionDriver(kSmuxTransport);
}

void serve_smux() { ServeSessionDriver(); }

TransportStep open_smux_session() {
  const int length = static_cast<int>(strnlen(PeerEntry.password, sizeof PeerEntry.password));
  if (smux_simple_open(PeerEntry.identity, kPeerDescription, PeerEntry.password, length) != -1)
    return TransportStep::Done;
  if (smux_errno == kSmuxInProgress) return TransportStep::Pending;
  TheSmuxDescriptor = -1;
  return TransportStep::Failed;
}

void read_smux_pdus() {
  for (;;) {
    SmuxPdu* pdu = nullptr;
    if (smux_wait(&pdu, 0) == -1 || pdu == nullptr) {
      if (smux_errno != kSmuxInProgress) TheSmuxDescriptor = -1;
      return;
    }
    switch (pdu->tag) {
      case kPduGet:
        answer_smux_request(&pdu->snmp, AgentOperation::Get);
        break;
      case kPduGetNext:
        answer_smux_request(&pdu->snmp, AgentOperation::GetNext);
        break;
      case kPduSet:  // checked and applied at once; the commit-or-rollback that follows settles it
        answer_smux_request(&pdu->snmp, AgentOperation::SetApply);
        break;
      case kPduRRsp:
        // The first view's refusal ends every attempt; its grant sends the
        // cold start and registers the next view (the driver's to decide).
        DriverRegistrationAnswered(pdu->integer == kSmuxRegisterFailed);
        if (TheSmuxDescriptor == -1 || SessionDriver.phase == SessionPhase::Down) return;
        break;
      case kPduSOut:  // the values were applied at the set-request: kept or undone now
        AnswerAgentRequest(AgentRequest{
            pdu->integer == kSOutCommit ? AgentOperation::Commit : AgentOperation::Rollback, {}});
        break;
      case kPduClose:  // no close is sent back
        DriverClosedByMaster();
        TheSmuxDescriptor = -1;
        return;
      default:
        smux_close(kSmuxCloseProtocolError);
        TheSmuxDescriptor = -1;
        return;
    }
    // Everything read is answered and the socket had nothing more: the next
    // request is the wait's to notice, no read needed to find nothing.
    if (!smux_stream_pending()) return;
  }
}
