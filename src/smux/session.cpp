// The SMUX peer session: start-up, the non-waiting serve, and the dispatch of
// the PDUs the agent sends.
#include "smux/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "snmp/oids.h"
#include "platform/event_log.h"
#include "smux/session_events.h"

namespace {

int TheSmuxDescriptor = -1;
int TheSmuxState = kSmuxConnecting;
bool TheSmuxRefused = false;
bool TheSubtreeKnown = false;
Oid TheSubtreeOid;
ViewRegistrations TheSmuxViews;
int TheSmuxRetryDelaySeconds = 0;
double TheSmuxRetryNotBefore = 0;

}  // namespace

const int& SmuxDescriptor = TheSmuxDescriptor;
const int& SmuxState = TheSmuxState;
const bool& SmuxRefused = TheSmuxRefused;
const bool& SubtreeKnown = TheSubtreeKnown;
const Oid& SubtreeOid = TheSubtreeOid;
const ViewRegistrations& SmuxViews = TheSmuxViews;
const int& SmuxRetryDelaySeconds = TheSmuxRetryDelaySeconds;
const double& SmuxRetryNotBefore = TheSmuxRetryNotBefore;

int& SmuxDescriptorForTest() { return TheSmuxDescriptor; }
int& SmuxStateForTest() { return TheSmuxState; }
bool& SmuxRefusedForTest() { return TheSmuxRefused; }
bool& SubtreeKnownForTest() { return TheSubtreeKnown; }
Oid& SubtreeOidForTest() { return TheSubtreeOid; }
ViewRegistrations& SmuxViewsForTest() { return TheSmuxViews; }
int& SmuxRetryDelaySecondsForTest() { return TheSmuxRetryDelaySeconds; }
double& SmuxRetryNotBeforeForTest() { return TheSmuxRetryNotBefore; }

int (*send_smux_response)(SnmpPdu* pdu) = smux_response;
int (*send_smux_trap)(int generic, int specific, VarBind* list) = smux_trap;
int (*send_smux_enterprise_trap)(const Oid& enterprise, int generic, int specific,
                                 VarBind* list) = smux_trap_from;

namespace {
double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
}  // namespace

double (*SmuxClock)() = MonotonicSeconds;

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

// What the connection now being given up got to: the open sent, and the
// registration granted.
bool ConnectionOpened = false;
bool ConnectionGranted = false;

// A master that closes the connection after our open, before granting the
// registration, turned us away (a wrong password): each new attempt would
// only add a line to its log, so wait, twice as long each time, up to a
// minute. A session that was granted and then dropped (the master
// restarted) is made again at once.
void PaceAfterLostConnection() {
  if (ConnectionOpened && !ConnectionGranted) {
    TheSmuxRetryDelaySeconds = NextSessionRetryDelay(TheSmuxRetryDelaySeconds);
    TheSmuxRetryNotBefore = SmuxClock() + TheSmuxRetryDelaySeconds;
  }
  ConnectionOpened = false;
  ConnectionGranted = false;
}

int WatchedDescriptor() { return SmuxRefused ? -1 : SmuxDescriptor; }

SessionInterest WatchedInterest() {
  if (SmuxRefused || SmuxDescriptor == -1) return SessionInterest::None;
  return SmuxState == kSmuxOpen ? SessionInterest::Read : SessionInterest::Write;
}

constexpr int64_t kSOutCommit = 0;  // the commit-or-rollback's value for a commit

void TakeDescriptor(int fd) {
  if (fd == -1) return;
  TheSmuxDescriptor = fd;
  TheSmuxState = kSmuxConnecting;
  ConnectionOpened = false;
  ConnectionGranted = false;
}

}  // namespace

void setup_smux_peer() { start_smux_peer(getsmuxEntrybyname(kPeerName)); }

void start_smux_peer(const SmuxPeer* entry) {
  // From here on a hang-up deregisters and closes whatever has been set up.
  SetHangupAction(smux_hangup_action);
  if (entry == nullptr) {
    // The open's reason when the file could not be taken, else its contents.
    if (LastInputFileProblem().status != InputFileStatus::Opened)
      FatalExit("cannot read the SMUX peers file %s", LastInputFileProblem().text);
    FatalExit("no SMUX peer entry \"%s\" in %s", kPeerName, kPeersFile);
  }
  StartSessionAgentCore(DefsPath);
  attach_smux_peer(entry);
}

void attach_smux_peer(const SmuxPeer* entry) {
  SetHangupAction(smux_hangup_action);
  PeerEntry = *entry;
  AddLogSecret(PeerEntry.password);
  TheSubtreeOid = AgentViewRoot(0);
  TheSubtreeKnown = true;
  SetAgentTrapSender(SendSmuxAgentTrap);
  SetWaitSessionHooks(WaitSessionHooks{WatchedDescriptor, WatchedInterest, serve_smux,
                                 smux_bytes_received});
  NoteConnectAttempt();
  TakeDescriptor(smux_init(3));
}

void serve_smux() {
  if (SmuxRefused) return;
  const SessionWatch sessionWatch;  // notes a lost or failed session on return

  if (SmuxDescriptor == -1) {
    PaceAfterLostConnection();
    if (SmuxClock() < SmuxRetryNotBefore) return;
    NoteConnectAttempt();
    TakeDescriptor(smux_init(3));
    return;
  }
  // No readiness check of our own: the open finds out whether the connection
  // is made, and a read of a socket with nothing in it just says so. A
  // descriptor in error fails either, and the session is given up.
  if (SmuxState == kSmuxConnecting) open_smux_session();
  else read_smux_pdus();
}

void open_smux_session() {
  const int length = static_cast<int>(strnlen(PeerEntry.password, sizeof PeerEntry.password));
  if (smux_simple_open(PeerEntry.identity, kPeerDescription, PeerEntry.password, length) == -1) {
    if (smux_errno == kSmuxInProgress) return;
    TheSmuxDescriptor = -1;
    return;
  }
  TheSmuxState = kSmuxOpen;
  ConnectionOpened = true;
  // vxlUps first; the other views once it is granted (register_other_views).
  TheSmuxViews = ViewRegistrations{};
  if (smux_register(AgentViewRoot(0), -1, 2) == -1) {
    TheSmuxDescriptor = -1;
    return;
  }
  TheSmuxViews.asked = 1;
}

bool register_other_views() {
  for (int view = 1; view < AgentViewCount(); ++view) {
    if (smux_register(AgentViewRoot(view), -1, 2) == -1) {
      TheSmuxDescriptor = -1;
      return false;
    }
    TheSmuxViews.asked = view + 1;
  }
  return true;
}

bool take_registration_answer(bool refused) {
  // The master answers the registrations in the order they were sent.
  const int view = TakeViewAnswer(TheSmuxViews, refused);
  if (view == 0) {
    if (refused) {
      NoteSessionRefused();
      TheSmuxRefused = true;
      smux_close(0);
      TheSmuxDescriptor = -1;
      return false;
    }
    NoteSessionUp();
    ConnectionGranted = true;
    TheSmuxRetryDelaySeconds = 0;
    // The session's one cold start, not waiting for the other answers.
    if (send_smux_trap(kGenericColdStart, 0, nullptr) == -1) {
      TheSmuxDescriptor = -1;
      return false;
    }
    return register_other_views();
  }
  return true;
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
        if (!take_registration_answer(pdu->integer == -1)) return;
        break;
      case kPduSOut:  // the values were applied at the set-request: kept or undone now
        AnswerAgentRequest(AgentRequest{
            pdu->integer == kSOutCommit ? AgentOperation::Commit : AgentOperation::Rollback, {}});
        break;
      case kPduClose:
        TheSmuxDescriptor = -1;
        return;
      default:
        smux_close(3);
        TheSmuxDescriptor = -1;
        return;
    }
    // Everything read is answered and the socket had nothing more: the next
    // request is the wait's to notice, no read needed to find nothing.
    if (!smux_stream_pending()) return;
  }
}

void smux_hangup_action() {
  if (SubtreeKnown) smux_register(SubtreeOid, -1, 0);
  // The other views this session asked for and was not refused.
  for (int view = 1; view < AgentViewCount(); ++view)
    if (ViewToDeregister(SmuxViews, view)) smux_register(AgentViewRoot(view), -1, 0);
  smux_close(0);
  if (const int fd = smux_descriptor(); fd >= 0) close(fd);
}
