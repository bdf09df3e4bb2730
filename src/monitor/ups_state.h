// What the daemon knows of the UPS and of its own host.
#pragma once
#include <array>
#include <cstdint>

struct UpsStateRecord {
  int32_t MibRevMajor = 1;
  int32_t MibRevMinor = 3;
  int32_t MibCondition = 2;      // 1 lost, 2 normal, 3 degraded, 4 failed
  int32_t LineStatus = 2;        // 2 normal, 4 power failure
  char UpsName[24] = {};
  uint8_t UpsNameKnown = 0;
  int32_t EstimatedBatteryLife = -1;
  int32_t AutoShutdownDelay = -1;
  char LaunchCommand[128] = {};
  char AlarmText[384] = {};
  int32_t ShutdownMinutes = 0;
  char AlertMachineName[49] = "Vexlor ZEL Computer";
  char SysNameValue[128] = {};
  int32_t HostCondition = 0;
  uint8_t ScriptValuesRead = 0;
};
extern UpsStateRecord UpsState;

inline constexpr int kStatusVectorBytes = 504;
extern std::array<uint8_t, 504> StatusVector;
extern std::array<uint8_t, 504> PreviousStatusVector;
extern std::array<uint8_t, 500> BatteryData;
extern std::array<uint8_t, 4> ShutdownDelayData;
extern std::array<uint8_t, 147> UpsIdentity;
extern std::array<uint8_t, 4> HostShutdownData;

int32_t BatteryLifeFromData(const uint8_t* batteryData);   // -1 when not valid; 9999 -> 30
int32_t ShutdownDelayFromData(const uint8_t* delayData);   // -1 when not enabled
void TakeUpsName();
void ResetUpsState();  // start values (tests)
