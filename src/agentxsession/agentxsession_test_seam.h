// Test seam: writable access to the AgentX session's state, for unit tests
// that build a case by setting it directly. The daemon's code never includes
// it (tests/arch/check_owners.py).
#pragma once

#include "agentxsession/session.h"

// session.cpp
AgentxSessionState& AgentxSessionForTest();
AgentxConnection& AgentxLinkForTest();
