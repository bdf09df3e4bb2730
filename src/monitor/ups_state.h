// What the daemon knows of the UPS. The monitor owns it: only monitor/
// writes it; the agent core, the status segment and the traps read it, and
// others change it through the functions at the end.
#pragma once
#include <array>
#include <cstdint>

#include "monitor/ups_values.h"

struct UpsStateRecord {
  int32_t MibRevMajor = 1;
  int32_t MibRevMinor = 3;
  int32_t MibCondition = kConditionNormal;  // UpsCondition
  int32_t LineStatus = kLineNormal;         // UpsLine
  char UpsName[24] = {};
  uint8_t UpsNameKnown = 0;
  int32_t EstimatedBatteryLife = -1;
  int32_t AutoShutdownDelay = -1;
  char LaunchCommand[128] = {};
  char AlarmText[384] = {};
  int32_t ShutdownMinutes = 0;
  char AlertMachineName[49] = "Vexlor ZEL Computer";
};
extern const UpsStateRecord& UpsState;

inline constexpr int kStatusVectorBytes = 504;
extern const std::array<uint8_t, 504>& StatusVector;
extern const std::array<uint8_t, 504>& PreviousStatusVector;
extern const std::array<uint8_t, 500>& BatteryData;
extern const std::array<uint8_t, 4>& ShutdownDelayData;
extern const std::array<uint8_t, 147>& UpsIdentity;
extern const std::array<uint8_t, 4>& HostShutdownData;
extern const bool& StatusVectorTaken;  // a status vector has been received

int32_t BatteryLifeFromData(const uint8_t* batteryData);   // -1 when not valid; 9999 -> 30
int32_t ShutdownDelayFromData(const uint8_t* delayData);   // -1 when not enabled
void TakeUpsName();
void ResetUpsState();  // start values (tests)

// The link hands each matched reply of the UPS data here (LinkReplySink):
// the record of that request is filled with the payload.
void TakeBatteryReply(const uint8_t* payload, int size);
void TakeStatusVectorReply(const uint8_t* payload, int size);
void TakeShutdownDelayReply(const uint8_t* payload, int size);
void TakeIdentityReply(const uint8_t* payload, int size);
void TakeHostShutdownReply(const uint8_t* payload, int size);

// The owner's functions for the others.
void SetLaunchCommand(const char* text);     // start-up
// The automatic shutdown delay a SET gives (minutes, -1 off); the previous
// value back when passing it on failed.
void SetAutoShutdownDelay(int32_t minutes);
