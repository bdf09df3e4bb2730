// The session driver over a fake transport: the pace after being turned
// away, reconnection at once after a granted session is lost, the views one
// after another, a refused later view, keep-alive, the answer time-out and
// the hang-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "session/session_test_seam.h"

namespace {

double Now = 1000;
double FakeClock() { return Now; }

// The fake transport: every verb noted; the connection is a descriptor.
struct Fake {
  int fd = -1;
  TransportStep connect = TransportStep::Done;
  std::vector<std::string> calls;
};
Fake F;

void Note(const std::string& call) { F.calls.push_back(call); }
int Count(const std::string& call) {
  int n = 0;
  for (const std::string& c : F.calls) n += c == call;
  return n;
}

void FakeAddress(char* out, std::size_t size) { std::snprintf(out, size, "fake:1"); }
TransportStep FakeConnect() {
  Note("connect");
  if (F.connect != TransportStep::Failed) F.fd = 7;
  return F.connect;
}
TransportStep FakeOpen() { Note("open"); return TransportStep::Done; }
bool FakeRegister(int view) { Note("register " + std::to_string(view)); return true; }
void FakeDeregister(int view) { Note("deregister " + std::to_string(view)); }
void FakeClose() { Note("close"); }
bool FakePing() { Note("ping"); return true; }
bool FakeColdStart() { Note("cold start"); return true; }
void FakeRead() { Note("read"); }
int FakeDescriptor() { return F.fd; }
SessionInterest FakeInterest() { return SessionInterest::Read; }
uint64_t FakeBytes() { return 0; }
void FakeRelease() { Note("release"); F.fd = -1; }
void FakeDisconnect() { F.fd = -1; }
int FakeTrap(const AgentNotification&) { return 0; }

// An AgentX-like transport (the open answered, a refusal turns the session
// away, keep-alive) and a SMUX-like one (the registration follows the open,
// a refusal is final, no keep-alive).
constexpr SessionTransport kAnswered{
    "Fake", FakeAddress, false, true, false, 15, 10, "host agent turned the Fake session away",
    FakeConnect, nullptr, FakeOpen, FakeRegister, FakeDeregister, FakeClose, FakePing,
    FakeColdStart, FakeRead, nullptr, nullptr, FakeDescriptor, FakeInterest, FakeBytes,
    FakeRelease, FakeDisconnect, FakeTrap};
constexpr SessionTransport kFinal{
    "Plain", FakeAddress, true, false, true, 0, 0, "host agent closed the session",
    FakeConnect, nullptr, FakeOpen, FakeRegister, FakeDeregister, FakeClose, nullptr,
    FakeColdStart, FakeRead, nullptr, nullptr, FakeDescriptor, FakeInterest, FakeBytes,
    FakeRelease, FakeDisconnect, FakeTrap};

std::string Logged;

class SessionDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSessionDriver();
    ResetAgentCore();
    ASSERT_TRUE(EnableStandardUpsView());
    const char* missing = "";
    ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing), AgentStart::Started);
    ASSERT_EQ(AgentViewCount(), 2);
    F = Fake{};
    Now = 1000;
    SessionClock = FakeClock;
    Logged.clear();
    EventLogSink = [](int, const char* line) { Logged += std::string(line) + "\n"; };
  }
  void TearDown() override {
    EventLogSink = nullptr;
    ResetSessionDriver();
    SetWaitSessionHooks(WaitSessionHooks{});
    SetHangupAction(nullptr);
    ResetAgentCore();
    DisableStandardUpsView();
  }

  // Started, the open (and for kAnswered its answer) through, vxlUps granted.
  void Grant(const SessionTransport& t) {
    StartSessionDriver(t);
    if (t.open_answered) DriverOpenAnswered(false);
    ASSERT_EQ(SessionDriver.phase, SessionPhase::Registering);
    DriverRegistrationAnswered(false);
    ASSERT_EQ(SessionDriver.phase, SessionPhase::Open);
  }
};

int Lines(const std::string& text) {
  int n = 0;
  for (std::size_t at = Logged.find(text); at != std::string::npos; at = Logged.find(text, at + 1)) ++n;
  return n;
}

// Turned away during the open (or the registration of vxlUps): the next
// attempt waits, twice as long each time, up to a minute; a grant ends it.
TEST_F(SessionDriverTest, TurnedAwayBacksOffDoubling) {
  struct Row {
    const char* what;
    void (*turn_away)();
  };
  const Row rows[] = {
      {"the open refused", [] { DriverOpenAnswered(true); }},
      {"vxlUps refused", [] { DriverOpenAnswered(false); DriverRegistrationAnswered(true); }},
      {"the connection closed during the open", [] { F.fd = -1; ServeSessionDriver(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ResetSessionDriver();
    SessionClock = FakeClock;
    F = Fake{};
    Logged.clear();
    StartSessionDriver(kAnswered);
    for (int delay : {1, 2, 4, 8, 16, 32, 60, 60}) {
      SCOPED_TRACE(delay);
      ASSERT_EQ(SessionDriver.phase, SessionPhase::Opening);
      row.turn_away();
      EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
      EXPECT_EQ(SessionDriver.retry_delay, delay);
      const int connects = Count("connect");
      Now += delay - 0.5;
      ServeSessionDriver();
      EXPECT_EQ(Count("connect"), connects);  // not before the pause
      Now += 0.5;
      ServeSessionDriver();
      EXPECT_EQ(Count("connect"), connects + 1);
    }
    EXPECT_EQ(Lines("host agent turned the Fake session away; trying again in 1 s"), 1);
  }
}

// A granted session lost is made again at once, with its own cold start;
// the pace starts afresh.
TEST_F(SessionDriverTest, GrantedThenLostComesBackAtOnce) {
  Grant(kAnswered);
  EXPECT_EQ(Count("cold start"), 1);
  F.fd = -1;  // the master went away
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
  EXPECT_EQ(SessionDriver.retry_delay, 0);
  EXPECT_EQ(Lines("session with the host agent lost at fake:1 (Fake); connecting again"), 1);
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Opening);
  DriverOpenAnswered(false);
  DriverRegistrationAnswered(false);
  EXPECT_EQ(Count("cold start"), 2);
  EXPECT_EQ(Lines("session with the host agent back at fake:1 (Fake) after 0 s"), 1);
}

// A refused vxlUps is final for one transport: closed, never tried again.
TEST_F(SessionDriverTest, FinalRefusalIsNeverTriedAgain) {
  StartSessionDriver(kFinal);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Registering);  // the registration follows the open
  DriverRegistrationAnswered(true);
  EXPECT_EQ(SessionDriver.refused, &kFinal);
  EXPECT_EQ(Count("close"), 1);
  Now += 3600;
  for (int i = 0; i < 5; ++i) ServeSessionDriver();
  EXPECT_EQ(Count("connect"), 1);
  EXPECT_EQ(CurrentWaitSessionHooks().descriptor(), -1);
  EXPECT_EQ(Lines("refused the registration of the vxlUps subtree: not tried again"), 1);
}

// The other view goes out after vxlUps's grant; its refusal is logged once,
// the session goes on, and the hang-up leaves it alone.
TEST_F(SessionDriverTest, RefusedLaterViewLoggedOnceNotDeregistered) {
  for (const SessionTransport* t : {&kAnswered, &kFinal}) {
    SCOPED_TRACE(t->name);
    F = Fake{};
    Logged.clear();
    Grant(*t);
    EXPECT_EQ(Count("register 1"), 1);
    EXPECT_EQ(F.calls.back(), "register 1");  // after the cold start
    DriverRegistrationAnswered(true);
    EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
    EXPECT_EQ(Lines("refused the registration of upsMIB"), 1);
    F.calls.clear();
    HangUpSession();
    EXPECT_EQ(F.calls, (std::vector<std::string>{"deregister 0", "close"}));
  }
}

// A later view still awaiting its answer is deregistered too.
TEST_F(SessionDriverTest, HangupDeregistersEveryViewAsked) {
  Grant(kAnswered);
  F.calls.clear();
  HangUpSession();
  EXPECT_EQ(F.calls, (std::vector<std::string>{"deregister 0", "deregister 1", "close"}));
  Now += 60;
  ServeSessionDriver();
  EXPECT_EQ(Count("connect"), 0);  // nothing after a hang-up
}

// Nothing heard for the idle time: a ping; its answer keeps the session, no
// answer within the answer time loses it.
TEST_F(SessionDriverTest, PingAfterIdleAndAnswerTimeOut) {
  Grant(kAnswered);
  DriverRegistrationAnswered(false);  // upsMIB
  DriverHeard();
  Now += kAnswered.idle_seconds - 1;
  ServeSessionDriver();
  EXPECT_EQ(Count("ping"), 0);
  Now += 1;
  ServeSessionDriver();
  EXPECT_EQ(Count("ping"), 1);
  DriverHeard();
  DriverAnswered(false);
  Now += kAnswered.answer_seconds;
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);

  Now += kAnswered.idle_seconds;
  ServeSessionDriver();
  EXPECT_EQ(Count("ping"), 2);
  Now += kAnswered.answer_seconds - 1;
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
  Now += 1;
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
  EXPECT_EQ(SessionDriver.retry_delay, 0);  // it was granted: at once
}

// Without keep-alive a request waits for its answer as long as it takes.
TEST_F(SessionDriverTest, NoKeepAliveWithoutPing) {
  Grant(kFinal);
  Now += 3600;
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
  EXPECT_EQ(Count("ping"), 0);
}

// A failed attempt is one line, then at most a summary a minute.
TEST_F(SessionDriverTest, UnreachableMasterIsOneLine) {
  F.connect = TransportStep::Failed;
  StartSessionDriver(kAnswered);
  for (int i = 0; i < 20; ++i) ServeSessionDriver();
  EXPECT_EQ(Count("connect"), 21);
  EXPECT_EQ(Lines("host agent not reachable at fake:1 (Fake); trying again"), 1);
  EXPECT_EQ(Lines("still not reachable"), 0);
  F.connect = TransportStep::Done;
  Now += 61;
  ServeSessionDriver();
  DriverOpenAnswered(false);
  DriverRegistrationAnswered(false);
  EXPECT_EQ(Lines("session with the host agent up at fake:1 (Fake, after 21 failed attempts)"), 1);
}

// The chooser's transport replaces the one in use while the session is down.
const SessionTransport* ChooseFinal() { return &kFinal; }

TEST_F(SessionDriverTest, ChooserSwitchesTransportsWhileDown) {
  F.connect = TransportStep::Failed;
  StartSessionDriver(kAnswered);
  SetSessionChooser(ChooseFinal);
  F.connect = TransportStep::Done;
  ServeSessionDriver();
  EXPECT_EQ(SessionDriver.transport, &kFinal);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Registering);
}

}  // namespace
