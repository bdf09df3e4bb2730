// What the session with the host agent tells the event log: up, lost, back,
// refused, not reachable. Repeating conditions (no agent, a session that
// keeps dropping) are limited to one summary line a minute.
#pragma once

// A new connection is being tried.
void NoteConnectAttempt();
// The registration was granted: the session is up.
void NoteSessionUp();
// The agent refused the registration of the subtree.
void NoteSessionRefused();
// Looks at the session after each serve: notices a lost session, a failed
// connection and a session the agent closed during the open.
void NoteSessionState();

// Runs NoteSessionState when the serve it guards returns, by whatever path.
struct SessionWatch {
  SessionWatch() = default;
  SessionWatch(const SessionWatch&) = delete;
  SessionWatch& operator=(const SessionWatch&) = delete;
  ~SessionWatch() { NoteSessionState(); }
};

// Start values (tests).
void ResetSessionEvents();
