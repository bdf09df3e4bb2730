// The poll schedule and the poller: one step per poll cycle, at most one
// scheduled request outstanding.
#include "monitor/poller.h"

#include "platform/pace.h"
#include "platform/wait.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/events.h"
#include "monitor/ups_state.h"
#include "monitor/monitor_store.h"

namespace {
constexpr int32_t kPollInterval = 1;       // seconds, the same for every entry
constexpr int32_t kUnlookedStatus = 15;    // last status before the first look
constexpr int kHostShutdownEntry = 4;
// The wait given with each request, in milliseconds: the battery data and
// the status vector get the longer one.
constexpr int32_t kMeasurementTimeoutMs = 15000;
constexpr int32_t kRecordTimeoutMs = 5000;
constexpr int32_t kNotReadyPauseSeconds = 2;
}  // namespace

constexpr PollerLink kRealPollerLink = {PostLinkRequestTo, GetIPCRequestStatus, CollectIPCReplies,
                                        ServeSession, TickWait};
PollerLink PollerCalls = kRealPollerLink;

namespace {

PollEntry ThePollSchedule[kPollEntries] = {
    {CMD_BATTERY_DATA, kMeasurementTimeoutMs, TakeBatteryReply, kBatteryDataSize,
     kUnlookedStatus, kPollInterval, 0, -1},
    {CMD_STATUS_VECTOR, kMeasurementTimeoutMs, TakeStatusVectorReply, kStatusVectorSize,
     kUnlookedStatus, kPollInterval, 0, -1},
    {CMD_GET_SHUTDOWN_DELAY, kRecordTimeoutMs, TakeShutdownDelayReply, kShutdownDelaySize,
     kUnlookedStatus, kPollInterval, 0, -1},
    {CMD_UPS_IDENTITY, kRecordTimeoutMs, TakeIdentityReply, kUpsIdentitySize, kUnlookedStatus,
     kPollInterval, 0, -1},
    {CMD_HOST_SHUTDOWN, kRecordTimeoutMs, TakeHostShutdownReply, kHostShutdownSize,
     kUnlookedStatus, kPollInterval, 0, -1},
};

}  // namespace

const PollEntry (&PollSchedule)[kPollEntries] = ThePollSchedule;

PollEntry (&PollScheduleForTest())[kPollEntries] { return ThePollSchedule; }
namespace {

int TheCurrentPollEntry = -1;
int TheLastPollEntry = kPollEntries - 1;

}  // namespace

const int& CurrentPollEntry = TheCurrentPollEntry;
const int& LastPollEntry = TheLastPollEntry;

int& CurrentPollEntryForTest() { return TheCurrentPollEntry; }
int& LastPollEntryForTest() { return TheLastPollEntry; }

void InitPollSchedule() {
  for (PollEntry& e : ThePollSchedule) {
    e.lastPollTime = 0;
    e.lastStatus = kUnlookedStatus;
    e.slot = -1;
    e.interval = kPollInterval;
  }
  TheLastPollEntry = kPollEntries - 1;  // the first search begins with entry 0
  TheCurrentPollEntry = -1;
}

namespace {

int Post(PollEntry& e, int node) {
  return PollerCalls.post(node, e.command, nullptr, 0, e.reply, e.replySize, e.timeout);
}

// Examines each entry at most once, starting after the one posted last, and
// posts the first that is due. A refused post leaves LastPollEntry alone so
// the same entry is tried again next cycle.
void PostNextDueEntry() {
  int k = LastPollEntry;
  for (int examined = 0; examined < kPollEntries; ++examined) {
    k = (k + 1) % kPollEntries;
    PollEntry& e = ThePollSchedule[k];
    if (static_cast<time_t>(e.interval) + e.lastPollTime > CycleStamp) continue;
    const int node = (k == kHostShutdownEntry && ThisHostIndex > 0) ? ThisHostIndex
                                                                     : CurrentServer;
    e.slot = Post(e, node);
    if (e.slot >= 0) {
      TheCurrentPollEntry = k;
      TheLastPollEntry = k;
      e.lastPollTime = CycleStamp;
    }
    return;
  }
}

// The service asked us to come back later: flag it in status byte 0, then
// repeat the request every two seconds until it gets a final answer. The
// SMUX session is served meanwhile; nothing else of the poll cycle runs.
void WaitWhileNotReady(PollEntry& e) {
  NoteNotReady();
  StatusVectorStore()[kStatusNotReadyByte] = 1;
  e.slot = -1;
  AnalyseStatusChange();
  while (e.lastStatus == IPC_NOTREADY) {
    PollerCalls.wait(kNotReadyPauseSeconds, 0);
    PollerCalls.collect();
    PollerCalls.serve();
    if (e.slot == -1) {
      e.slot = Post(e, CurrentServer);  // never redirected to this host's node here
      continue;
    }
    const int status = PollerCalls.status(e.slot);
    if (status == IPC_PENDING) {
      e.lastStatus = IPC_NOTREADY;  // keep waiting for the same slot
    } else {
      e.lastStatus = status;
      if (status == IPC_NOTREADY) e.slot = -1;
    }
  }
  NoteNotReadyEnd();
}

void FinishEntry(int k) {
  switch (k) {
    case 0: UpsStateStore().EstimatedBatteryLife = BatteryLifeFromData(BatteryDataStore().data()); break;
    case 1: AnalyseStatusChange(); break;
    case 2: UpsStateStore().AutoShutdownDelay = ShutdownDelayFromData(ShutdownDelayDataStore().data()); break;
    case 3:
      if (!UpsState.UpsNameKnown) TakeUpsName();
      break;
    default: break;  // host shutdown data are read when a countdown starts
  }
  ThePollSchedule[k].slot = -1;  // the status query has freed it
  TheCurrentPollEntry = -1;
}

}  // namespace

void PollUpsService() {
  CheckServiceContact();
  if (CurrentServer < 0) return;
  if (CurrentPollEntry == -1) {
    PostNextDueEntry();
    return;
  }
  const int k = CurrentPollEntry;
  PollEntry& e = ThePollSchedule[k];
  e.lastStatus = PollerCalls.status(e.slot);
  if (e.lastStatus == IPC_NOTREADY) WaitWhileNotReady(e);
  if (e.lastStatus == IPC_PENDING) return;
  FinishEntry(k);
}
