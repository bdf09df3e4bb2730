// The translation between AgentX PDUs and the agent core: bindings both
// ways, the answers to the master's GET, GET-NEXT, GET-BULK and the phases of
// a SET, and the Notify of a notification. No socket here: the session
// hands in decoded PDUs and sends what comes out.
#include "agentxsession/requests.h"

#include <algorithm>
#include <array>

#include "agent/agent.h"
#include "agentxsession/session.h"
#include "snmp/oids.h"

namespace {

// An identifier copied arc by arc up to its length (the rest of the store
// left as it is).
void CopyOid(const AgentxOid& a, Oid* o) {
  o->len = std::min<uint16_t>(a.len, kMaxOidArcs);
  std::copy_n(a.subids.begin(), o->len, o->arcs.begin());
}

void CopyOid(const Oid& o, AgentxOid* a) {
  a->len = static_cast<uint8_t>(std::min<int>(o.len, kAgentxMaxSubids));
  a->include = false;
  std::copy_n(o.arcs.begin(), a->len, a->subids.begin());
}

}  // namespace

AgentxOid ToAgentxOid(const Oid& o) {
  AgentxOid a;
  CopyOid(o, &a);
  return a;
}

std::size_t RespondAgentxCode(std::span<uint8_t> out, const AgentxHeader& request, uint16_t error,
                              int index) {
  return agentx_encode_response(out, agentx_response_header(request), 0, error,
                                static_cast<uint16_t>(index), {});
}

namespace {

// The notification's fixed bindings (SNMPv2-MIB).
AgentxOid FixedOid(const char* text) {
  AgentxOid o;
  agentx_oid_from_text(text, &o);
  return o;
}
const AgentxOid kSnmpTrapOidName = FixedOid(kSnmpTrapOid);
const AgentxOid kSnmpTrapEnterpriseName = FixedOid(kSnmpTrapEnterpriseOid);

// The answers are large: kept here, never on a stack.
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

// The transaction ends: its bindings are only read up to its count, so the
// large binding store is left as it is (not cleared for every request).
void ForgetPendingSet() {
  PendingSet.count = 0;
  PendingSet.transaction_id = 0;
  PendingSet.step = SetStep::None;
}

// Bindings and answers are read only up to their lengths: a new one is set
// up by its lengths and the arcs and bytes it holds, never by clearing (or
// copying) its kilobytes of stores, which would cost more than the request.
void SetBindingName(const AgentxOid& a, VarBind* v) {
  CopyOid(a, &v->name);
  v->value.tag = kTagNull;
  v->value.integer = 0;
  v->value.octets.len = 0;
  v->value.oid.len = 0;
  v->next = nullptr;
}

void ClearAgentxValue(AgentxValue* value) {
  value->type = kAgentxNull;
  value->integer = 0;
  value->counter64 = 0;
  value->octets.len = 0;
  value->oid.len = 0;
  value->oid.include = false;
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
  SetBindingName(a.name, v);
  v->value.tag = TagOf(a.value.type);
  v->value.integer = a.value.integer;
  if (a.value.type == kAgentxOctetString || a.value.type == kAgentxIpAddress ||
      a.value.type == kAgentxOpaque) {
    v->value.octets.len = std::min<uint16_t>(a.value.octets.len, kMaxOctets);
    std::copy_n(a.value.octets.bytes.begin(), v->value.octets.len, v->value.octets.bytes.begin());
  }
  if (a.value.type == kAgentxObjectIdentifier) CopyOid(a.value.oid, &v->value.oid);
}

void ToAgentxBinding(const VarBind& v, AgentxVarBind* a) {
  CopyOid(v.name, &a->name);
  ClearAgentxValue(&a->value);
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
    case kTagOid: CopyOid(v.value.oid, &a->value.oid); break;
    default: break;
  }
}

void Exception(const AgentxOid& name, uint16_t exception, AgentxVarBind* a) {
  a->name.len = name.len;
  a->name.include = false;
  std::copy_n(name.subids.begin(), name.len, a->name.subids.begin());
  ClearAgentxValue(&a->value);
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
  SetBindingName(name, &v);
  const AgentResult r = AgentGetOne(&v);
  if (r.status != kNoError) return {r.status};
  if (r.outcome == AgentOutcome::Value) ToAgentxBinding(v, out);
  else Exception(name, ExceptionOf(r.outcome), out);
  return {};
}

// The first instance in the range, or endOfMibView (named by the range's start).
Looked NextOne(const AgentxSearchRange& range, AgentxVarBind* out) {
  VarBind& v = Bindings[0];
  SetBindingName(range.start, &v);
  Oid end;
  CopyOid(range.end, &end);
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

// A Response that does not fit is tooBig, without bindings.
std::size_t RespondOrTooBig(std::span<uint8_t> out, const AgentxHeader& request, int count) {
  const std::size_t n = Respond(out, request, kNoError, 0, count);
  return n != 0 ? n : RespondAgentxCode(out, request, kAgentxTooBig, 0);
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
          Exception(before.name, kAgentxEndOfMibView, answer);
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
    if (repeaters == 0 || count - repeaters < fixed) return RespondAgentxCode(out, q.header, kAgentxTooBig, 0);
    count -= repeaters;
  }
}

// ---- SET ------------------------------------------------------------------------

std::span<VarBind> PendingBindings() {
  return std::span<VarBind>(PendingSet.bindings.data(), static_cast<std::size_t>(PendingSet.count));
}

// A transaction the master committed and never cleaned up (a lost
// session, a new TestSet) is kept as committed: the core forgets its undo.
}  // namespace

void SettleAgentxSet() {
  if (PendingSet.step == SetStep::Committed)
    AnswerAgentRequest(AgentRequest{AgentOperation::Commit, {}});
  ForgetPendingSet();
}

namespace {

std::size_t AnswerTestSet(const AgentxPdu& q, std::span<uint8_t> out) {
  SettleAgentxSet();
  PendingSet.count = q.binding_count;
  PendingSet.transaction_id = q.header.transaction_id;
  for (int i = 0; i < q.binding_count; ++i) FromAgentxBinding(q.bindings[i], &PendingSet.bindings[i]);
  const AgentAnswer answer =
      AnswerAgentRequest(AgentRequest{AgentOperation::SetTest, PendingBindings()});
  PendingSet.step = answer.status == kNoError ? SetStep::Tested : SetStep::Failed;
  return RespondAgentxCode(out, q.header, AgentxErrorOf(answer.status), answer.index);
}

bool SameSet(const AgentxPdu& q) {
  return PendingSet.step != SetStep::None && PendingSet.transaction_id == q.header.transaction_id;
}

std::size_t AnswerCommitSet(const AgentxPdu& q, std::span<uint8_t> out) {
  if (!SameSet(q) || PendingSet.step != SetStep::Tested)
    return RespondAgentxCode(out, q.header, kAgentxCommitFailed, 0);
  const AgentAnswer answer =
      AnswerAgentRequest(AgentRequest{AgentOperation::SetApply, PendingBindings()});
  if (answer.status == kNoError) {
    PendingSet.step = SetStep::Committed;
    return RespondAgentxCode(out, q.header, kAgentxNoError, 0);
  }
  // What was applied before the failing binding is undone at once; an
  // UndoSet that may follow finds nothing more to do.
  AnswerAgentRequest(AgentRequest{AgentOperation::Rollback, PendingBindings()});
  PendingSet.step = SetStep::Failed;
  return RespondAgentxCode(out, q.header, AgentxErrorOf(answer.status), answer.index);
}

// Undoes this transaction's commit; one whose own commit failed was undone
// then. A transaction we never saw cannot be undone.
std::size_t AnswerUndoSet(const AgentxPdu& q, std::span<uint8_t> out) {
  if (!SameSet(q)) return RespondAgentxCode(out, q.header, kAgentxUndoFailed, 0);
  if (PendingSet.step == SetStep::Committed) {
    const AgentAnswer answer =
        AnswerAgentRequest(AgentRequest{AgentOperation::Rollback, PendingBindings()});
    PendingSet.step = SetStep::Failed;
    if (answer.status != kNoError) return RespondAgentxCode(out, q.header, kAgentxUndoFailed, answer.index);
  }
  return RespondAgentxCode(out, q.header, kAgentxNoError, 0);
}

}  // namespace

std::size_t AnswerLongAgentxGet(std::span<const uint8_t> bytes, AgentxPdu& request,
                                std::span<uint8_t> out) {
  AgentxPdu& Request = request;
  const bool next = Request.header.type == kAgentxGetNext;
  std::size_t length = 0;
  int first = 0;
  for (bool more = true; more;) {
    if (agentx_decode_ranges_from(bytes, first, &Request, &more) != AgentxError::None)
      return RespondAgentxCode(out, Request.header, kAgentxParseError, 0);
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
    if (length == 0) return RespondAgentxCode(out, Request.header, kAgentxTooBig, 0);
    first += Request.range_count;
  }
  return length;
}

std::size_t AnswerAgentxRequest(const AgentxPdu& q, std::span<uint8_t> out) {
  switch (q.header.type) {
    case kAgentxGet: return AnswerGet(q, out, false);
    case kAgentxGetNext: return AnswerGet(q, out, true);
    case kAgentxGetBulk: return AnswerGetBulk(q, out);
    case kAgentxTestSet: return AnswerTestSet(q, out);
    case kAgentxCommitSet: return AnswerCommitSet(q, out);
    case kAgentxUndoSet: return AnswerUndoSet(q, out);
    case kAgentxCleanupSet:
      SettleAgentxSet();
      return 0;  // no answer to a CleanupSet
    case kAgentxResponse:
      return 0;
    default:
      // Not a request a master sends to a subagent.
      return RespondAgentxCode(out, q.header, kAgentxProcessingError, 0);
  }
}

std::size_t EncodeAgentxNotify(const AgentNotification& n, const AgentxHeader& h,
                               std::span<uint8_t> out) {
  int count = 0;
  AgentxVarBind& trapOid = Answers[count++];
  trapOid = AgentxVarBind{};
  trapOid.name = kSnmpTrapOidName;
  trapOid.value.type = kAgentxObjectIdentifier;
  trapOid.value.oid = ToAgentxOid(n.trap_oid);
  for (const VarBind* v = n.bindings; v != nullptr; v = v->next) {
    if (count == kAgentxMaxBindings - 1) return 0;
    ToAgentxBinding(*v, &Answers[count++]);
  }
  if (n.has_enterprise) {
    AgentxVarBind& ent = Answers[count++];
    ent = AgentxVarBind{};
    ent.name = kSnmpTrapEnterpriseName;
    ent.value.type = kAgentxObjectIdentifier;
    ent.value.oid = ToAgentxOid(n.enterprise);
  }
  return agentx_encode_notify(
      out, h, std::span<const AgentxVarBind>(Answers.data(), static_cast<std::size_t>(count)));
}


void ResetAgentxRequests() { ForgetPendingSet(); }
