// Status-change analysis, alarm states and the shutdown countdown.
#pragma once
#include <cstdint>
#include <ctime>

extern int32_t CountdownState;     // 0 running, -1 stopped
extern bool CountdownStarted;
extern bool PowerFailReported;
extern bool LastMinuteReported;
extern double LastMinuteTime;      // calendar seconds of the last countdown step
// The current power failure's last minute has begun: the battery is low
// until the power returns (or the UPS service takes its own last minute
// back), whether or not the countdown still runs.
extern bool LastMinuteHeld;
// The end of that last minute has been announced (shutdown-due), once per failure.
extern bool ShutdownDueNoted;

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
