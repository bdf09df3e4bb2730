// The UPS data fetched once before the main loop starts, then the module table.
#include "monitor/fetch.h"

#include <cstring>

#include "monitor/ups_state.h"
#include "upslink/message.h"
#include "upslink/modules.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "monitor/monitor_store.h"

namespace {

// The capability flags of the current server's record; clear when there is none.
bool ServerHas(int flagOffset) {
  int server = CurrentServer >= 0 && CurrentServer < kMaxNodes ? CurrentServer : 0;
  return Nodes[server] != nullptr && Nodes[server][flagOffset] != 0;
}

}  // namespace

void StartupFetch() {
  if (RequestLinkDataTo(CurrentServer, CMD_UPS_IDENTITY, TakeIdentityReply, kUpsIdentitySize))
    TakeUpsName();

  if (!RequestLinkDataTo(CurrentServer, CMD_STATUS_VECTOR, TakeStatusVectorReply, kStatusVectorSize))
    StatusVectorStore().fill(0);
  PreviousStatusVectorStore() = StatusVectorStore();

  if (ServerHas(kNodeHasBatteryData) &&
      RequestLinkDataTo(CurrentServer, CMD_BATTERY_DATA, TakeBatteryReply, kBatteryDataSize))
    UpsStateStore().EstimatedBatteryLife = BatteryLifeFromData(BatteryDataStore().data());
  else
    UpsStateStore().EstimatedBatteryLife = -1;

  if (!ServerHas(kNodeHasShutdownDelay))
    UpsStateStore().AutoShutdownDelay = -1;
  else if (RequestLinkDataTo(CurrentServer, CMD_GET_SHUTDOWN_DELAY, TakeShutdownDelayReply,
                            kShutdownDelaySize))
    UpsStateStore().AutoShutdownDelay = ShutdownDelayFromData(ShutdownDelayDataStore().data());

  FetchModuleTable();
}
