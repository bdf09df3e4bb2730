// The service's module table, fetched once before the main loop starts.
#include "upslink/modules.h"

#include <cstring>

#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "upslink/link_store.h"

namespace {

// The capability flag of the current server's record; clear when there is none.
bool ServerHas(int flagOffset) {
  int server = CurrentServer >= 0 && CurrentServer < kMaxNodes ? CurrentServer : 0;
  return Nodes[server] != nullptr && Nodes[server][flagOffset] != 0;
}

}  // namespace

bool FetchModuleTable() {
  if (!ServerHas(kNodeHasModuleTable)) return false;
  uint8_t count[2] = {0, 0};
  if (!RequestIPCData(0, CMD_MODULE_COUNT, count, sizeof count)) {
    ModuleCountStore() = 0;
    return false;
  }
  // The count travels unconverted; the table holds ten records, and no more
  // are asked for or shown.
  int reported = GetHostU16(count);
  ModuleCountStore() = reported < kMaxModules ? reported : kMaxModules;
  if (ModuleCount == 0) return true;

  int status = IPC_DONE;
  for (int index = 0; index < ModuleCount; ++index) {
    uint8_t request[kModuleRecordRequestSize] = {};
    uint8_t reply[kModuleRecordRequestSize] = {};
    PutHostU16(request + kModuleIndexAt, static_cast<uint16_t>(index));
    status = TransactIPCRequest(0, CMD_MODULE_RECORD, request, sizeof request, reply, sizeof reply, 0);
    std::memcpy(ModuleTableStore()[index].data(), reply + kModuleRecordAt, kModuleRecordSize);
    if (status != IPC_DONE) break;
  }
  return status == IPC_DONE;
}
