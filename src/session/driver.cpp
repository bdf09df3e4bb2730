// The session driver: one session's life over the transport in use.
#include "session/driver.h"

#include <time.h>

#include "agent/agent.h"
#include "platform/process.h"
#include "session/session_events.h"

namespace {

SessionDriverState TheDriver;
SessionChooser Chooser = nullptr;

double MonotonicClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

const SessionDriverState& SessionDriver = TheDriver;
SessionDriverState& SessionDriverForTest() { return TheDriver; }
double (*SessionClock)() = MonotonicClock;

namespace {

const SessionTransport& T() { return *TheDriver.transport; }

bool Connected() { return T().descriptor() >= 0; }

void Await(SessionAwait what) {
  TheDriver.awaiting = what;
  TheDriver.awaiting_since = SessionClock();
}

// The attempt failed before any open: tried again at the next serve.
void ConnectFailed() {
  T().release();
  TheDriver.phase = SessionPhase::Down;
  NoteSessionConnectFailed();
}

// The connection given up. A master that drops a session it granted (it
// restarted, or timed us out) gets a new one at once; one that turned the
// open or the registration of vxlUps away is tried again later, twice as
// late each time, up to a minute: each attempt would only add a line to its
// log.
void Lose() {
  if (TheDriver.phase == SessionPhase::Down) return;
  if (TheDriver.phase == SessionPhase::Connecting) return ConnectFailed();
  const bool granted = TheDriver.granted;
  T().release();
  if (granted) {
    NoteSessionLost();
  } else {
    TheDriver.retry_delay = NextSessionRetryDelay(TheDriver.retry_delay);
    TheDriver.retry_not_before = SessionClock() + TheDriver.retry_delay;
    NoteSessionTurnedAway(TheDriver.retry_delay);
  }
  TheDriver.phase = SessionPhase::Down;
  TheDriver.granted = false;
  TheDriver.awaiting = SessionAwait::Nothing;
  TheDriver.views = ViewRegistrations{};
}

// After a transport verb: a connection it lost is given up.
bool StillConnected() {
  if (TheDriver.phase != SessionPhase::Down && !Connected()) Lose();
  return TheDriver.phase != SessionPhase::Down;
}

void Register(int view) {
  if (!T().send_register(view)) {
    StillConnected();
    return;
  }
  TheDriver.views.asked = view + 1;
  Await(SessionAwait::Registration);
  if (view == 0) TheDriver.phase = SessionPhase::Registering;
}

// The views after vxlUps, one at a time once it is granted.
void RegisterNextView() {
  if (TheDriver.views.answered < AgentViewCount()) Register(TheDriver.views.answered);
}

void Granted() {
  TheDriver.phase = SessionPhase::Open;
  TheDriver.granted = true;
  TheDriver.retry_delay = 0;
  NoteSessionUp();
  // A new session announces itself once vxlUps is granted, not waiting for
  // the other views.
  T().send_cold_start();
  if (StillConnected()) RegisterNextView();
}

// The master refused vxlUps and the transport gives up for good.
void Refused() {
  NoteSessionRefused();
  T().send_close();
  T().release();
  TheDriver.refused = TheDriver.transport;
  TheDriver.phase = SessionPhase::Down;
  TheDriver.granted = false;
  TheDriver.awaiting = SessionAwait::Nothing;
}

void Open() {
  TheDriver.last_heard = SessionClock();
  switch (T().send_open()) {
    case TransportStep::Pending: TheDriver.phase = SessionPhase::Connecting; return;
    case TransportStep::Failed: StillConnected(); return;
    case TransportStep::Done: break;
  }
  TheDriver.phase = SessionPhase::Opening;
  TheDriver.views = ViewRegistrations{};
  if (T().open_answered) return Await(SessionAwait::Open);
  if (AgentViewCount() == 0) return Granted();
  Register(0);
}

void TryConnect() {
  if (SessionClock() < TheDriver.retry_not_before) return;
  switch (T().connect()) {
    case TransportStep::Done: TheDriver.phase = SessionPhase::Connecting; return Open();
    case TransportStep::Pending: TheDriver.phase = SessionPhase::Connecting; return;
    case TransportStep::Failed: return ConnectFailed();
  }
}

// A master silent for long gets a ping; one that leaves our request
// unanswered too long is taken for dead.
void KeepAlive() {
  const double now = SessionClock();
  if (TheDriver.awaiting != SessionAwait::Nothing) {
    if (T().answer_seconds > 0 && now - TheDriver.awaiting_since >= T().answer_seconds) Lose();
    return;
  }
  if (TheDriver.phase != SessionPhase::Open || T().send_ping == nullptr ||
      now - TheDriver.last_heard < T().idle_seconds)
    return;
  if (T().send_ping()) Await(SessionAwait::Ping);
  else StillConnected();
}

// `reading`: the socket may hold something (the wait saw it readable, or
// the last read filled its room).
void Serve(bool reading) {
  if (TheDriver.transport == nullptr) return;
  if (TheDriver.phase == SessionPhase::Down && Chooser != nullptr) {
    const SessionTransport* wanted = Chooser();
    if (wanted != nullptr && wanted != TheDriver.transport) return SwitchSessionTransport(*wanted);
  }
  if (TheDriver.refused == TheDriver.transport) return;
  switch (TheDriver.phase) {
    case SessionPhase::Down:
      TryConnect();
      break;
    case SessionPhase::Connecting:
      if (T().finish_connect == nullptr) {
        Open();
        break;
      }
      switch (T().finish_connect()) {
        case TransportStep::Done: Open(); break;
        case TransportStep::Pending: break;
        case TransportStep::Failed: ConnectFailed(); break;
      }
      break;
    default:
      if (reading) T().read_and_answer();
      else if (T().drain != nullptr) T().drain();
      StillConnected();
      break;
  }
  if (TheDriver.phase != SessionPhase::Down && TheDriver.phase != SessionPhase::Connecting) KeepAlive();
  NoteSessionServed();
}

int WatchedDescriptor() {
  if (TheDriver.transport == nullptr || TheDriver.refused == TheDriver.transport) return -1;
  return T().descriptor();
}

SessionInterest WatchedInterest() {
  return WatchedDescriptor() < 0 ? SessionInterest::None : T().interest();
}

uint64_t BytesMoved() { return TheDriver.transport != nullptr ? T().bytes_moved() : 0; }

void ResetConnectionState() {
  const SessionTransport* refused = TheDriver.refused;
  TheDriver = SessionDriverState{};
  TheDriver.refused = refused;
}

}  // namespace

void PrepareSessionDriver() { SetHangupAction(HangUpSession); }

void StartSessionDriver(const SessionTransport& transport) {
  ResetConnectionState();
  TheDriver.transport = &transport;
  SetHangupAction(HangUpSession);
  SetAgentTrapSender(transport.send_trap);
  SetWaitSessionHooks(WaitSessionHooks{WatchedDescriptor, WatchedInterest, ServeSessionDriver,
                                       BytesMoved, TickSessionDriver});
  if (TheDriver.refused != TheDriver.transport) TryConnect();
}

void SwitchSessionTransport(const SessionTransport& transport) {
  if (TheDriver.transport != nullptr) HangUpSession();
  StartSessionDriver(transport);
}

void SetSessionChooser(SessionChooser chooser) { Chooser = chooser; }

void ServeSessionDriver() { Serve(true); }

void TickSessionDriver() {
  const bool reading = TheDriver.transport == nullptr || T().input_may_wait == nullptr ||
                       T().input_may_wait();
  Serve(reading);
}

void HangUpSession() {
  if (TheDriver.transport == nullptr) return;
  if (TheDriver.phase == SessionPhase::Registering || TheDriver.phase == SessionPhase::Open) {
    // Every view asked for (the one still awaiting its answer too) and not refused.
    for (int view = 0; view < AgentViewCount(); ++view)
      if (ViewToDeregister(TheDriver.views, view)) T().send_deregister(view);
  }
  T().send_close();
  T().disconnect();
  // Nothing is served after a hang-up: no new connection until a start.
  ResetConnectionState();
}

bool SessionDriverUp() { return TheDriver.phase == SessionPhase::Open; }

void DriverHeard() { TheDriver.last_heard = SessionClock(); }

void DriverOpenAnswered(bool refused) {
  if (TheDriver.awaiting != SessionAwait::Open) return;
  TheDriver.awaiting = SessionAwait::Nothing;
  if (refused) return Lose();
  TheDriver.views = ViewRegistrations{};
  if (AgentViewCount() == 0) return Granted();
  Register(0);
}

void DriverRegistrationAnswered(bool refused) {
  if (TheDriver.awaiting != SessionAwait::Registration) return;
  TheDriver.awaiting = SessionAwait::Nothing;
  // The master answers the registrations in the order they were sent.
  const int view = TakeViewAnswer(TheDriver.views, refused);
  if (view == 0) {
    if (!refused) return Granted();
    if (T().refusal_is_final) return Refused();
    return Lose();  // turned away: tried again after the pause
  }
  RegisterNextView();
}

void DriverAnswered(bool refused) {
  switch (TheDriver.awaiting) {
    case SessionAwait::Open: return DriverOpenAnswered(refused);
    case SessionAwait::Registration: return DriverRegistrationAnswered(refused);
    case SessionAwait::Ping: TheDriver.awaiting = SessionAwait::Nothing; return;  // alive
    case SessionAwait::Nothing: return;
  }
}

void DriverClosedByMaster() { Lose(); }
void DriverConnectionLost() { Lose(); }

void ResetSessionDriver() {
  TheDriver = SessionDriverState{};
  Chooser = nullptr;
  SessionClock = MonotonicClock;
  ResetSessionEvents();
}
