// Start-up order, command line, the tick loop and the poll cycle.
#pragma once
#include <cstdint>
#include <ctime>

inline constexpr int32_t kDefaultPollTick = 200000;  // microseconds

extern int32_t PollTick;    // microseconds per tick; 0 means one second
extern int32_t PollCount;   // ticks per poll period, >= 1 after start-up
extern time_t CycleStamp;   // taken once at the start of each poll period; 0 during start-up

// Default PollCount for a tick: five seconds' worth, 1 when the tick is 0.
int32_t DefaultPollCount(int32_t pollTick);

// Command line: "-pHEX" arguments only. Sets PollTick. false on a usage error
// (the caller writes the usage text and ends with status 1).
bool ParseCommandLine(int argc, char** argv);

// Start-up, before the detach: PollCount from the settings record (the
// default when it is missing or unusable), with a reason on standard error
// when the file was not usable as it was.
void ReadPollCount();
// After the detach (a start-up that fails before it writes nothing): the
// default written back when ReadPollCount found no usable record.
void WriteDefaultPollCount();

// One poll period: sets CycleStamp, counts ticks against the current
// PollCount, runs the poll cycle when the counter reaches it. The hooks let
// the tick counter be tested without the subsystems.
struct PeriodHooks {
  void (*tick_wait)();   // TickWait(0, PollTick)
  void (*serve)();       // serve_smux
  void (*poll_cycle)();  // the six steps of the poll cycle
};
void RunPollPeriod(const PeriodHooks& hooks);

// The poll cycle: alert check, script retry, poller, collector, analysis, publish.
void RunPollCycle();

// The whole daemon; never returns.
[[noreturn]] void RunDaemon(int argc, char** argv);
