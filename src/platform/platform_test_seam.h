// Test seam: writable access to the platform's state, for unit tests that
// build a case by setting it directly. The daemon's own code never includes
// this header (tests/arch/check_owners.py); it reads the state through the
// const references of the owners' headers and changes it through their
// functions.
#pragma once
#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/paths.h"
#include "platform/settings.h"

// pace.cpp
int32_t& PollTickForTest();
int32_t& PollCountForTest();
time_t& CycleStampForTest();

// host_identity.cpp
char (&MachineNameForTest())[52];
char (&HostAddressForTest())[32];

// paths.cpp
char (&ProgramPathForTest())[kPathStore];
char (&ProgramNameForTest())[kPathStore];
char (&ProgramDirForTest())[kPathStore];
char (&DefsPathForTest())[kPathStore];
char (&AgentCfgPathForTest())[kPathStore];
char (&AlertCfgPathForTest())[kPathStore];
char (&GetScriptPathForTest())[kPathStore];
char (&SetScriptPathForTest())[kPathStore];
char (&SysNameAnswerPathForTest())[kPathStore];
char (&HostConditionAnswerPathForTest())[kPathStore];
char (&SetAnswerPathForTest())[kPathStore];
char (&SettingsPathForTest())[kPathStore];

// settings.cpp
Settings& DaemonSettingsForTest();

// process.cpp
volatile sig_atomic_t& HangupRequestedForTest();
