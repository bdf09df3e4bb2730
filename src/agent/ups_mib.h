// The standard UPS-MIB (RFC 1628) view of the daemon's state: a second
// object table of the agent core, built in (the definitions file describes
// vxlUps only), read-only, answered by whichever session is up. Objects the
// daemon cannot answer truthfully are absent.
#pragma once
#include <array>
#include <cstdint>

#include "snmp/oids.h"
#include "snmp/snmp.h"

// upsBatteryStatus, upsOutputSource (RFC 1628 values).
enum StandardBatteryStatus : int32_t { kBatteryUnknown = 1, kBatteryNormal = 2, kBatteryLow = 3 };
enum StandardOutputSource : int32_t {
  kSourceOther = 1, kSourceNone = 2, kSourceNormal = 3, kSourceBypass = 4, kSourceBattery = 5,
  kSourceBooster = 6, kSourceReducer = 7,
};
// upsTraps.N: the notifications' last sub-identifiers.
enum StandardTrap : int32_t { kTrapOnBattery = 1, kTrapAlarmEntryAdded = 3, kTrapAlarmEntryRemoved = 4 };

// The alarms the daemon raises; the value is the arc under upsWellKnownAlarms.
// The last five only a NUT source reports (its ups.status tokens).
enum class UpsAlarm : uint32_t {
  OnBattery = 2, LowBattery = 3, GeneralFault = 18, CommunicationsLost = 20,
  ShutdownPending = 22, ShutdownImminent = 23,
  BatteryBad = 1, OutputOverload = 8, OnBypass = 9, UpsOutputOff = 14, TestInProgress = 24,
};
inline constexpr std::array<UpsAlarm, 11> kUpsAlarms{
    UpsAlarm::OnBattery, UpsAlarm::LowBattery, UpsAlarm::GeneralFault,
    UpsAlarm::CommunicationsLost, UpsAlarm::ShutdownPending, UpsAlarm::ShutdownImminent,
    UpsAlarm::BatteryBad, UpsAlarm::OutputOverload, UpsAlarm::OnBypass,
    UpsAlarm::UpsOutputOff, UpsAlarm::TestInProgress};

// What the state says now, each from named fields (ups_mib.cpp documents them).
struct StandardUpsStatus {
  bool statusKnown = false;   // a status vector has been received
  bool contactLost = false;   // ServiceContactLost
  bool onBattery = false;     // the line is in power failure
  bool lastMinute = false;    // during the failure: since its last minute began, or a status byte 3
  bool countdown = false;     // during the failure: the countdown running, or its last minute begun
  bool shutdownByte = false;  // the UPS's own shutdown status bytes
  bool fault = false;         // a status byte that means a fault
  // From a NUT source's ups.status (false with the UPS service):
  bool lowBattery = false;    // LB
  bool batteryBad = false;    // RB
  bool overload = false;      // OVER
  bool onBypass = false;      // BYPASS
  bool outputOff = false;     // OFF
  bool testing = false;       // CAL
};
StandardUpsStatus ReadStandardUpsStatus();
bool AlarmHolds(UpsAlarm alarm, const StandardUpsStatus& status);

// The alarm table (upsAlarmTable): rows in order of their identifiers.
struct AlarmRow {
  uint32_t id = 0;
  UpsAlarm alarm = UpsAlarm::OnBattery;
  uint32_t time = 0;      // upsAlarmTime: the daemon's uptime in hundredths of a second
  int64_t since = 0;      // ContactClock seconds when it was added
};
inline constexpr int kMaxAlarmRows = static_cast<int>(kUpsAlarms.size());
struct AlarmTable {
  std::array<AlarmRow, kMaxAlarmRows> rows{};
  int count = 0;
  uint32_t lastId = 0;
  uint32_t lineBads = 0;  // OnBattery rows added since start (upsInputLineBads)
};
// Read-only outside ups_alarms.cpp, its only writer (UpdateStandardAlarms,
// ResetStandardAlarms).
extern const AlarmTable& StandardAlarms;

// Registers the view with the agent core (before StartAgentCore).
bool RegisterStandardUpsView();
// The view on (registered, alarms kept) or off; the session start calls it
// as the settings say.
bool EnableStandardUpsView();
void DisableStandardUpsView();
bool StandardUpsViewOn();
// One binding: kNoError, kNoSuchName (GET), kNotHere (GET-NEXT past the view).
int AnswerStandardUpsBinding(AgentOperation operation, VarBind* v);
// At every poll cycle: brings the alarm table up to the state, with the
// standard traps for every row added or removed and for a power failure.
void UpdateStandardAlarms();
void ResetStandardAlarms();  // no rows, ids from 1 again
// The daemon's uptime in hundredths of a second (tests replace it).
extern uint32_t (*StandardUptime)();
void ResetStandardUpsView();  // tests: no rows, the real uptime, the view off
