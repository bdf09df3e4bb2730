// The numbers the monitor's state is made of, named once: the UPS condition
// and line status (also published in the status segment and read by
// zelstatus), the status bytes the analysis looks at, and the UPS events,
// numbered as the enterprise traps that carry them.
#pragma once
#include <cstdint>

// UpsState.MibCondition (vxlUpsMibCondition, status segment condition word).
enum UpsCondition : int32_t {
  kConditionLost = 1,      // contact with the UPS service lost
  kConditionNormal = 2,
  kConditionDegraded = 3,
  kConditionFailed = 4,
};

// UpsState.LineStatus (vxlUpsLineStatus, status segment line word).
enum UpsLine : int32_t {
  kLineUnpublished = 0,    // the segment's word before the first publish
  kLineNormal = 2,
  kLinePowerFailure = 4,
};

// Positions in the status vector.
inline constexpr int kStatusNotReadyByte = 0;    // set while the service asks us to wait
inline constexpr int kStatusOnBatteryByte = 2;   // the two power bytes
inline constexpr int kStatusLowBatteryByte = 3;
inline constexpr int kStatusShutdownByte = 4;    // the two shutdown bytes
inline constexpr int kStatusShutdownNowByte = 10;
inline constexpr int kStatusByte14 = 14;
inline constexpr int kStatusByte25 = 25;
inline constexpr uint8_t kStatusLastMinute = 3;  // a byte's value in the last minute

// The UPS events: the specific trap number is the code less kTrapBase.
enum TrapCode : int {
  kTrapPowerFail = 12006, kTrapPowerBack = 12007, kTrapLastMinute = 12008,
  kTrapShutdown = 12010, kTrapByte25 = 12011, kTrapByte14 = 12012,
  kTrapAlarm = 12013, kTrapInfo = 12014,
};
inline constexpr int kTrapBase = 12000;
inline constexpr int kTrapUnused = 12009;  // in the range, never sent
