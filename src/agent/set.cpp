// SET of the two writable objects: the poll frequency, kept in the settings
// record, and the UPS's automatic shutdown delay, passed on to the UPS service.
#include "agent/set.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "agent/agent.h"
#include "agent/mib.h"
#include "platform/event_log.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "platform/poll_count_file.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"

int (*post_shutdown_delay_request)(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) =
    PostIPCRequest;

namespace {

constexpr int32_t kShutdownDelayOff = -1;
constexpr int64_t kShutdownDelayMin = 1, kShutdownDelayMax = 16;  // minutes
constexpr int kSlotsForSetAndUndo = 2;
// Changes one SET can make before its commit or rollback: as many as a PDU
// has bindings; a binding past that is refused and the whole SET undone.
constexpr std::size_t kMaxPendingChanges = 32;

// A value applied at a set-request and not yet settled by a commit or a
// rollback, with what it replaced. The SMUX master applies a SET's bindings
// one by one, then sends one commit-or-rollback per binding of ours; the
// first of them settles every change before it, the rest find nothing left.
// A set-request after a settled run starts a new run.
struct PendingChange {
  int tag;
  int32_t previous;
};
std::array<PendingChange, kMaxPendingChanges> Pending{};
int PendingCount = 0;
bool RunSettled = false;

bool HasRoomForChange() {
  if (RunSettled) {
    PendingCount = 0;
    RunSettled = false;
  }
  return PendingCount < static_cast<int>(Pending.size());
}

void RememberChange(int tag, int32_t previous) { Pending[PendingCount++] = PendingChange{tag, previous}; }

int SetPollFrequency(int64_t value, bool apply) {
  if (!PollCountAllowed(value, PollTick)) return kWrongValue;  // a poll at least once a day
  if (!apply) return kNoError;
  // No room to undo it: refused, so the master rolls the whole SET back.
  if (!HasRoomForChange()) return kGenErr;
  const int32_t old = PollCount;
  if (!ChangePollCount(static_cast<int32_t>(value))) return kGenErr;
  RememberChange(kTagPollFreq, old);
  if (PollCount != old) LogEvent(LOG_NOTICE, "SET vxlUpsOsCommonPollFreq.0: %d -> %d", old, PollCount);
  return kNoError;
}

bool ServerAllowsDelay() {
  if (CurrentServer < 0 || CurrentServer >= kMaxNodes) return false;
  const uint8_t* server = Nodes[CurrentServer];
  return server != nullptr && server[kNodeCanSetShutdownDelay] != 0;
}

// The CMD_SET_SHUTDOWN_DELAY request for a delay in minutes (kShutdownDelayOff: none); false
// when it could not be posted.
bool PostShutdownDelay(int32_t value) {
  // Host order here; the request is put into wire order when it is sent.
  uint8_t data[kShutdownDelaySize] = {};
  const uint16_t minutes = value == kShutdownDelayOff ? 0 : static_cast<uint16_t>(value);
  data[kShutdownDelayEnabledAt] = value == kShutdownDelayOff ? 0 : 1;
  data[kShutdownDelayUnusedAt] = 0;
  std::memcpy(data + kShutdownDelayValueAt, &minutes, sizeof minutes);
  return post_shutdown_delay_request(CurrentServer, CMD_SET_SHUTDOWN_DELAY, data, sizeof data,
                                     nullptr, 0, 0) != -1;
}

int SetShutdownDelay(int64_t value, bool apply) {
  if (value != kShutdownDelayOff && (value < kShutdownDelayMin || value > kShutdownDelayMax))
    return kWrongValue;
  // A value it takes, but not now: the server does not let it be set.
  if (!ServerAllowsDelay()) return kInconsistentValue;
  if (!apply) return kNoError;
  if (!HasRoomForChange()) return kGenErr;
  // A delay is sent only while a slot is left for the request that would
  // undo it: a rollback must never find the request table full.
  if (FreeRequestSlots() < kSlotsForSetAndUndo) return kGenErr;
  const int32_t old = UpsState.AutoShutdownDelay;
  SetAutoShutdownDelay(static_cast<int32_t>(value));
  if (!PostShutdownDelay(static_cast<int32_t>(value))) {
    SetAutoShutdownDelay(old);
    return kGenErr;
  }
  if (UpsState.AutoShutdownDelay != old)
    LogEvent(LOG_NOTICE, "SET vxlUpsAutoShutdownDelay.0: %d -> %d", old, UpsState.AutoShutdownDelay);
  RememberChange(kTagShutdownDelay, old);
  return kNoError;
}

// Puts one change back. Nothing can be answered to a rollback, so a failure
// here leaves the value in memory restored and the rest as it came out.
void Restore(const PendingChange& change) {
  if (change.tag == kTagPollFreq) {
    if (PollCount == change.previous) return;
    const int32_t applied = PollCount;
    ChangePollCount(change.previous);
    LogEvent(LOG_NOTICE, "SET vxlUpsOsCommonPollFreq.0 rolled back: %d -> %d", applied, PollCount);
  } else {
    if (UpsState.AutoShutdownDelay == change.previous) return;
    const int32_t applied = UpsState.AutoShutdownDelay;
    SetAutoShutdownDelay(change.previous);
    LogEvent(LOG_NOTICE, "SET vxlUpsAutoShutdownDelay.0 rolled back: %d -> %d", applied,
             UpsState.AutoShutdownDelay);
    // The previous delay goes to the UPS service again; a delay the daemon
    // never knew (-1 before the first delay poll) is posted as "none".
    if (ServerAllowsDelay()) PostShutdownDelay(change.previous);
  }
}

// A commit keeps what the run applied; a rollback puts it back, each object
// changed (twice, perhaps) to what it held before its first change, in one step.
void SettleRun(bool rollback) {
  if (!RunSettled && rollback) {
    for (const int tag : {kTagPollFreq, kTagShutdownDelay}) {
      const auto end = Pending.begin() + PendingCount;
      const auto first = std::find_if(Pending.begin(), end,
                                      [tag](const PendingChange& c) { return c.tag == tag; });
      if (first != end) Restore(*first);
    }
  }
  PendingCount = 0;
  RunSettled = true;
}

}  // namespace

AgentAnswer answer_set_pdu(AgentOperation operation, std::span<VarBind> bindings) {
  if (operation == AgentOperation::Rollback || operation == AgentOperation::Commit) {
    SettleRun(operation == AgentOperation::Rollback);
    return AgentAnswer{};
  }
  const int count = static_cast<int>(bindings.size());
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &bindings[position - 1];
    ObjectInstance* oi = name2inst(v->name);
    ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
    // An object that exists but takes no SET (the standard view's are all
    // read-only), or a name that can never be set.
    int result = ot != nullptr || AgentOwnTableView(v->name, false) >= 0 ? kNotWritable : kNoCreation;
    if (ot != nullptr && ot->setfnx != nullptr && ot->access == Access::ReadWrite)
      result = ot->setfnx(oi, v, operation);
    if (result != kNoError) return AgentAnswer{result, position};
  }
  return AgentAnswer{};
}

int AgentPendingChanges() { return RunSettled ? 0 : PendingCount; }

void ResetAgentSet() {
  PendingCount = 0;
  RunSettled = false;
}

int set_ups_scalar(ObjectInstance* oi, VarBind* v, AgentOperation operation) {
  const ObjectType* ot = oi->ot;
  const bool apply = operation == AgentOperation::SetApply;
  if (ot->syntax == nullptr || (!apply && operation != AgentOperation::SetTest)) return kGenErr;
  if (ot->info != kTagPollFreq && ot->info != kTagShutdownDelay) return kNotWritable;
  DecodedValue* decoded = nullptr;
  if (ot->syntax->decode == nullptr || ot->syntax->decode(*v, &decoded) != 0 ||
      decoded == nullptr)
    return kWrongType;
  const int64_t value = decoded->integer;
  if (ot->syntax->free != nullptr) ot->syntax->free(decoded);
  return ot->info == kTagPollFreq ? SetPollFrequency(value, apply) : SetShutdownDelay(value, apply);
}
