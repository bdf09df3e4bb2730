// Test seam: writable access to the SMUX session's state, for unit tests
// that build a case by setting it directly. The daemon's code never includes
// it (tests/arch/check_owners.py).
#pragma once

#include "smux/session.h"

// session.cpp
int& SmuxDescriptorForTest();
