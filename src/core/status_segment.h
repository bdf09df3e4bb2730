// The System V shared memory segment with condition and line status.
#pragma once
#include <cstdint>

inline constexpr int kStatusSegmentKey = 877;
inline constexpr int kStatusSegmentSize = 8;  // condition word, line word

// Words in host byte order: condition (kConditionLost until the first
// publish), line status (monitor/ups_values.h names both words' values).
inline constexpr int kConditionWord = 0;
inline constexpr int kLineWord = 1;

extern int StatusSegmentId;                    // -1: none
extern volatile int32_t* StatusSegmentWords;   // nullptr: not attached

int AttachStatusSegment();  // 1 attached, 0 not
// The same under another key (tests use a private one).
int AttachStatusSegmentWithKey(int key);
// Condition word, then line word; nothing when not attached.
void PublishStatus();
