// The one wait primitive. Every wait of the daemon goes through it: it waits
// its full length while watching the SMUX descriptor, and serves the session
// as soon as the descriptor is ready, so the host agent never stalls on us.
#pragma once
#include <cstdint>

enum class SessionInterest : uint8_t { None, Write, Read };

struct WaitSessionHooks {
  int (*descriptor)();          // the session descriptor, -1 when none
  SessionInterest (*interest)();   // write-ready while connecting, read-ready while open
  void (*serve)();              // the session's serve (serve_smux)
  // A count that moves whenever a serve takes something from the descriptor
  // (bytes read). Without it no serve counts as one that took something.
  uint64_t (*taken)() = nullptr;
  // The serve between waits (ServeSession: the tick, the link's exchanges)
  // when it differs from the one the wait calls on readiness: every such
  // call follows a wait that served what had come, so it need not read a
  // socket the session knows it drained. Null: serve.
  void (*tick)() = nullptr;
};

// Installed by the session (SMUX or AgentX); without hooks the waits only sleep.
void SetWaitSessionHooks(const WaitSessionHooks& hooks);
// The hooks installed now (all null when none): lets a chooser between
// sessions wrap the one it started.
WaitSessionHooks CurrentWaitSessionHooks();

// A child that runs beside the loop (the event command): the waits watch its
// descriptor and call service at every pass, never inside another service.
struct WaitChildHooks {
  int (*descriptor)();   // readable when the child ends, -1 when none
  int64_t (*service)();  // reaps / starts without waiting; microseconds until
                         // it wants to be called again, -1 for no need
};
void SetWaitChildHooks(const WaitChildHooks& hooks);

// A connection to a UPS source beside the session (the NUT client): the
// waits watch its descriptor for `events` and call service at every pass,
// with the descriptor's ready events (0 when none), never inside another
// service. Service never waits; it returns the microseconds until it wants
// to be called again without a ready descriptor (-1 for no need).
struct WaitSourceHooks {
  int (*descriptor)();          // -1 when none
  short (*events)();            // POLLIN / POLLOUT
  int64_t (*service)(short revents);
};
void SetWaitSourceHooks(const WaitSourceHooks& hooks);

// Waits `microseconds`. When extraFd >= 0 the wait ends early once it is
// readable, and the result is true. Never re-enters serve (a wait called from
// inside serve only sleeps). Acts on the hang-up signal (CheckHangup).
bool WaitMicroseconds(int64_t microseconds, int extraFd = -1);

void SleepMilliseconds(int milliseconds);
void TickWait(int32_t seconds, int32_t microseconds);

// The length TickWait waits, in microseconds (exposed for tests).
int64_t TickWaitLength(int32_t seconds, int32_t microseconds);

// True while the serve hook (or ServeSmuxOnce) runs.
bool InsideServe();

// Calls serve unless a serve is already running; afterwards acts on a
// hang-up that arrived meanwhile. The main loop's per-tick serve goes
// through it so that no wait inside it can serve the session again.
void ServeSmuxOnce(void (*serve)());

// The guarded serve of the installed session (ServeSmuxOnce with the hook's
// serve); nothing without hooks. Waits outside the primitive that serve the
// session between their steps (the link's exchanges, the logon) call this.
void ServeSession();
