// Test seam: writable access to the core's state, for unit tests that
// build a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once
#include <cstdint>

#include "core/status_segment.h"

// status_segment.cpp
int& StatusSegmentIdForTest();
volatile int32_t*& StatusSegmentWordsForTest();  // nullptr: not attached
