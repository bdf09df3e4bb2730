// Test seam: writable access to the link's state, for unit tests that build
// a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once
#include <array>
#include <cstdint>

#include "upslink/endpoints.h"
#include "upslink/logon.h"
#include "upslink/requests.h"
#include "upslink/tables.h"

// tables.cpp
std::array<uint8_t*, kMaxNodes>& NodesForTest();
int& NodeCountForTest();
int& CurrentServerForTest();
int& ThisHostIndexForTest();
char (&ThisHostAddressForTest())[32];
std::array<int32_t, kMaxNodes>& RoundTripForTest();
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTableForTest();
int32_t& ModuleCountForTest();

// requests.cpp
RequestSlot (&RequestTableForTest())[kRequestSlots];
int& SlotCursorForTest();
IPCMessage& OutgoingMessageForTest();

// logon.cpp
int& LogonRoleForTest();

// endpoints.cpp
LinkTransportKind& IPCTransportForTest();
uint16_t& ServicePortForTest();
int& RequestEndpointForTest();
int& LogonEndpointForTest();
bool& LinkInitialisedForTest();
int64_t& LinkReceivePauseForTest();
