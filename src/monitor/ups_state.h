// What the daemon knows of the UPS. The monitor owns it: only monitor/
// writes it; the agent core, the status segment and the traps read it, and
// others change it through the functions at the end.
#pragma once
#include <array>
#include <cstdint>

#include "monitor/ups_values.h"
#include "upslink/message.h"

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

// The reply records, each the size of its reply's data.
using StatusVectorRecord = std::array<uint8_t, kStatusVectorSize>;
using BatteryDataRecord = std::array<uint8_t, kBatteryDataSize>;
using ShutdownDelayRecord = std::array<uint8_t, kShutdownDelaySize>;
using UpsIdentityRecord = std::array<uint8_t, kUpsIdentitySize>;
using HostShutdownRecord = std::array<uint8_t, kHostShutdownSize>;
extern const StatusVectorRecord& StatusVector;
extern const StatusVectorRecord& PreviousStatusVector;
extern const BatteryDataRecord& BatteryData;
extern const ShutdownDelayRecord& ShutdownDelayData;
extern const UpsIdentityRecord& UpsIdentity;
extern const HostShutdownRecord& HostShutdownData;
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
