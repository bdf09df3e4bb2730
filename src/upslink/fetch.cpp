// The UPS data and the module table fetched once before the main loop starts.
#include "upslink/fetch.h"

#include <cstring>

#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "monitor/ups_state.h"

namespace {

// The capability flags of the current server's record; clear when there is none.
bool ServerHas(int flagOffset) {
  int server = CurrentServer >= 0 && CurrentServer < kMaxNodes ? CurrentServer : 0;
  return Nodes[server] != nullptr && Nodes[server][flagOffset] != 0;
}

}  // namespace

void StartupFetch() {
  if (RequestIPCData(CurrentServer, CMD_UPS_IDENTITY, UpsIdentity.data(), kUpsIdentitySize))
    TakeUpsName();

  if (!RequestIPCData(CurrentServer, CMD_STATUS_VECTOR, StatusVector.data(), kStatusVectorSize))
    StatusVector.fill(0);
  PreviousStatusVector = StatusVector;

  if (ServerHas(kNodeHasBatteryData) &&
      RequestIPCData(CurrentServer, CMD_BATTERY_DATA, BatteryData.data(), kBatteryDataSize))
    UpsState.EstimatedBatteryLife = BatteryLifeFromData(BatteryData.data());
  else
    UpsState.EstimatedBatteryLife = -1;

  if (!ServerHas(kNodeHasShutdownDelay))
    UpsState.AutoShutdownDelay = -1;
  else if (RequestIPCData(CurrentServer, CMD_GET_SHUTDOWN_DELAY, ShutdownDelayData.data(),
                          kShutdownDelaySize))
    UpsState.AutoShutdownDelay = ShutdownDelayFromData(ShutdownDelayData.data());

  FetchModuleTable();
}

bool FetchModuleTable() {
  if (!ServerHas(kNodeHasModuleTable)) return false;
  uint8_t count[2] = {0, 0};
  if (!RequestIPCData(0, CMD_MODULE_COUNT, count, sizeof count)) {
    ModuleCount = 0;
    return false;
  }
  // The count travels unconverted; the table holds ten records, and no more
  // are asked for or shown.
  int reported = GetHostU16(count);
  ModuleCount = reported < kMaxModules ? reported : kMaxModules;
  if (ModuleCount == 0) return true;

  int status = IPC_DONE;
  for (int index = 0; index < ModuleCount; ++index) {
    uint8_t request[kModuleRecordRequestSize] = {};
    uint8_t reply[kModuleRecordRequestSize] = {};
    PutHostU16(request, static_cast<uint16_t>(index));
    status = TransactIPCRequest(0, CMD_MODULE_RECORD, request, sizeof request, reply, sizeof reply, 0);
    std::memcpy(ModuleTable[index].data(), reply + 2, kModuleRecordSize);
    if (status != IPC_DONE) break;
  }
  return status == IPC_DONE;
}
