// Test seam: writable access to the host agent's state, for unit tests that
// build a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once
#include <cstdint>

#include "hostagent/community.h"
#include "hostagent/scripts.h"

// community.cpp
char (&AgentCommunityForTest())[52];
uint16_t& CommunityAddressKindForTest();

// scripts.cpp
AgentValuesRecord& AgentValuesForTest();
