// The UPS data fetched once before the main loop starts, then the module table.
#include "monitor/fetch.h"

#include <cstring>

#include "monitor/ups_state.h"
#include "upslink/message.h"
#include "upslink/modules.h"
#include "upslink/requests.h"
#include "upslink/tables.h"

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
