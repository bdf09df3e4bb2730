// SET of the two writable objects: the poll frequency, kept in the settings
// record, and the UPS's automatic shutdown delay, passed on to the UPS service.
#include "smux/set.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "core/main_loop.h"
#include "core/paths.h"
#include "core/poll_count_file.h"
#include "ipc/message.h"
#include "ipc/requests.h"
#include "ipc/tables.h"
#include "monitor/ups_state.h"
#include "smux/mib.h"
#include "smux/session.h"

int (*post_shutdown_delay_request)(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) =
    PostIPCRequest;

namespace {

constexpr int kNoError = 0;
constexpr int kNoSuchName = 2;
constexpr int kBadValue = 3;
constexpr int kGenErr = 5;
constexpr int64_t kSOutCommit = 0;
constexpr int kSlotsForSetAndUndo = 2;

// A value applied at a set-request and not yet settled by the master's
// commit-or-rollback, with what it replaced. The master applies a SET's
// bindings one by one, then sends one commit-or-rollback per binding of
// ours; the first of them settles every change before it, the rest find
// nothing left. A set-request after a settled run starts a new run.
struct PendingChange {
  int tag;
  int32_t previous;
};
std::array<PendingChange, kMaxBindings> Pending{};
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

int SetPollFrequency(int64_t value) {
  if (value < 1 || value > INT32_MAX) return kBadValue;
  // No room to undo it: refused, so the master rolls the whole SET back.
  if (!HasRoomForChange()) return kGenErr;
  const int32_t old = PollCount;
  if (!WritePollCountFile(AgentCfgPath, static_cast<int32_t>(value))) return kGenErr;
  PollCount = static_cast<int32_t>(value);
  RememberChange(kTagPollFreq, old);
  return kNoError;
}

bool ServerAllowsDelay() {
  if (CurrentServer < 0 || CurrentServer >= kMaxNodes) return false;
  const uint8_t* server = Nodes[CurrentServer];
  return server != nullptr && server[kNodeCanSetShutdownDelay] != 0;
}

// The 0x56 request for a delay in minutes (-1: none); false when it could
// not be posted.
bool PostShutdownDelay(int32_t value) {
  // Host order here; the request is put into wire order when it is sent.
  uint8_t data[kShutdownDelaySize] = {};
  const uint16_t minutes = value == -1 ? 0 : static_cast<uint16_t>(value);
  data[0] = value == -1 ? 0 : 1;
  data[1] = 0;
  std::memcpy(data + 2, &minutes, sizeof minutes);
  return post_shutdown_delay_request(CurrentServer, CMD_SET_SHUTDOWN_DELAY, data, sizeof data,
                                     nullptr, 0, 0) != -1;
}

int SetShutdownDelay(int64_t value) {
  if (value != -1 && (value < 1 || value > 16)) return kBadValue;
  if (!ServerAllowsDelay()) return kBadValue;
  if (!HasRoomForChange()) return kGenErr;
  // A delay is sent only while a slot is left for the request that would
  // undo it: a rollback must never find the request table full.
  if (FreeRequestSlots() < kSlotsForSetAndUndo) return kGenErr;
  const int32_t old = UpsState.AutoShutdownDelay;
  UpsState.AutoShutdownDelay = static_cast<int32_t>(value);
  if (!PostShutdownDelay(static_cast<int32_t>(value))) {
    UpsState.AutoShutdownDelay = old;
    return kGenErr;
  }
  RememberChange(kTagShutdownDelay, old);
  return kNoError;
}

// Puts one change back. Nothing can be answered to a rollback, so a failure
// here leaves the value in memory restored and the rest as it came out.
void Restore(const PendingChange& change) {
  if (change.tag == kTagPollFreq) {
    if (PollCount == change.previous) return;
    PollCount = change.previous;
    WritePollCountFile(AgentCfgPath, change.previous);
  } else {
    if (UpsState.AutoShutdownDelay == change.previous) return;
    UpsState.AutoShutdownDelay = change.previous;
    // The previous delay goes to the UPS service again; a delay the daemon
    // never knew (-1 before the first delay poll) is posted as "none".
    if (ServerAllowsDelay()) PostShutdownDelay(change.previous);
  }
}

}  // namespace

void answer_set_pdu(SnmpPdu* pdu, int operation) {
  int status = kNoError;
  int index = 0;
  const int count = std::clamp(pdu->count, 0, kMaxBindings);
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &pdu->bindings[position - 1];
    ObjectInstance* oi = name2inst(v->name);
    ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
    int result = kNoSuchName;
    if (ot != nullptr && ot->setfnx != nullptr && ot->access == Access::ReadWrite)
      result = ot->setfnx(oi, v, operation);
    if (result != kNoError) {
      status = result;
      index = position;
      break;
    }
  }
  answer_smux_request(pdu, status, index);
}

void settle_set_pdus(int64_t commitOrRollback) {
  if (!RunSettled && commitOrRollback != kSOutCommit) {
    // An object changed twice goes back to what it held before the first
    // change, in one step.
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

int set_ups_scalar(ObjectInstance* oi, VarBind* v, int operation) {
  const ObjectType* ot = oi->ot;
  if (ot->syntax == nullptr || operation != kPduSet) return kGenErr;
  if (ot->info != kTagPollFreq && ot->info != kTagShutdownDelay) return kNoSuchName;
  DecodedValue* decoded = nullptr;
  if (ot->syntax->decode == nullptr || ot->syntax->decode(*v, &decoded) != 0 ||
      decoded == nullptr)
    return kBadValue;
  const int64_t value = decoded->integer;
  if (ot->syntax->free != nullptr) ot->syntax->free(decoded);
  return ot->info == kTagPollFreq ? SetPollFrequency(value) : SetShutdownDelay(value);
}
