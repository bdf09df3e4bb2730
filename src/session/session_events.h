// What the session with the host agent tells the event log: not reachable,
// up, lost, back, turned away, refused, over whichever transport. Conditions
// that repeat (no master, a session that keeps dropping or is turned away)
// go through one RepeatLimit each: the first line, one summary a minute, the
// end. The lines name the transport and where its master is.
#pragma once

// A connection attempt that failed.
void NoteSessionConnectFailed();
// vxlUps granted: the session is up.
void NoteSessionUp();
// A granted session lost.
void NoteSessionLost();
// The master turned the session away during the open or the registration
// of vxlUps (tried again in retrySeconds).
void NoteSessionTurnedAway(int retrySeconds);
// The master refused vxlUps for good: never tried again.
void NoteSessionRefused();
// After each serve: a minute without a loss ends a run of them.
void NoteSessionServed();
// Start values (tests).
void ResetSessionEvents();
