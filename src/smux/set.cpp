// SET of the two writable objects: the poll frequency, kept in the settings
// record, and the UPS's automatic shutdown delay, passed on to the UPS service.
#include "smux/set.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/event_log.h"
#include "core/main_loop.h"
#include "core/paths.h"
#include "core/records.h"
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

int SetPollFrequency(int64_t value) {
  if (value < 1 || value > INT32_MAX) return kBadValue;
  const int32_t old = PollCount;
  PollCount = static_cast<int32_t>(value);
  if (WriteRecords(AgentCfgPath, &PollCount, 0, SEEK_SET, 1, sizeof PollCount) != kRecordOk) {
    PollCount = old;
    return kGenErr;
  }
  if (PollCount != old) LogEvent(LOG_NOTICE, "SET vxlUpsOsCommonPollFreq.0: %d -> %d", old, PollCount);
  return kNoError;
}

bool ServerAllowsDelay() {
  if (CurrentServer < 0 || CurrentServer >= kMaxNodes) return false;
  const uint8_t* server = Nodes[CurrentServer];
  return server != nullptr && server[kNodeCanSetShutdownDelay] != 0;
}

int SetShutdownDelay(int64_t value) {
  if (value != -1 && (value < 1 || value > 16)) return kBadValue;
  if (!ServerAllowsDelay()) return kBadValue;
  const int32_t old = UpsState.AutoShutdownDelay;
  UpsState.AutoShutdownDelay = static_cast<int32_t>(value);
  // Host order here; the request is put into wire order when it is sent.
  uint8_t data[kShutdownDelaySize] = {};
  const uint16_t minutes = value == -1 ? 0 : static_cast<uint16_t>(value);
  data[0] = value == -1 ? 0 : 1;
  data[1] = 0;
  std::memcpy(data + 2, &minutes, sizeof minutes);
  if (post_shutdown_delay_request(CurrentServer, CMD_SET_SHUTDOWN_DELAY, data, sizeof data,
                                  nullptr, 0, 0) == -1) {
    UpsState.AutoShutdownDelay = old;
    return kGenErr;
  }
  if (UpsState.AutoShutdownDelay != old)
    LogEvent(LOG_NOTICE, "SET vxlUpsAutoShutdownDelay.0: %d -> %d", old, UpsState.AutoShutdownDelay);
  return kNoError;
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
