// Owner-only: writable access to the link's state for the link's own files
// (src/upslink/*.cpp). Nothing outside src/upslink/ includes it
// (tests/arch/check_owners.py); others read through the const references of
// tables.h, requests.h, logon.h and endpoints.h and change the state through
// the link's functions.
#pragma once
#include <array>
#include <cstdint>

#include "upslink/endpoints.h"
#include "upslink/logon.h"
#include "upslink/requests.h"
#include "upslink/tables.h"

// tables.cpp
std::array<uint8_t*, kMaxNodes>& NodesStore();
int& NodeCountStore();
int& ThisHostIndexStore();
char (&ThisHostAddressStore())[32];
std::array<int32_t, kMaxNodes>& RoundTripStore();
std::array<std::array<uint8_t, kModuleRecordSize>, kMaxModules>& ModuleTableStore();
int32_t& ModuleCountStore();

// requests.cpp
int& SlotCursorStore();
IPCMessage& OutgoingMessageStore();
