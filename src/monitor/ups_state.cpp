// The daemon's single record of the UPS, the status vectors and the reply
// records of the polled data.
#include "monitor/ups_state.h"

#include <cstdio>
#include <cstring>
#include "monitor/monitor_store.h"

namespace {

UpsStateRecord TheUpsState;
std::array<uint8_t, 504> TheStatusVector{};
std::array<uint8_t, 504> ThePreviousStatusVector{};
std::array<uint8_t, 500> TheBatteryData{};
std::array<uint8_t, 4> TheShutdownDelayData{};
std::array<uint8_t, 147> TheUpsIdentity{};
std::array<uint8_t, 4> TheHostShutdownData{};
bool TheStatusVectorTaken = false;

}  // namespace

const UpsStateRecord& UpsState = TheUpsState;
const std::array<uint8_t, 504>& StatusVector = TheStatusVector;
const std::array<uint8_t, 504>& PreviousStatusVector = ThePreviousStatusVector;
const std::array<uint8_t, 500>& BatteryData = TheBatteryData;
const std::array<uint8_t, 4>& ShutdownDelayData = TheShutdownDelayData;
const std::array<uint8_t, 147>& UpsIdentity = TheUpsIdentity;
const std::array<uint8_t, 4>& HostShutdownData = TheHostShutdownData;
const bool& StatusVectorTaken = TheStatusVectorTaken;

UpsStateRecord& UpsStateStore() { return TheUpsState; }
std::array<uint8_t, 504>& StatusVectorStore() { return TheStatusVector; }
std::array<uint8_t, 504>& PreviousStatusVectorStore() { return ThePreviousStatusVector; }
std::array<uint8_t, 500>& BatteryDataStore() { return TheBatteryData; }
std::array<uint8_t, 4>& ShutdownDelayDataStore() { return TheShutdownDelayData; }
bool& StatusVectorTakenStore() { return TheStatusVectorTaken; }

UpsStateRecord& UpsStateForTest() { return TheUpsState; }
std::array<uint8_t, 504>& StatusVectorForTest() { return TheStatusVector; }
std::array<uint8_t, 504>& PreviousStatusVectorForTest() { return ThePreviousStatusVector; }
std::array<uint8_t, 500>& BatteryDataForTest() { return TheBatteryData; }
std::array<uint8_t, 4>& ShutdownDelayDataForTest() { return TheShutdownDelayData; }
std::array<uint8_t, 147>& UpsIdentityForTest() { return TheUpsIdentity; }
std::array<uint8_t, 4>& HostShutdownDataForTest() { return TheHostShutdownData; }
bool& StatusVectorTakenForTest() { return TheStatusVectorTaken; }

namespace {
constexpr int kBatteryValidByte = 6;
constexpr int kBatteryValueOffset = 124;
constexpr int kDelayEnabledByte = 0;
constexpr int kDelayValueOffset = 2;
constexpr int kNamePresentByte = 66;
constexpr int kNameOffset = 67;
constexpr int kNameFieldSize = 80;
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
  if (batteryData[kBatteryValidByte] == 0) return -1;
  int32_t value;
  std::memcpy(&value, batteryData + kBatteryValueOffset, sizeof value);
  int32_t minutes = value / 100;  // truncates toward zero: -150 gives -1
  return minutes == 9999 ? 30 : minutes;
}

int32_t ShutdownDelayFromData(const uint8_t* delayData) {
  if (delayData[kDelayEnabledByte] == 0) return -1;
  uint16_t delay;
  std::memcpy(&delay, delayData + kDelayValueOffset, sizeof delay);
  return delay;
}

// The name field may be unterminated and is longer than our store: stop at
// the field's end, a NUL or the store's last character, whichever comes first.
void TakeUpsName() {
  if (UpsIdentity[kNamePresentByte] == 0) return;
  constexpr std::size_t limit = sizeof UpsState.UpsName - 1;
  std::size_t n = 0;
  while (n < limit && n < static_cast<std::size_t>(kNameFieldSize) &&
         UpsIdentity[kNameOffset + n] != 0) {
    TheUpsState.UpsName[n] = static_cast<char>(TheUpsIdentity[kNameOffset + n]);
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
