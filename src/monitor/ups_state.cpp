// The daemon's single record of the UPS, the status vectors and the reply
// records of the polled data.
#include "monitor/ups_state.h"

#include <cstdio>
#include <cstring>

UpsStateRecord UpsState;
std::array<uint8_t, 504> StatusVector{};
std::array<uint8_t, 504> PreviousStatusVector{};
std::array<uint8_t, 500> BatteryData{};
std::array<uint8_t, 4> ShutdownDelayData{};
std::array<uint8_t, 147> UpsIdentity{};
std::array<uint8_t, 4> HostShutdownData{};
bool StatusVectorTaken = false;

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

void TakeBatteryReply(const uint8_t* payload, int size) { CopyReply(BatteryData, payload, size); }
void TakeStatusVectorReply(const uint8_t* payload, int size) {
  CopyReply(StatusVector, payload, size);
  StatusVectorTaken = true;
}
void TakeShutdownDelayReply(const uint8_t* payload, int size) {
  CopyReply(ShutdownDelayData, payload, size);
}
void TakeIdentityReply(const uint8_t* payload, int size) { CopyReply(UpsIdentity, payload, size); }
void TakeHostShutdownReply(const uint8_t* payload, int size) {
  CopyReply(HostShutdownData, payload, size);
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
    UpsState.UpsName[n] = static_cast<char>(UpsIdentity[kNameOffset + n]);
    ++n;
  }
  UpsState.UpsName[n] = '\0';
  UpsState.UpsNameKnown = 1;
}

void ResetUpsState() {
  UpsState = UpsStateRecord{};
  StatusVector.fill(0);
  PreviousStatusVector.fill(0);
  BatteryData.fill(0);
  ShutdownDelayData.fill(0);
  UpsIdentity.fill(0);
  HostShutdownData.fill(0);
  StatusVectorTaken = false;
}

void SetLaunchCommand(const char* text) {
  std::snprintf(UpsState.LaunchCommand, sizeof UpsState.LaunchCommand, "%s", text);
}

void SetAutoShutdownDelay(int32_t minutes) { UpsState.AutoShutdownDelay = minutes; }
