// Owner-only: writable access to the monitor's state for the monitor's own
// files (src/monitor/*.cpp). Nothing outside src/monitor/ includes it
// (tests/arch/check_owners.py); others read through the const references of
// ups_state.h, analysis.h, poller.h and alerts.h and change the state
// through the monitor's functions.
#pragma once
#include <array>
#include <cstdint>

#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/poller.h"
#include "monitor/ups_state.h"

// ups_state.cpp
UpsStateRecord& UpsStateStore();
StatusVectorRecord& StatusVectorStore();
StatusVectorRecord& PreviousStatusVectorStore();
BatteryDataRecord& BatteryDataStore();
ShutdownDelayRecord& ShutdownDelayDataStore();
bool& StatusVectorTakenStore();
