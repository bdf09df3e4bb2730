// The daemon's pace: the tick length, the ticks per poll period (kept in the
// settings record) and the stamp of the current poll period. This file is
// their only writer; the SET path and the command line go through the
// functions below.
#pragma once
#include <cstdint>
#include <ctime>

inline constexpr int32_t kDefaultPollTick = 200000;  // microseconds

// Read-only outside pace.cpp (tests: platform/platform_test_seam.h).
extern const int32_t& PollTick;    // microseconds per tick; 0 means one second
extern const int32_t& PollCount;   // ticks per poll period, >= 1 after start-up
extern const time_t& CycleStamp;   // taken once at the start of each poll period; 0 during start-up

// Default PollCount for a tick: five seconds' worth, 1 when the tick is 0.
int32_t DefaultPollCount(int32_t pollTick);

// The tick given on the command line.
void SetPollTick(int32_t microseconds);

// Start-up, before the detach: PollCount from the settings record (the
// default when it is missing or unusable), with a reason on standard error
// when the file was not usable as it was.
void ReadPollCount();
// After the detach (a start-up that fails before it writes nothing): the
// default written back when ReadPollCount found no usable record.
void WriteDefaultPollCount();

// A new PollCount, kept in the settings record (replaced whole); the old one
// stays when the record cannot be written (false).
bool ChangePollCount(int32_t count);

// CycleStamp for the poll period that starts now.
void StampPollCycle();

// Start values (tests).
void ResetPace();
