// Keeps a condition that repeats every tick or every pass from flooding the
// log: its first occurrence is written, then at most one summary a window
// while it lasts, then its end. The caller passes the time, so the rules can
// be checked with a fake clock.
#pragma once
#include <cstdint>

inline constexpr int64_t kRepeatWindowSeconds = 60;

struct RepeatLimit {
  bool active = false;
  int64_t since = 0;        // first occurrence of this run of the condition
  int64_t lastLine = 0;     // when a line about it was last written
  int64_t lastSeen = 0;     // its latest occurrence
  uint32_t total = 0;       // occurrences since the first
  uint32_t unreported = 0;  // occurrences since the last line
};

enum class RepeatVerdict : uint8_t {
  First,    // write the full line: the condition begins
  Summary,  // a window has passed: write one line with the counts
  Quiet,    // write nothing
};

struct RepeatNote {
  RepeatVerdict verdict;
  uint32_t count;    // occurrences since the last line written, this one included
  uint32_t total;    // occurrences since the first
  int64_t lasting;   // seconds since the first
};

// One occurrence at `now` (seconds).
RepeatNote NoteRepeat(RepeatLimit& limit, int64_t now);

// The condition is over (an event says so): true when it was active, so its
// end is to be written; `limit` is reset either way. `last`, when given, gets
// the counts of the run that ended (total, and seconds from first to latest).
bool EndRepeat(RepeatLimit& limit, RepeatNote* last = nullptr);

// For conditions no event ends (a flood that just stops): true once when the
// condition is active and has not occurred for a whole window; then reset.
bool RepeatIdle(RepeatLimit& limit, int64_t now);

// Seconds on the monotonic clock: the clock of the limits and of the timers
// that must not jump with the calendar.
int64_t MonotonicSeconds();
