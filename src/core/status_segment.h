// The System V shared memory segment with condition and line status.
#pragma once
#include <cstdint>

inline constexpr int kStatusSegmentKey = 877;
inline constexpr int kStatusSegmentSize = 8;  // condition word, line word

int AttachStatusSegment();  // 1 attached, 0 not
void PublishStatus();
