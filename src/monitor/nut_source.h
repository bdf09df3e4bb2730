// The NUT source: with ups_source = nut the UPS state comes from a NUT upsd
// instead of the UPS service. It fills the same records the service's
// replies fill (the status vector, the battery data, the shutdown delay, the
// UPS name), so the one analysis, countdown, traps, log lines and event
// commands serve both; contact goes through the one contact watch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

// ups.status tokens.
enum NutStatusFlag : uint32_t {
  kNutOnLine = 1u << 0,          // OL
  kNutOnBattery = 1u << 1,       // OB
  kNutLowBattery = 1u << 2,      // LB
  kNutHighBattery = 1u << 3,     // HB
  kNutReplaceBattery = 1u << 4,  // RB
  kNutCharging = 1u << 5,        // CHRG
  kNutDischarging = 1u << 6,     // DISCHRG
  kNutBypass = 1u << 7,          // BYPASS
  kNutCalibrating = 1u << 8,     // CAL
  kNutOff = 1u << 9,             // OFF
  kNutOverload = 1u << 10,       // OVER
  kNutTrim = 1u << 11,           // TRIM
  kNutBoost = 1u << 12,          // BOOST
  kNutForcedShutdown = 1u << 13, // FSD
  kNutAlarm = 1u << 14,          // ALARM
};
// The flags of a ups.status value; unknown tokens are left out.
uint32_t ParseNutStatus(std::string_view status);

// The status vector bytes a reading becomes (its tokens; the others zero):
// the analysis reads them as it reads the UPS service's.
void NutStatusToVector(uint32_t flags, uint8_t* vector, int size);

// Start-up, before the detach: looks the upsd's host up (a name is looked
// up only here). false with the reason.
bool PrepareNutSource(char* reason, std::size_t reasonSize);
// The loop begins: the client starts, served from every wait.
void StartNutSource();
bool NutSourceActive();
// At every poll cycle, in the UPS service poller's place: the contact
// watch, then the latest reading into the state.
void PollNutSource();
// After the analysis of the same cycle: lost contact is condition 1, and the
// alarm tokens that still hold keep the condition at their level. (An alarm
// token that comes or goes gets its own alert text, ups.alarm for ALARM,
// through the analysis's alarm text hook.)
void SettleNutCondition();

// For the views, from the latest reading while contact holds: the flags (0
// when none), a variable's text (nullptr when absent), a variable as a number.
uint32_t NutStatusNow();
const char* NutVariableNow(std::string_view name);
bool NutNumberNow(std::string_view name, double* value);
const char* NutUpsName();  // the UPS's name at its upsd ("" when not NUT)

void ResetNutSource();  // tests
// Tests: a reading as if upsd had sent it (name/value pairs).
struct NutTestVariable {
  const char* name;
  const char* value;
};
void TakeNutReadingForTest(const NutTestVariable* variables, int count);
