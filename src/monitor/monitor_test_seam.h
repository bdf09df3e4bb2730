// Test seam: writable access to the monitor's state, for unit tests that
// build a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once
#include <array>
#include <cstdint>

#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/poller.h"
#include "monitor/ups_state.h"

// poller.cpp
PollEntry (&PollScheduleForTest())[kPollEntries];

// ups_state.cpp
UpsStateRecord& UpsStateForTest();
StatusVectorRecord& StatusVectorForTest();
StatusVectorRecord& PreviousStatusVectorForTest();
BatteryDataRecord& BatteryDataForTest();
ShutdownDelayRecord& ShutdownDelayDataForTest();
UpsIdentityRecord& UpsIdentityForTest();
HostShutdownRecord& HostShutdownDataForTest();
bool& StatusVectorTakenForTest();

// analysis.cpp
int32_t& CountdownStateForTest();
bool& CountdownStartedForTest();
bool& PowerFailReportedForTest();
bool& LastMinuteReportedForTest();
double& LastMinuteTimeForTest();
bool& LastMinuteHeldForTest();
bool& ShutdownDueNotedForTest();

// poller.cpp
int& CurrentPollEntryForTest();
int& LastPollEntryForTest();

// alerts.cpp
uint8_t (&AlertTableForTest())[kAlertRecords][kAlertRecordSize];
bool& AlertMessagesLoadedForTest();
char (&AlertFileTimeForTest())[32];
