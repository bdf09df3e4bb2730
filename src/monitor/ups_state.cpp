// The daemon's single record of the UPS, the status vectors and the reply
// records of the polled data.
#include "monitor/ups_state.h"

#include <cstdio>
#include <cstring>
#include "monitor/monitor_store.h"

namespace {

UpsStateRecord TheUpsState;
StatusVectorRecord TheStatusVector{};
StatusVectorRecord ThePreviousStatusVector{};
BatteryDataRecord TheBatteryData{};
ShutdownDelayRecord TheShutdownDelayData{};
UpsIdentityRecord TheUpsIdentity{};
HostShutdownRecord TheHostShutdownData{};
bool TheStatusVectorTaken = false;

}  // namespace

const UpsStateRecord& UpsState = TheUpsState;
const StatusVectorRecord& StatusVector = TheStatusVector;
const StatusVectorRecord& PreviousStatusVector = ThePreviousStatusVector;
const BatteryDataRecord& BatteryData = TheBatteryData;
const ShutdownDelayRecord& ShutdownDelayData = TheShutdownDelayData;
const UpsIdentityRecord& UpsIdentity = TheUpsIdentity;
const HostShutdownRecord& HostShutdownData = TheHostShutdownData;
const bool& StatusVectorTaken = TheStatusVectorTaken;

UpsStateRecord& UpsStateStore() { return TheUpsState; }
StatusVectorRecord& StatusVectorStore() { return TheStatusVector; }
StatusVectorRecord& PreviousStatusVectorStore() { return ThePreviousStatusVector; }
BatteryDataRecord& BatteryDataStore() { return TheBatteryData; }
ShutdownDelayRecord& ShutdownDelayDataStore() { return TheShutdownDelayData; }
bool& StatusVectorTakenStore() { return TheStatusVectorTaken; }

UpsStateRecord& UpsStateForTest() { return TheUpsState; }
StatusVectorRecord& StatusVectorForTest() { return TheStatusVector; }
StatusVectorRecord& PreviousStatusVectorForTest() { return ThePreviousStatusVector; }
BatteryDataRecord& BatteryDataForTest() { return TheBatteryData; }
ShutdownDelayRecord& ShutdownDelayDataForTest() { return TheShutdownDelayData; }
UpsIdentityRecord& UpsIdentityForTest() { return TheUpsIdentity; }
HostShutdownRecord& HostShutdownDataForTest() { return TheHostShutdownData; }
bool& StatusVectorTakenForTest() { return TheStatusVectorTaken; }

namespace {
// The service's "unlimited" minutes stand for half an hour.
constexpr int32_t kBatteryMinutesForUnlimited = 30;
template <std::size_t N>
void CopyReply(std::array<uint8_t, N>& record, const uint8_t* payload, int size) {
  const std::size_t n = size < 0 ? 0 : (static_cast<std::size_t>(size) < N ? static_cast<std::size_t>(size) : N);
  if (payload != nullptr && n > 0) std::memcpy(record.data(), payload, n);
}

}  // namespace

void TakeBatteryReply(const uint8_t* payload, int size) { CopyReply(TheBatteryData, payload, size); }
void TakeStatusVectorReply(const uint8_t* payload, int size) {
  CopyReply(TheStatusVector, payload, size);
  TheStatusVectorTaken = true;
}
void TakeShutdownDelayReply(const uint8_t* payload, int size) {
  CopyReply(TheShutdownDelayData, payload, size);
}
void TakeIdentityReply(const uint8_t* payload, int size) { CopyReply(TheUpsIdentity, payload, size); }
void TakeHostShutdownReply(const uint8_t* payload, int size) {
  CopyReply(TheHostShutdownData, payload, size);
}

// The reply records hold their numbers in host order once received.
int32_t BatteryLifeFromData(const uint8_t* batteryData) {
  if (batteryData[kBatteryValidAt] == 0) return -1;
  int32_t value;
  std::memcpy(&value, batteryData + kBatteryValueAt, sizeof value);
  int32_t minutes = value / kBatteryValuePerMinute;  // truncates toward zero: -150 gives -1
  return minutes == kBatteryMinutesUnlimited ? kBatteryMinutesForUnlimited : minutes;
}

int32_t ShutdownDelayFromData(const uint8_t* delayData) {
  if (delayData[kShutdownDelayEnabledAt] == 0) return -1;
  uint16_t delay;
  std::memcpy(&delay, delayData + kShutdownDelayValueAt, sizeof delay);
  return delay;
}

// The name field may be unterminated and is longer than our store: stop at
// the field's end, a NUL or the store's last character, whichever comes first.
void TakeUpsName() {
  if (UpsIdentity[kIdentityNamePresentAt] == 0) return;
  constexpr std::size_t limit = sizeof UpsState.UpsName - 1;
  std::size_t n = 0;
  while (n < limit && n < static_cast<std::size_t>(kIdentityNameSize) &&
         UpsIdentity[kIdentityNameAt + n] != 0) {
    TheUpsState.UpsName[n] = static_cast<char>(TheUpsIdentity[kIdentityNameAt + n]);
    ++n;
  }
  TheUpsState.UpsName[n] = '\0';
  TheUpsState.UpsNameKnown = 1;
}

void ResetUpsState() {
  TheUpsState = UpsStateRecord{};
  TheStatusVector.fill(0);
  ThePreviousStatusVector.fill(0);
  TheBatteryData.fill(0);
  TheShutdownDelayData.fill(0);
  TheUpsIdentity.fill(0);
  TheHostShutdownData.fill(0);
  TheStatusVectorTaken = false;
}

void SetLaunchCommand(const char* text) {
  std::snprintf(TheUpsState.LaunchCommand, sizeof TheUpsState.LaunchCommand, "%s", text);
}

void SetAutoShutdownDelay(int32_t minutes) { TheUpsState.AutoShutdownDelay = minutes; }
