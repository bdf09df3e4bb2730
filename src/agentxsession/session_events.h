// What the AgentX session tells the event log: not reachable, up, lost,
// turned away (a refused view is the shared views' line). Conditions that repeat (no master, a session
// that keeps dropping or is turned away) go through a RepeatLimit each: the
// first line, one summary a minute, the end.
#pragma once

void NoteAgentxConnectFailed();
void NoteAgentxSessionUp();
// A session given up: one the master had granted, or one it turned away
// during the open or the registration (tried again in retrySeconds).
void NoteAgentxSessionLost(bool granted, int retrySeconds);
// Start values (tests).
void ResetAgentxSessionEvents();
