// SET of the two writable objects: the poll frequency, kept in the settings
// record, and the UPS's automatic shutdown delay, passed on to the UPS service.
#include "agent/set.h"

#include <cstring>

#include "agent/agent.h"
#include "agent/mib.h"
#include "platform/event_log.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"

int (*post_shutdown_delay_request)(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) =
    PostIPCRequest;

namespace {

constexpr int32_t kShutdownDelayOff = -1;
constexpr int64_t kShutdownDelayMin = 1, kShutdownDelayMax = 16;  // minutes

int SetPollFrequency(int64_t value, bool apply) {
  if (value < 1 || value > INT32_MAX) return kBadValue;
  if (!apply) return kNoError;
  const int32_t old = PollCount;
  if (!ChangePollCount(static_cast<int32_t>(value))) return kGenErr;
  if (PollCount != old) LogEvent(LOG_NOTICE, "SET vxlUpsOsCommonPollFreq.0: %d -> %d", old, PollCount);
  return kNoError;
}

bool ServerAllowsDelay() {
  if (CurrentServer < 0 || CurrentServer >= kMaxNodes) return false;
  const uint8_t* server = Nodes[CurrentServer];
  return server != nullptr && server[kNodeCanSetShutdownDelay] != 0;
}

int SetShutdownDelay(int64_t value, bool apply) {
  if (value != kShutdownDelayOff && (value < kShutdownDelayMin || value > kShutdownDelayMax))
    return kBadValue;
  if (!ServerAllowsDelay()) return kBadValue;
  if (!apply) return kNoError;
  const int32_t old = UpsState.AutoShutdownDelay;
  SetAutoShutdownDelay(static_cast<int32_t>(value));
  // Host order here; the request is put into wire order when it is sent.
  uint8_t data[kShutdownDelaySize] = {};
  const uint16_t minutes = value == kShutdownDelayOff ? 0 : static_cast<uint16_t>(value);
  data[0] = value == kShutdownDelayOff ? 0 : 1;
  data[1] = 0;
  std::memcpy(data + 2, &minutes, sizeof minutes);
  if (post_shutdown_delay_request(CurrentServer, CMD_SET_SHUTDOWN_DELAY, data, sizeof data,
                                  nullptr, 0, 0) == -1) {
    SetAutoShutdownDelay(old);
    return kGenErr;
  }
  if (UpsState.AutoShutdownDelay != old)
    LogEvent(LOG_NOTICE, "SET vxlUpsAutoShutdownDelay.0: %d -> %d", old, UpsState.AutoShutdownDelay);
  return kNoError;
}

}  // namespace

AgentAnswer answer_set_pdu(AgentOperation operation, std::span<VarBind> bindings) {
  // Nothing applied is kept for an undo yet: the SMUX session applies at the
  // set-request and never asks for one.
  if (operation == AgentOperation::Rollback) return AgentAnswer{};
  const int count = static_cast<int>(bindings.size());
  for (int position = 1; position <= count; ++position) {
    VarBind* v = &bindings[position - 1];
    ObjectInstance* oi = name2inst(v->name);
    ObjectType* ot = oi != nullptr ? oi->ot : nullptr;
    int result = kNoSuchName;
    if (ot != nullptr && ot->setfnx != nullptr && ot->access == Access::ReadWrite)
      result = ot->setfnx(oi, v, operation);
    if (result != kNoError) return AgentAnswer{result, position};
  }
  return AgentAnswer{};
}

int set_ups_scalar(ObjectInstance* oi, VarBind* v, AgentOperation operation) {
  const ObjectType* ot = oi->ot;
  const bool apply = operation == AgentOperation::SetApply;
  if (ot->syntax == nullptr || (!apply && operation != AgentOperation::SetTest)) return kGenErr;
  if (ot->info != kTagPollFreq && ot->info != kTagShutdownDelay) return kNoSuchName;
  DecodedValue* decoded = nullptr;
  if (ot->syntax->decode == nullptr || ot->syntax->decode(*v, &decoded) != 0 ||
      decoded == nullptr)
    return kBadValue;
  const int64_t value = decoded->integer;
  if (ot->syntax->free != nullptr) ot->syntax->free(decoded);
  return ot->info == kTagPollFreq ? SetPollFrequency(value, apply) : SetShutdownDelay(value, apply);
}
