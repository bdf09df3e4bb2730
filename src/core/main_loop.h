// Start-up order, command line, the tick loop and the poll cycle.
#pragma once
#include <cstdint>
#include <ctime>

#include "platform/pace.h"  // PollTick, PollCount, CycleStamp and their owner

// Command line: "-pHEX" arguments, and "-t" (check the input files and
// start nothing; *checkOnly set). Sets PollTick. false on a usage error (the
// caller writes the usage text and ends with status 1).
bool ParseCommandLine(int argc, char** argv, bool* checkOnly = nullptr);

// One poll period: sets CycleStamp, counts ticks against the current
// PollCount, runs the poll cycle when the counter reaches it. The hooks let
// the tick counter be tested without the subsystems.
struct PeriodHooks {
  void (*tick_wait)();   // TickWait(0, PollTick)
  void (*serve)();       // the guarded serve of the session
  void (*poll_cycle)();  // the six steps of the poll cycle
};
void RunPollPeriod(const PeriodHooks& hooks);

// The poll cycle: alert check, script retry, poller, collector, analysis, publish.
void RunPollCycle();

// The whole daemon; never returns.
[[noreturn]] void RunDaemon(int argc, char** argv);
