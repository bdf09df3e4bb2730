// Status-change analysis, alarm states and the shutdown countdown.
#pragma once
#include <cstdint>
#include <ctime>

extern int32_t CountdownState;     // 0 running, -1 stopped
extern bool CountdownStarted;
extern bool PowerFailReported;
extern bool LastMinuteReported;
extern double LastMinuteTime;      // calendar seconds of the last countdown step

// Where the UPS events go (a TrapCode; installed by the agent core, none
// before) and what the clock says (tests replace both).
extern int (*AnalysisTrapSink)(int code);
extern double (*AnalysisClock)();
void SetAnalysisTrapSink(int (*sink)(int code));

void AnalyseStatusChange();
void StartShutdownCountdown();
void ResetAnalysisState();  // start values (tests)
void StopCountdown();       // start-up: no countdown running
