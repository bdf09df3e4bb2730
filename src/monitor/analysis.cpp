// Status-change analysis: alarm states, traps and the shutdown countdown.
#include "monitor/analysis.h"

#include <cstring>
#include <time.h>

#include "hostagent/scripts.h"
#include "monitor/alerts.h"
#include "monitor/events.h"
#include "monitor/ups_state.h"
#include "monitor/ups_values.h"
#include "monitor/monitor_store.h"
#include "upslink/message.h"

namespace {
double RealClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

constexpr int kExaminedBytes = 32;
constexpr double kMinuteSeconds = 60.0;
constexpr uint16_t kCountdownMessage = 0;
constexpr uint16_t kLastMinuteMessage = 1;
constexpr uint16_t kPowerBackMessage = 2;
}  // namespace
namespace {

int32_t TheCountdownState = -1;
bool TheCountdownStarted = false;
bool ThePowerFailReported = false;
bool TheLastMinuteReported = false;
double TheLastMinuteTime = 0;
bool TheLastMinuteHeld = false;
bool TheShutdownDueNoted = false;

}  // namespace

const int32_t& CountdownState = TheCountdownState;
const bool& CountdownStarted = TheCountdownStarted;
const bool& PowerFailReported = ThePowerFailReported;
const bool& LastMinuteReported = TheLastMinuteReported;
const double& LastMinuteTime = TheLastMinuteTime;
const bool& LastMinuteHeld = TheLastMinuteHeld;
const bool& ShutdownDueNoted = TheShutdownDueNoted;

int32_t& CountdownStateForTest() { return TheCountdownState; }
bool& CountdownStartedForTest() { return TheCountdownStarted; }
bool& PowerFailReportedForTest() { return ThePowerFailReported; }
bool& LastMinuteReportedForTest() { return TheLastMinuteReported; }
double& LastMinuteTimeForTest() { return TheLastMinuteTime; }
bool& LastMinuteHeldForTest() { return TheLastMinuteHeld; }
bool& ShutdownDueNotedForTest() { return TheShutdownDueNoted; }
namespace {
int32_t AnnouncedMinutes = -1;  // by the last countdown step
}  // namespace

int (*AnalysisTrapSink)(int code) = nullptr;
void (*AnalysisAlarmText)(int byte, uint8_t level) = nullptr;
double (*AnalysisClock)() = RealClock;

void SetAnalysisTrapSink(int (*sink)(int code)) { AnalysisTrapSink = sink; }

void StopCountdown() { TheCountdownState = -1; }

void ResetAnalysisState() {
  TheCountdownState = -1;
  TheCountdownStarted = false;
  ThePowerFailReported = false;
  TheLastMinuteReported = false;
  TheLastMinuteTime = 0;
  TheLastMinuteHeld = false;
  TheShutdownDueNoted = false;
  AnnouncedMinutes = -1;
}

int32_t CountdownMinutesAnnounced() {
  return CountdownState == 0 && AnnouncedMinutes > 0 ? AnnouncedMinutes : -1;
}

namespace {

void Trap(int code) {
  if (AnalysisTrapSink != nullptr) AnalysisTrapSink(code);  // result not looked at
}

void RaiseCondition(int32_t value) {  // degraded never replaces failed
  if (value == kConditionDegraded && UpsState.MibCondition == kConditionFailed) return;
  UpsStateStore().MibCondition = value;
}

void PowerReturned() {
  const bool countdownRan = CountdownState == 0;
  UpsStateStore().MibCondition = kConditionNormal;
  TheCountdownStarted = false;
  TheCountdownState = -1;
  UpsStateStore().LineStatus = kLineNormal;
  TheLastMinuteHeld = false;
  TheShutdownDueNoted = false;
  if (!AgentValues.ScriptValuesRead) return;
  Trap(kTrapPowerBack);
  ThePowerFailReported = false;
  SelectAlertMessage(kPowerBackMessage);
  Trap(kTrapInfo);
  NotePowerReturned(countdownRan);
}

void GenericChange(int i, uint8_t now) {
  const int base = (i <= 1) ? 2 * i + 10 : 2 * i + 8;
  SelectAlertMessage(static_cast<uint16_t>(now == 0 ? base + 1 : base));
  if (AnalysisAlarmText != nullptr) AnalysisAlarmText(i, now);
  NoteUpsAlarm(i, now);
  if (now >= 2) {
    UpsStateStore().MibCondition = kConditionFailed;
    Trap(kTrapAlarm);
  } else if (now == 1) {
    RaiseCondition(kConditionDegraded);
    Trap(kTrapInfo);
  } else {
    UpsStateStore().MibCondition = kConditionNormal;
    Trap(kTrapInfo);
  }
}

void ByteChanged(int i, uint8_t now, uint8_t before, int changedCount) {
  const bool powerByte = (i == kStatusOnBatteryByte || i == kStatusLowBatteryByte);
  if (now == 0 && powerByte) {
    PowerReturned();
    return;
  }
  // The UPS service takes its own last minute back: the battery lasts again.
  if (powerByte && before == kStatusLastMinute && now != 0) TheLastMinuteHeld = false;
  if (!AgentValues.ScriptValuesRead) return;

  if (now == kStatusLastMinute) {
    if (!LastMinuteReported) {
      Trap(kTrapLastMinute);
      TheLastMinuteReported = true;
      NoteLastMinute();
    }
  } else if (powerByte) {
    // A countdown that was not running belongs to a new failure: its first
    // step comes at once, not on the minute schedule of an earlier one.
    if (TheCountdownState != 0) TheLastMinuteTime = 0;
    TheCountdownState = 0;
    if (!CountdownStarted) StartShutdownCountdown();
  }

  switch (i) {
    case kStatusOnBatteryByte:
    case kStatusLowBatteryByte:
      if (!PowerFailReported && now > before) {
        RaiseCondition(kConditionDegraded);
        UpsStateStore().LineStatus = kLinePowerFailure;
        Trap(kTrapPowerFail);
        ThePowerFailReported = true;
        NotePowerFailure();
      }
      return;
    case kStatusShutdownByte:
    case kStatusShutdownNowByte:
      Trap(kTrapShutdown);
      NoteShutdownAlarm(i);
      UpsStateStore().MibCondition = kConditionFailed;
      UpsStateStore().ShutdownMinutes = 1;
      TheCountdownState = 0;
      return;
    case kStatusByte14:
      Trap(kTrapByte14);
      UpsStateStore().MibCondition = kConditionFailed;
      return;
    case kStatusByte25:
      Trap(kTrapByte25);
      UpsStateStore().MibCondition = kConditionFailed;
      return;
    case 1:
      if (changedCount != 1) return;  // reported only when it changed alone
      GenericChange(i, now);
      return;
    default:
      GenericChange(i, now);
      return;
  }
}

// One step a minute, measured on the clock rather than the poll cycle's stamp.
// The minutes left never exceed what the battery allows at this step.
void CountdownStep() {
  const double now = AnalysisClock();
  if (now - LastMinuteTime < kMinuteSeconds) return;
  TheLastMinuteTime = now;
  UpsStateStore().ShutdownMinutes = CountdownMinutesAllowed(UpsStateStore().ShutdownMinutes);
  if (UpsState.ShutdownMinutes <= 0) {
    TheCountdownState = -1;
    // The failure's last minute ran out and the power has not returned.
    if (LastMinuteHeld && UpsState.LineStatus == kLinePowerFailure && !ShutdownDueNoted) {
      TheShutdownDueNoted = true;
      NoteShutdownDue();
    }
    return;
  }
  AnnouncedMinutes = UpsState.ShutdownMinutes;
  if (UpsState.ShutdownMinutes >= 2) {
    SelectAlertMessage(kCountdownMessage);
    Trap(kTrapInfo);
    NoteCountdownStep();
  } else {
    SelectAlertMessage(kLastMinuteMessage);
    if (UpsStateStore().LineStatus == kLinePowerFailure) TheLastMinuteHeld = true;
    Trap(kTrapAlarm);
    NoteLastMinute();
    if (!LastMinuteReported) {
      TheLastMinuteReported = true;
      Trap(kTrapLastMinute);
    }
  }
  --UpsStateStore().ShutdownMinutes;
}

bool AllZero(const StatusVectorRecord& v) {
  for (uint8_t b : v)
    if (b != 0) return false;
  return true;
}

}  // namespace

void AnalyseStatusChange() {
  if (AllZero(StatusVector)) {
    UpsStateStore().MibCondition = kConditionNormal;
    UpsStateStore().LineStatus = kLineNormal;
  }
  int changedCount = 0;
  for (int i = 0; i < kExaminedBytes; ++i)
    if (StatusVector[i] != PreviousStatusVector[i]) ++changedCount;
  if (StatusVector == PreviousStatusVector && CountdownState != 0) return;

  for (int i = 0; i < kExaminedBytes; ++i)
    if (StatusVector[i] != PreviousStatusVector[i])
      ByteChanged(i, StatusVector[i], PreviousStatusVector[i], changedCount);

  if (CountdownState == 0) CountdownStep();
  PreviousStatusVectorStore() = StatusVectorStore();
}

int32_t CountdownMinutesAllowed(int32_t minutes) {
  if (minutes <= 0 || BatteryData[kBatteryValidAt] == 0) return minutes;  // nothing to measure against
  // The battery minutes as at the start (16-bit unsigned count), less the
  // delay the UPS keeps for itself; an unknown delay keeps none.
  const int32_t battery = static_cast<uint16_t>(BatteryLifeFromData(BatteryData.data()));
  const int32_t delay = UpsState.AutoShutdownDelay > 0 ? UpsState.AutoShutdownDelay : 0;
  const int32_t allowed = battery > delay ? battery - delay : 1;
  return allowed < minutes ? allowed : minutes;
}

void StartShutdownCountdown() {
  if (UpsState.AutoShutdownDelay == -1) {
    uint16_t minutes;
    std::memcpy(&minutes, HostShutdownData.data() + kHostShutdownDelayAt, sizeof minutes);
    UpsStateStore().ShutdownMinutes = minutes;
    TheCountdownStarted = true;
    return;
  }
  if (BatteryData[kBatteryValidAt] == 0) {  // no battery data: the first step stops the countdown
    UpsStateStore().ShutdownMinutes = 0;
    TheCountdownStarted = true;
    return;
  }
  // Battery minutes as a 16-bit unsigned count.
  const int32_t battery = static_cast<uint16_t>(BatteryLifeFromData(BatteryData.data()));
  if (battery > UpsState.AutoShutdownDelay) {
    // Not fixed yet: the next change of a power byte measures the battery again.
    UpsStateStore().ShutdownMinutes = battery - UpsStateStore().AutoShutdownDelay;
  } else {
    UpsStateStore().ShutdownMinutes = 1;
    TheCountdownStarted = true;
  }
}

UpsVerdict CurrentUpsVerdict() {
  UpsVerdict v;
  v.statusKnown = StatusVectorTaken;
  v.onBattery = UpsState.LineStatus == kLinePowerFailure;
  const bool lastMinuteByte = StatusVector[kStatusOnBatteryByte] == kStatusLastMinute ||
                              StatusVector[kStatusLowBatteryByte] == kStatusLastMinute;
  // Once the failure's last minute has begun it holds until the power
  // returns, after the countdown's end too: the shutdown is still due.
  v.countdown = v.onBattery && (CountdownState == 0 || LastMinuteHeld);
  v.lastMinute = v.onBattery && (lastMinuteByte || LastMinuteHeld);
  v.shutdownByte = StatusVector[kStatusShutdownByte] != 0 || StatusVector[kStatusShutdownNowByte] != 0;
  // The bytes the analysis reports as a failure: 14, 25, and a generic byte at 2 or more.
  for (int i = 1; i < kExaminedBytes; ++i) {
    const uint8_t b = StatusVector[i];
    if (i == kStatusOnBatteryByte || i == kStatusLowBatteryByte || i == kStatusShutdownByte ||
        i == kStatusShutdownNowByte)
      continue;
    if ((i == kStatusByte14 || i == kStatusByte25) ? b != 0 : b >= 2) v.fault = true;
  }
  return v;
}
