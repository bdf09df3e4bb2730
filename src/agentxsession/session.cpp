// The AgentX subagent session: connection and open, registration of every
// view, the answers to the master's requests, notifications, pings,
// reconnection and the orderly close at hang-up.
#include "agentxsession/session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "platform/event_log.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "snmp/oids.h"

AgentxSessionState AgentxSession;
AgentxConnection AgentxLink;

namespace {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The notification's fixed bindings (SNMPv2-MIB).
AgentxOid FixedOid(const char* text) {
  AgentxOid o;
  agentx_oid_from_text(text, &o);
  return o;
}
const AgentxOid kSnmpTrapOidName = FixedOid(kSnmpTrapOid);
const AgentxOid kSnmpTrapEnterpriseName = FixedOid(kSnmpTrapEnterpriseOid);

// Decoded PDUs and the answers are large: kept here, never on a stack.
AgentxPdu Request;
std::array<uint8_t, kAgentxMaxPduSize> OutBuffer;
std::array<AgentxVarBind, kAgentxMaxBindings> Answers;
std::array<VarBind, kAgentxMaxBindings> Bindings;

// The SET in progress: its bindings from the TestSet, kept until the
// CleanupSet, and what was done with them.
enum class SetStep : uint8_t { None, Tested, Committed, Failed };
struct SetTransaction {
  std::array<VarBind, kAgentxMaxBindings> bindings;
  int count = 0;
  uint32_t transaction_id = 0;
  SetStep step = SetStep::None;
};
SetTransaction PendingSet;

AgentxOid ToAgentxOid(const Oid& o) {
  AgentxOid a;
  a.len = static_cast<uint8_t>(std::min<int>(o.len, kAgentxMaxSubids));
  std::copy_n(o.arcs.begin(), a.len, a.subids.begin());
  return a;
}

Oid FromAgentxOid(const AgentxOid& a) {
  Oid o;
  o.len = std::min<uint16_t>(a.len, kMaxOidArcs);
  std::copy_n(a.subids.begin(), o.len, o.arcs.begin());
  return o;
}

// The binding types both sides hold have the same numbers; any other type
// of a SET value is kept as a tag no syntax decodes (so it is refused as a
// bad value, as over SMUX).
constexpr uint8_t kTagUnknown = 0xFF;

uint8_t TagOf(uint16_t type) {
  switch (type) {
    case kAgentxInteger: return kTagInteger;
    case kAgentxOctetString: return kTagOctetString;
    case kAgentxNull: return kTagNull;
    case kAgentxObjectIdentifier: return kTagOid;
    case kAgentxIpAddress: return kTagIpAddress;
    case kAgentxCounter32: return kTagCounter;
    case kAgentxGauge32: return kTagGauge;
    case kAgentxTimeTicks: return kTagTimeTicks;
    default: return kTagUnknown;
  }
}

uint16_t TypeOf(uint8_t tag) {
  switch (tag) {
    case kTagInteger: return kAgentxInteger;
    case kTagOctetString: return kAgentxOctetString;
    case kTagOid: return kAgentxObjectIdentifier;
    case kTagIpAddress: return kAgentxIpAddress;
    case kTagCounter: return kAgentxCounter32;
    case kTagGauge: return kAgentxGauge32;
    case kTagTimeTicks: return kAgentxTimeTicks;
    default: return kAgentxNull;
  }
}

void FromAgentxBinding(const AgentxVarBind& a, VarBind* v) {
  *v = VarBind{};
  v->name = FromAgentxOid(a.name);
  v->value.tag = TagOf(a.value.type);
  v->value.integer = a.value.integer;
  if (a.value.type == kAgentxOctetString || a.value.type == kAgentxIpAddress ||
      a.value.type == kAgentxOpaque) {
    v->value.octets.len = std::min<uint16_t>(a.value.octets.len, kMaxOctets);
    std::copy_n(a.value.octets.bytes.begin(), v->value.octets.len, v->value.octets.bytes.begin());
  }
  if (a.value.type == kAgentxObjectIdentifier) v->value.oid = FromAgentxOid(a.value.oid);
}

void ToAgentxBinding(const VarBind& v, AgentxVarBind* a) {
  a->name = ToAgentxOid(v.name);
  a->value = AgentxValue{};
  a->value.type = TypeOf(v.value.tag);
  switch (v.value.tag) {
    case kTagInteger: a->value.integer = static_cast<int32_t>(v.value.integer); break;
    case kTagCounter: case kTagGauge: case kTagTimeTicks:
      a->value.integer = static_cast<uint32_t>(v.value.integer);
      break;
    case kTagOctetString: case kTagIpAddress:
      a->value.octets.len = std::min<uint16_t>(v.value.octets.len, kAgentxMaxOctets);
      std::copy_n(v.value.octets.bytes.begin(), a->value.octets.len, a->value.octets.bytes.begin());
      break;
    case kTagOid: a->value.oid = ToAgentxOid(v.value.oid); break;
    default: break;
  }
}

void Exception(const AgentxOid& name, uint16_t exception, AgentxVarBind* a) {
  a->name = name;
  a->name.include = false;
  a->value = AgentxValue{};
  a->value.type = exception;
}

// The core answers SNMPv2 statuses, and AgentX carries them with the same
// numbers; anything else is genErr.
uint16_t AgentxErrorOf(int32_t status) {
  if (status < kNoError || status > kInconsistentName) return kAgentxGenErr;
  return static_cast<uint16_t>(status);
}

uint16_t ExceptionOf(AgentOutcome outcome) {
  switch (outcome) {
    case AgentOutcome::NoSuchObject: return kAgentxNoSuchObject;
    case AgentOutcome::NoSuchInstance: return kAgentxNoSuchInstance;
    default: return kAgentxEndOfMibView;
  }
}

// ---- GET, GET-NEXT, GET-BULK ------------------------------------------------------

// Outcome of one binding: answered (value or exception), or a request error.
struct Looked {
  int32_t status = kNoError;
};

Looked GetOne(const AgentxOid& name, AgentxVarBind* out) {
  VarBind& v = Bindings[0];
  v = VarBind{};
  v.name = FromAgentxOid(name);
  const AgentResult r = AgentGetOne(&v);
  if (r.status != kNoError) return {r.status};
  if (r.outcome == AgentOutcome::Value) ToAgentxBinding(v, out);
  else Exception(name, ExceptionOf(r.outcome), out);
  return {};
}

// The first instance in the range, or endOfMibView (named by the range's start).
Looked NextOne(const AgentxSearchRange& range, AgentxVarBind* out) {
  VarBind& v = Bindings[0];
  v = VarBind{};
  v.name = FromAgentxOid(range.start);
  const Oid end = FromAgentxOid(range.end);
  const AgentResult r = AgentNextOne(&v, range.start.include, range.end.len > 0 ? &end : nullptr);
  if (r.status != kNoError) return {r.status};
  if (r.outcome == AgentOutcome::Value) ToAgentxBinding(v, out);
  else Exception(range.start, kAgentxEndOfMibView, out);
  return {};
}

std::size_t Respond(std::span<uint8_t> out, const AgentxHeader& request, int32_t status,
                    int index, int count) {
  return agentx_encode_response(out, agentx_response_header(request), 0, AgentxErrorOf(status),
                                static_cast<uint16_t>(index),
                                std::span<const AgentxVarBind>(Answers.data(),
                                                               static_cast<std::size_t>(count)));
}

std::size_t RespondCode(std::span<uint8_t> out, const AgentxHeader& request, uint16_t error,
                        int index) {
  return agentx_encode_response(out, agentx_response_header(request), 0, error,
                                static_cast<uint16_t>(index), {});
}

// A Response that does not fit is tooBig, without bindings.
std::size_t RespondOrTooBig(std::span<uint8_t> out, const AgentxHeader& request, int count) {
  const std::size_t n = Respond(out, request, kNoError, 0, count);
  return n != 0 ? n : RespondCode(out, request, kAgentxTooBig, 0);
}

std::size_t AnswerGet(const AgentxPdu& q, std::span<uint8_t> out, bool next) {
  for (int i = 0; i < q.range_count; ++i) {
    const Looked r = next ? NextOne(q.ranges[i], &Answers[i]) : GetOne(q.ranges[i].start, &Answers[i]);
    if (r.status != kNoError) return Respond(out, q.header, r.status, i + 1, 0);
  }
  return RespondOrTooBig(out, q.header, q.range_count);
}

std::size_t AnswerGetBulk(const AgentxPdu& q, std::span<uint8_t> out) {
  const int fixed = std::min<int>(q.non_repeaters, q.range_count);
  const int repeaters = q.range_count - fixed;
  int count = 0;
  for (int i = 0; i < fixed; ++i) {
    const Looked r = NextOne(q.ranges[i], &Answers[count++]);
    if (r.status != kNoError) return Respond(out, q.header, r.status, i + 1, 0);
  }
  const int repetitions = agentx_bulk_repetitions(q, kAgentxMaxBindings);
  for (int rep = 0; rep < repetitions; ++rep) {
    bool allEnded = true;
    for (int column = 0; column < repeaters; ++column) {
      const AgentxSearchRange& asked = q.ranges[fixed + column];
      AgentxVarBind* answer = &Answers[count];
      if (rep > 0) {
        const AgentxVarBind& before = Answers[count - repeaters];
        if (before.value.type == kAgentxEndOfMibView) {
          *answer = before;
          ++count;
          continue;
        }
        AgentxSearchRange range{before.name, asked.end};
        range.start.include = false;
        const Looked r = NextOne(range, answer);
        if (r.status != kNoError) return Respond(out, q.header, r.status, fixed + column + 1, 0);
      } else {
        const Looked r = NextOne(asked, answer);
        if (r.status != kNoError) return Respond(out, q.header, r.status, fixed + column + 1, 0);
      }
      if (answer->value.type != kAgentxEndOfMibView) allEnded = false;
      ++count;
    }
    if (allEnded) break;
  }
  // Fewer repetitions when the answer would not fit in one PDU.
  for (;;) {
    const std::size_t n = Respond(out, q.header, kNoError, 0, count);
    if (n != 0) return n;
    if (repeaters == 0 || count - repeaters < fixed) return RespondCode(out, q.header, kAgentxTooBig, 0);
    count -= repeaters;
  }
}

// ---- SET ------------------------------------------------------------------------

std::span<VarBind> PendingBindings() {
  return std::span<VarBind>(PendingSet.bindings.data(), static_cast<std::size_t>(PendingSet.count));
}

// A transaction the master committed and never cleaned up (a lost
// session, a new TestSet) is kept as committed: the core forgets its undo.
void SettleSet() {
  if (PendingSet.step == SetStep::Committed)
    AnswerAgentRequest(AgentRequest{AgentOperation::Commit, {}});
  PendingSet = SetTransaction{};
}

std::size_t AnswerTestSet(const AgentxPdu& q, std::span<uint8_t> out) {
  SettleSet();
  PendingSet.count = q.binding_count;
  PendingSet.transaction_id = q.header.transaction_id;
  for (int i = 0; i < q.binding_count; ++i) FromAgentxBinding(q.bindings[i], &PendingSet.bindings[i]);
  const AgentAnswer answer =
      AnswerAgentRequest(AgentRequest{AgentOperation::SetTest, PendingBindings()});
  PendingSet.step = answer.status == kNoError ? SetStep::Tested : SetStep::Failed;
  return RespondCode(out, q.header, AgentxErrorOf(answer.status), answer.index);
}

bool SameSet(const AgentxPdu& q) {
  return PendingSet.step != SetStep::None && PendingSet.transaction_id == q.header.transaction_id;
}

std::size_t AnswerCommitSet(const AgentxPdu& q, std::span<uint8_t> out) {
  if (!SameSet(q) || PendingSet.step != SetStep::Tested)
    return RespondCode(out, q.header, kAgentxCommitFailed, 0);
  const AgentAnswer answer =
      AnswerAgentRequest(AgentRequest{AgentOperation::SetApply, PendingBindings()});
  if (answer.status == kNoError) {
    PendingSet.step = SetStep::Committed;
    return RespondCode(out, q.header, kAgentxNoError, 0);
  }
  // What was applied before the failing binding is undone at once; an
  // UndoSet that may follow finds nothing more to do.
  AnswerAgentRequest(AgentRequest{AgentOperation::Rollback, PendingBindings()});
  PendingSet.step = SetStep::Failed;
  return RespondCode(out, q.header, AgentxErrorOf(answer.status), answer.index);
}

// Undoes this transaction's commit; one whose own commit failed was undone
// then. A transaction we never saw cannot be undone.
std::size_t AnswerUndoSet(const AgentxPdu& q, std::span<uint8_t> out) {
  if (!SameSet(q)) return RespondCode(out, q.header, kAgentxUndoFailed, 0);
  if (PendingSet.step == SetStep::Committed) {
    const AgentAnswer answer =
        AnswerAgentRequest(AgentRequest{AgentOperation::Rollback, PendingBindings()});
    PendingSet.step = SetStep::Failed;
    if (answer.status != kNoError) return RespondCode(out, q.header, kAgentxUndoFailed, answer.index);
  }
  return RespondCode(out, q.header, kAgentxNoError, 0);
}

// The end of every transaction: a commit left standing is kept for good.
void AnswerCleanupSet() { SettleSet(); }

// ---- the connection ------------------------------------------------------------

// ---- the event log ----------------------------------------------------------------
// As for SMUX: the first of a run of failures, then at most one line a
// minute; the session up again says how many attempts failed before.
constexpr double kLogRepeatSeconds = 60;
struct SessionNotes {
  unsigned failedConnects = 0;
  unsigned losses = 0;
  double lastLine = -kLogRepeatSeconds;
};
SessionNotes Notes;

bool LineDue() {
  if (AgentxClock() - Notes.lastLine < kLogRepeatSeconds) return false;
  Notes.lastLine = AgentxClock();
  return true;
}

void AddressText(char* out, std::size_t size) {
  if (AgentxSession.address.tcp)
    std::snprintf(out, size, "tcp:%s:%u", AgentxSession.address.host, AgentxSession.address.port);
  else
    std::snprintf(out, size, "%s", AgentxSession.address.path);
}

void NoteConnectFailed() {
  ++Notes.failedConnects;
  if (Notes.failedConnects > 1 && !LineDue()) return;
  if (Notes.failedConnects == 1) Notes.lastLine = AgentxClock();
  char where[kAgentxMaxHost + 16];
  AddressText(where, sizeof where);
  LogEvent(LOG_WARNING, "host agent not reachable at %s (AgentX): %u attempts; trying again",
           where, Notes.failedConnects);
}

void NoteGranted() {
  char where[kAgentxMaxHost + 16];
  AddressText(where, sizeof where);
  if (Notes.failedConnects > 0)
    LogEvent(LOG_NOTICE, "session with the host agent up at %s (AgentX, after %u failed attempts)",
             where, Notes.failedConnects);
  else
    LogEvent(LOG_INFO, "session with the host agent up at %s (AgentX)", where);
  Notes.failedConnects = 0;
}

void NoteLost(bool granted) {
  if (granted) {
    ++Notes.losses;
    if (Notes.losses > 1 && !LineDue()) return;
    if (Notes.losses == 1) Notes.lastLine = AgentxClock();
    LogEvent(LOG_WARNING, "session with the host agent lost (AgentX, %u times); connecting again",
             Notes.losses);
  } else if (LineDue()) {
    LogEvent(LOG_ERR, "host agent turned the AgentX session away during the open; trying again in %d s",
             AgentxSession.retry_delay);
  }
}

AgentxHeader OurHeader() {
  AgentxHeader h;
  h.session_id = AgentxSession.session_id;
  h.packet_id = ++AgentxSession.packet_id;
  if (h.packet_id == 0) h.packet_id = ++AgentxSession.packet_id;
  return h;
}

// The connection given up. A master that drops a session it granted (it
// restarted, or timed us out) gets a new one at once; one that turned the
// open or a registration away is tried again later, twice as late each time.
void LoseSession() {
  agentx_disconnect(AgentxLink);
  const bool wasGranted = AgentxSession.granted;
  const bool tried = AgentxSession.phase == AgentxPhase::Opening ||
                     AgentxSession.phase == AgentxPhase::Registering;
  if (tried && !wasGranted) {
    AgentxSession.retry_delay = AgentxSession.retry_delay == 0
                                    ? kAgentxFirstRetrySeconds
                                    : std::min(2 * AgentxSession.retry_delay, kAgentxMaxRetrySeconds);
    AgentxSession.retry_not_before = AgentxClock() + AgentxSession.retry_delay;
  }
  if (wasGranted || tried) NoteLost(wasGranted);
  AgentxSession.phase = AgentxPhase::Down;
  AgentxSession.granted = false;
  AgentxSession.awaiting = 0;
  AgentxSession.session_id = 0;
  AgentxSession.registered = 0;
  AgentxSession.registering = false;
  AgentxSession.refused_views = 0;
  SettleSet();
}

// A PDU sent or queued behind the ones the master has not read yet; false
// when the queue has no room for it (the session goes on) or the socket failed.
bool SendOut(std::size_t n) {
  if (n == 0) return false;
  switch (agentx_send(AgentxLink, std::span<const uint8_t>(OutBuffer.data(), n))) {
    case AgentxIo::Ok: return true;
    case AgentxIo::WouldBlock: return false;
    default: LoseSession(); return false;
  }
}

// What the master has not taken yet goes out as its socket drains; a master
// that takes nothing for as long as it may leave a request unanswered is
// taken for dead. true when nothing is left queued.
bool Drain() {
  if (agentx_queued(AgentxLink) == 0) {
    AgentxSession.stalled_since = 0;
    return true;
  }
  const uint64_t before = AgentxLink.sent;
  switch (agentx_flush(AgentxLink)) {
    case AgentxIo::Ok: AgentxSession.stalled_since = 0; return true;
    case AgentxIo::WouldBlock: break;
    default: LoseSession(); return false;
  }
  const double now = AgentxClock();
  if (AgentxSession.stalled_since == 0 || AgentxLink.sent != before)
    AgentxSession.stalled_since = now;
  else if (now - AgentxSession.stalled_since >= kAgentxAnswerSeconds)
    LoseSession();
  return false;
}

bool SendRequest(std::size_t n, uint32_t packetId) {
  if (!SendOut(n)) return false;
  AgentxSession.awaiting = packetId;
  AgentxSession.awaiting_since = AgentxClock();
  return true;
}

void SendOpen() {
  const AgentxHeader h = OurHeader();
  const std::size_t n = agentx_encode_open(OutBuffer, h, kAgentxTimeoutSeconds,
                                           ToAgentxOid(AgentViewRoot(0)), kAgentxDescription);
  if (SendRequest(n, h.packet_id)) AgentxSession.phase = AgentxPhase::Opening;
}

void SendRegistration(int view) {
  const AgentxHeader h = OurHeader();
  AgentxRegistration r;
  r.subtree = ToAgentxOid(AgentViewRoot(view));
  if (!SendRequest(agentx_encode_register(OutBuffer, h, r), h.packet_id)) return;
  AgentxSession.registering = true;
  if (view == 0) AgentxSession.phase = AgentxPhase::Registering;
}

// The views after vxlUps, one at a time once it is granted.
void RegisterNextView() {
  AgentxSession.registering = false;
  if (AgentxSession.registered < AgentViewCount()) SendRegistration(AgentxSession.registered);
}

void SessionGranted() {
  AgentxSession.phase = AgentxPhase::Open;
  AgentxSession.granted = true;
  AgentxSession.retry_delay = 0;
  NoteGranted();
  // A new session announces itself, as the SMUX peer does: once vxlUps is
  // granted, not waiting for the other views.
  SendAgentxTrap(AgentNotificationOf(AgentTrap{nullptr, kGenericColdStart, 0, nullptr}));
  if (AgentxSession.phase == AgentxPhase::Open) RegisterNextView();
}

// Another subagent holds the view: vxlUps goes on, the hang-up leaves the
// view alone.
void ViewRefused(int view) {
  AgentxSession.refused_views |= 1u << view;
  char text[160];
  const int length = std::snprintf(text, sizeof text,
                                   "%s: the master refused the registration of %s; "
                                   "that view is not served\n",
                                   ProgramName, view == 1 ? "upsMIB" : "a view");
  if (length > 0) (void)!write(STDERR_FILENO, text, std::min<std::size_t>(length, sizeof text - 1));
}

void TakeResponse(const AgentxPdu& r) {
  if (AgentxSession.awaiting == 0 || r.header.packet_id != AgentxSession.awaiting) return;
  // The open's answer names the session; every later one must carry it.
  if (AgentxSession.phase != AgentxPhase::Opening && r.header.session_id != AgentxSession.session_id)
    return;
  AgentxSession.awaiting = 0;
  switch (AgentxSession.phase) {
    case AgentxPhase::Opening:
      if (r.error != kAgentxNoError) return LoseSession();
      AgentxSession.session_id = r.header.session_id;
      AgentxSession.registered = 0;
      AgentxSession.refused_views = 0;
      if (AgentViewCount() == 0) return SessionGranted();
      return SendRegistration(0);
    case AgentxPhase::Registering:  // vxlUps: refused, the session is turned away
      if (r.error != kAgentxNoError) return LoseSession();
      AgentxSession.registered = 1;
      return SessionGranted();
    default:
      if (!AgentxSession.registering) return;  // a ping's answer: the master is alive
      if (r.error != kAgentxNoError) ViewRefused(AgentxSession.registered);
      ++AgentxSession.registered;
      return RegisterNextView();
  }
}

void Connected() {
  AgentxSession.last_heard = AgentxClock();
  SendOpen();
}

void TryConnect() {
  if (AgentxClock() < AgentxSession.retry_not_before) return;
  AgentxSession.phase = AgentxPhase::Down;
  switch (agentx_connect(AgentxLink, AgentxSession.address)) {
    case AgentxIo::Ok: return Connected();
    case AgentxIo::WouldBlock: AgentxSession.phase = AgentxPhase::Connecting; return;
    default: NoteConnectFailed(); return;  // no master now: tried again at the next serve
  }
}

// A PDU that could not be decoded but has a sound header: a request gets
// its error, anything else is dropped.
bool Answerable(uint8_t type) {
  switch (type) {
    case kAgentxGet: case kAgentxGetNext: case kAgentxGetBulk: case kAgentxTestSet:
    case kAgentxCommitSet: case kAgentxUndoSet:
      return true;
    default:
      return false;
  }
}

// A Get or GetNext of more names than one decoded PDU holds: answered a
// part at a time into one Response, as long as the Response fits a PDU.
std::size_t AnswerLongGet(std::span<const uint8_t> bytes, std::span<uint8_t> out) {
  const bool next = Request.header.type == kAgentxGetNext;
  std::size_t length = 0;
  int first = 0;
  for (bool more = true; more;) {
    if (agentx_decode_ranges_from(bytes, first, &Request, &more) != AgentxError::None)
      return RespondCode(out, Request.header, kAgentxParseError, 0);
    for (int i = 0; i < Request.range_count; ++i) {
      const Looked r = next ? NextOne(Request.ranges[i], &Answers[i])
                            : GetOne(Request.ranges[i].start, &Answers[i]);
      if (r.status != kNoError) return Respond(out, Request.header, r.status, first + i + 1, 0);
    }
    length = length == 0
                 ? Respond(out, Request.header, kNoError, 0, Request.range_count)
                 : agentx_append_response_bindings(
                       out, length,
                       std::span<const AgentxVarBind>(
                           Answers.data(), static_cast<std::size_t>(Request.range_count)));
    if (length == 0) return RespondCode(out, Request.header, kAgentxTooBig, 0);
    first += Request.range_count;
  }
  return length;
}

void TakePdu(std::span<const uint8_t> bytes) {
  AgentxSession.last_heard = AgentxClock();
  const AgentxError e = agentx_decode_pdu(bytes, &Request);
  const bool longGet = e == AgentxError::TooManyBindings &&
                       (Request.header.type == kAgentxGet || Request.header.type == kAgentxGetNext);
  if (e != AgentxError::None && !longGet) {
    // A sound header with a short payload (a GetBulk of none) is answered too.
    AgentxHeader header;
    const bool soundHeader = agentx_decode_header(bytes, &header) == AgentxError::None;
    if (!soundHeader || !Answerable(Request.header.type)) return;
    // More bindings than we hold: an answer as large would not fit either.
    const uint16_t error = e == AgentxError::Context           ? kAgentxUnsupportedContext
                           : e == AgentxError::TooManyBindings ? kAgentxTooBig
                                                               : kAgentxParseError;
    SendOut(RespondCode(OutBuffer, Request.header, error, 0));
    return;
  }
  switch (Request.header.type) {
    case kAgentxResponse:
      return TakeResponse(Request);
    case kAgentxClose:
      return LoseSession();
    default:
      break;
  }
  if (AgentxSession.phase != AgentxPhase::Open) return;
  if (Request.header.session_id != AgentxSession.session_id) {
    // Not our session: nothing of it is done.
    if (Answerable(Request.header.type)) SendOut(RespondCode(OutBuffer, Request.header, kAgentxNotOpen, 0));
    return;
  }
  const std::size_t n = longGet ? AnswerLongGet(bytes, OutBuffer) : AnswerAgentxRequest(Request, OutBuffer);
  if (n != 0) SendOut(n);
}

// Requests are taken only while nothing waits to go out: a master that
// reads its answers late gets the next ones once it has taken these.
void ReadPdus() {
  for (;;) {
    if (!Drain()) return;
    std::span<const uint8_t> pdu;
    switch (agentx_receive(AgentxLink, &pdu)) {
      case AgentxIo::Ok:
        TakePdu(pdu);
        if (AgentxSession.phase == AgentxPhase::Down) return;
        // Everything read is answered and the socket had no more: no read
        // that can only find nothing.
        if (!agentx_receive_pending(AgentxLink)) return;
        continue;
      case AgentxIo::WouldBlock:
        return;
      default:
        return LoseSession();
    }
  }
}

// A master silent for long gets a ping; one that leaves our request
// unanswered too long is taken for dead.
void KeepAlive() {
  const double now = AgentxClock();
  if (AgentxSession.awaiting != 0) {
    if (now - AgentxSession.awaiting_since >= kAgentxAnswerSeconds) LoseSession();
    return;
  }
  if (AgentxSession.phase != AgentxPhase::Open || now - AgentxSession.last_heard < kAgentxIdleSeconds)
    return;
  AgentxHeader h = OurHeader();
  h.type = kAgentxPing;
  SendRequest(agentx_encode_empty(OutBuffer, h), h.packet_id);
}

int WatchedDescriptor() { return agentx_descriptor(AgentxLink); }
// Moves whenever a serve read or sent something.
uint64_t BytesMoved() { return AgentxLink.received + AgentxLink.sent; }

SmuxInterest WatchedInterest() {
  if (agentx_descriptor(AgentxLink) < 0) return SmuxInterest::None;
  return AgentxLink.connecting || agentx_queued(AgentxLink) > 0 ? SmuxInterest::Write
                                                                 : SmuxInterest::Read;
}

// "tcp:NAME:PORT" with the name looked up once, here: the numeric address
// is kept, so a reconnection never waits on a resolver.
void ResolveOnce(AgentxAddress* address) {
  if (!address->tcp) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = std::strchr(address->host, ':') != nullptr ? AF_INET6 : AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(address->host, nullptr, &hints, &list) == 0) {
    freeaddrinfo(list);
    return;  // already numeric
  }
  hints.ai_flags = 0;
  hints.ai_family = AF_INET;
  int rc = getaddrinfo(address->host, nullptr, &hints, &list);
  if (rc != 0 || list == nullptr)
    FatalExit("cannot resolve the AgentX master's host %s: %s", address->host, gai_strerror(rc));
  char numeric[NI_MAXHOST] = {};
  rc = getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                   NI_NUMERICHOST);
  freeaddrinfo(list);
  if (rc != 0 || std::strlen(numeric) > kAgentxMaxHost)
    FatalExit("cannot resolve the AgentX master's host %s", address->host);
  std::memcpy(address->host, numeric, std::strlen(numeric) + 1);
}

}  // namespace

double (*AgentxClock)() = MonotonicSeconds;

std::size_t AnswerAgentxRequest(const AgentxPdu& q, std::span<uint8_t> out) {
  switch (q.header.type) {
    case kAgentxGet: return AnswerGet(q, out, false);
    case kAgentxGetNext: return AnswerGet(q, out, true);
    case kAgentxGetBulk: return AnswerGetBulk(q, out);
    case kAgentxTestSet: return AnswerTestSet(q, out);
    case kAgentxCommitSet: return AnswerCommitSet(q, out);
    case kAgentxUndoSet: return AnswerUndoSet(q, out);
    case kAgentxCleanupSet:
      AnswerCleanupSet();
      return 0;  // no answer to a CleanupSet
    case kAgentxResponse:
      return 0;
    default:
      // Not a request a master sends to a subagent.
      return RespondCode(out, q.header, kAgentxProcessingError, 0);
  }
}

int SendAgentxTrap(const AgentNotification& n) {
  if (AgentxSession.phase != AgentxPhase::Open) return -1;
  int count = 0;
  AgentxVarBind& trapOid = Answers[count++];
  trapOid = AgentxVarBind{};
  trapOid.name = kSnmpTrapOidName;
  trapOid.value.type = kAgentxObjectIdentifier;
  trapOid.value.oid = ToAgentxOid(n.trap_oid);
  for (const VarBind* v = n.bindings; v != nullptr; v = v->next) {
    if (count == kAgentxMaxBindings - 1) return -1;
    ToAgentxBinding(*v, &Answers[count++]);
  }
  if (n.has_enterprise) {
    AgentxVarBind& ent = Answers[count++];
    ent = AgentxVarBind{};
    ent.name = kSnmpTrapEnterpriseName;
    ent.value.type = kAgentxObjectIdentifier;
    ent.value.oid = ToAgentxOid(n.enterprise);
  }
  const std::size_t n2 = agentx_encode_notify(
      OutBuffer, OurHeader(), std::span<const AgentxVarBind>(Answers.data(), static_cast<std::size_t>(count)));
  return SendOut(n2) ? 0 : -1;
}

void AttachAgentxSession(const AgentxAddress& address) {
  AgentxSession.address = address;
  SetHangupAction(AgentxHangupAction);
  SetAgentTrapSender(SendAgentxTrap);
  SetWaitSmuxHooks(
      WaitSmuxHooks{WatchedDescriptor, WatchedInterest, ServeAgentxSession, BytesMoved});
  TryConnect();
}

AgentxAddress AgentxAddressOf(const char* socketText) {
  AgentxAddress address;
  if (!agentx_parse_address(socketText, &address))
    FatalExit("agentx_socket %s is neither a socket path nor tcp:HOST:PORT", socketText);
  ResolveOnce(&address);
  return address;
}

void StartAgentxSession(const char* socketText) {
  const AgentxAddress address = AgentxAddressOf(socketText);
  // From here on a hang-up closes whatever has been set up.
  SetHangupAction(AgentxHangupAction);
  StartSessionAgentCore(DefsPath);
  AttachAgentxSession(address);
}

bool AgentxSessionDown() { return AgentxSession.phase == AgentxPhase::Down; }

void ServeAgentxSession() {
  switch (AgentxSession.phase) {
    case AgentxPhase::Down:
      TryConnect();
      break;
    case AgentxPhase::Connecting:
      switch (agentx_finish_connect(AgentxLink)) {
        case AgentxIo::Ok: Connected(); break;
        case AgentxIo::WouldBlock: break;
        default: AgentxSession.phase = AgentxPhase::Down; NoteConnectFailed(); break;
      }
      break;
    default:
      ReadPdus();
      break;
  }
  if (AgentxSession.phase != AgentxPhase::Down && AgentxSession.phase != AgentxPhase::Connecting)
    KeepAlive();
}

void AgentxHangupAction() {
  if (agentx_descriptor(AgentxLink) >= 0 && AgentxSession.phase != AgentxPhase::Connecting &&
      AgentxSession.session_id != 0) {
    // Every view asked for (the one still awaiting its answer too) and
    // not refused.
    const int asked = AgentxSession.registered + (AgentxSession.registering ? 1 : 0);
    for (int view = 0; view < asked && view < AgentViewCount(); ++view) {
      if ((AgentxSession.refused_views & (1u << view)) != 0) continue;
      AgentxRegistration r;
      r.type = kAgentxUnregister;
      r.subtree = ToAgentxOid(AgentViewRoot(view));
      const std::size_t n = agentx_encode_register(OutBuffer, OurHeader(), r);
      if (n != 0) (void)agentx_send(AgentxLink, std::span<const uint8_t>(OutBuffer.data(), n));
    }
    const std::size_t n = agentx_encode_close(OutBuffer, OurHeader(), kAgentxReasonShutdown);
    if (n != 0) (void)agentx_send(AgentxLink, std::span<const uint8_t>(OutBuffer.data(), n));
  }
  agentx_disconnect(AgentxLink);
}

void ResetAgentxSession() {
  agentx_disconnect(AgentxLink);
  AgentxSession = AgentxSessionState{};
  PendingSet = SetTransaction{};
  Notes = SessionNotes{};
  AgentxClock = MonotonicSeconds;
}
