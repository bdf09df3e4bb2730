// Test seam: writable access to the agent core's state, for unit tests that
// build a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once

#include "agent/ups_mib.h"

// ups_alarms.cpp
AlarmTable& StandardAlarmsForTest();
