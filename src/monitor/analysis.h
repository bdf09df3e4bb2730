// Status-change analysis, alarm states and the shutdown countdown.
#pragma once
#include <cstdint>
#include <ctime>

extern const int32_t& CountdownState;     // 0 running, -1 stopped
extern const bool& CountdownStarted;
extern const bool& PowerFailReported;
extern const bool& LastMinuteReported;
extern const double& LastMinuteTime;      // calendar seconds of the last countdown step
// The current power failure's last minute has begun: the battery is low
// until the power returns (or the UPS service takes its own last minute
// back), whether or not the countdown still runs.
extern const bool& LastMinuteHeld;
// The end of that last minute has been announced (shutdown-due), once per failure.
extern const bool& ShutdownDueNoted;

// Where the UPS events go (a TrapCode; installed by the agent core, none
// before) and what the clock says (tests replace both).
extern int (*AnalysisTrapSink)(int code);
extern double (*AnalysisClock)();
void SetAnalysisTrapSink(int (*sink)(int code));
// A source's own alert text for a generic status byte that changed to
// `level` (0: the alarm ended): called after the alert file's text is
// selected, before the trap and the log line carry it. Installed by the NUT
// source; none for the UPS service.
extern void (*AnalysisAlarmText)(int byte, uint8_t level);

// What the analysis makes of the latest status, for the views that report
// it (the standard UPS-MIB view) without reading the status bytes.
struct UpsVerdict {
  bool statusKnown = false;   // a status vector has been received
  bool onBattery = false;     // the line is in power failure
  bool lastMinute = false;    // during the failure: since its last minute began, or a status byte 3
  bool countdown = false;     // during the failure: the countdown runs, or its last minute began
  bool shutdownByte = false;  // the UPS's own shutdown status bytes
  bool fault = false;         // a status byte the analysis reports as a failure
};
UpsVerdict CurrentUpsVerdict();

void AnalyseStatusChange();
void StartShutdownCountdown();
// The countdown's minutes held to what the live battery data allows (the
// battery minutes less the delay, at least 1); never more than `minutes`.
int32_t CountdownMinutesAllowed(int32_t minutes);
// While the countdown runs, the minutes its last step announced (the alert
// text's and the traps' minutes); -1 when it does not run.
int32_t CountdownMinutesAnnounced();
void ResetAnalysisState();  // start values (tests)
void StopCountdown();       // start-up: no countdown running
