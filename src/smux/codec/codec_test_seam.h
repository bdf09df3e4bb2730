// Test seam: writable access to the SMUX codec's state, for unit tests that
// build a case by setting it directly. The daemon's code never includes it
// (tests/arch/check_owners.py).
#pragma once

#include "smux/codec/smux_codec.h"

// connection.cpp
int& smux_errnoForTest();
