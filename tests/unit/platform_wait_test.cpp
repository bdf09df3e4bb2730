#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "platform/wait.h"
#include "platform/platform_test_seam.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A fake SMUX session: one end of a socket pair is "the session descriptor",
// the test writes into the other end.
struct FakeSession {
  int fds[2] = {-1, -1};
  SessionInterest interest = SessionInterest::Read;
  bool drain = true;               // serve reads what is waiting
  void (*inside)() = nullptr;      // extra work done inside serve
  int serves = 0;
  int depth = 0, maxDepth = 0;
  Clock::time_point firstServe{};
};
FakeSession* Session = nullptr;

int FakeDescriptor() { return Session->fds[0]; }
SessionInterest FakeInterest() { return Session->interest; }
void FakeServe() {
  FakeSession& s = *Session;
  if (s.serves++ == 0) s.firstServe = Clock::now();
  s.maxDepth = std::max(s.maxDepth, ++s.depth);
  EXPECT_TRUE(InsideServe());
  if (s.inside != nullptr) s.inside();
  if (s.drain) {
    char buffer[64];
    while (recv(s.fds[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
  --s.depth;
}

class CoreWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, session.fds), 0);
    Session = &session;
    SetWaitSessionHooks(WaitSessionHooks{FakeDescriptor, FakeInterest, FakeServe});
  }
  void TearDown() override {
    SetWaitSessionHooks(WaitSessionHooks{});
    Session = nullptr;
    close(session.fds[0]);
    close(session.fds[1]);
  }
  void Send() { ASSERT_EQ(write(session.fds[1], "x", 1), 1); }
  FakeSession session;
};

TEST_F(CoreWait, KeepsItsFullLengthWithAndWithoutService) {
  auto start = Clock::now();
  EXPECT_FALSE(WaitMicroseconds(60000));
  long ms = MsSince(start);
  EXPECT_GE(ms, 60);
  EXPECT_LT(ms, 600);
  EXPECT_EQ(session.serves, 0);  // nothing waiting: not served

  Send();
  start = Clock::now();
  EXPECT_FALSE(WaitMicroseconds(80000));
  ms = MsSince(start);
  EXPECT_EQ(session.serves, 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(session.firstServe - start)
                .count(),
            100);
  EXPECT_GE(ms, 80);
  EXPECT_LT(ms, 600);
  EXPECT_FALSE(InsideServe());
}

TEST_F(CoreWait, ServesPromptlyWhenDataArrivesMidWait) {
  const auto start = Clock::now();
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send();
  });
  WaitMicroseconds(300000);
  writer.join();
  ASSERT_EQ(session.serves, 1);
  const auto servedAfter =
      std::chrono::duration_cast<std::chrono::milliseconds>(session.firstServe - start).count();
  EXPECT_GE(servedAfter, 45);
  EXPECT_LT(servedAfter, 250);
}

TEST_F(CoreWait, WatchesOnlyTheEventTheSessionWants) {
  // Connecting: a writable descriptor is served.
  session.interest = SessionInterest::Write;
  session.inside = [] { Session->interest = SessionInterest::Read; };  // the open went out
  WaitMicroseconds(30000);
  EXPECT_EQ(session.serves, 1);

  // No interest: data waiting is left alone.
  session.inside = nullptr;
  session.interest = SessionInterest::None;
  Send();
  WaitMicroseconds(30000);
  EXPECT_EQ(session.serves, 1);

  // No descriptor at all.
  session.interest = SessionInterest::Read;
  const int saved = session.fds[0];
  session.fds[0] = -1;
  WaitMicroseconds(30000);
  session.fds[0] = saved;
  EXPECT_EQ(session.serves, 1);
}

TEST_F(CoreWait, ExtraDescriptorEndsTheWaitEarly) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(write(pipeFds[1], "d", 1), 1);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(WaitMicroseconds(3000000, pipeFds[0]));
  const long ms = MsSince(start);
  writer.join();
  EXPECT_GE(ms, 35);
  EXPECT_LT(ms, 1000);

  // Already readable: at once; the session is served first when both are ready.
  Send();
  EXPECT_TRUE(WaitMicroseconds(3000000, pipeFds[0]));
  EXPECT_EQ(session.serves, 1);
  close(pipeFds[0]);
  close(pipeFds[1]);

  // A closed descriptor is not "readable": the wait runs its length.
  EXPECT_FALSE(WaitMicroseconds(30000, pipeFds[0]));
}

TEST_F(CoreWait, NeverServesAgainFromInsideServe) {
  session.inside = [] {
    // A wait made by a handler while the descriptor is still ready only sleeps.
    const auto start = Clock::now();
    WaitMicroseconds(20000);
    EXPECT_GE(MsSince(start), 20);
  };
  Send();
  WaitMicroseconds(60000);
  EXPECT_EQ(session.maxDepth, 1);
  EXPECT_EQ(session.serves, 1);

  // The main loop's direct serve is guarded the same way.
  session.inside = [] { ServeSmuxOnce(FakeServe); };
  ServeSmuxOnce(FakeServe);
  EXPECT_EQ(session.maxDepth, 1);
  EXPECT_EQ(session.serves, 2);
}

long SecondServeAfterMs = -1;

TEST_F(CoreWait, RequestArrivingWhileServingIsServedAtOnce) {
  // The agent sends its next request right after our answer, before the wait
  // looks at the descriptor again: no back-off for that one.
  session.drain = false;
  session.inside = [] {
    static Clock::time_point first;
    char buffer[64];
    while (recv(Session->fds[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    if (Session->serves == 1) {
      first = Clock::now();
      EXPECT_EQ(send(Session->fds[1], "n", 1, 0), 1);
    } else if (Session->serves == 2) {
      SecondServeAfterMs = MsSince(first);
    }
  };
  Send();
  WaitMicroseconds(100000);
  EXPECT_EQ(session.serves, 2);
  EXPECT_GE(SecondServeAfterMs, 0);
  EXPECT_LT(SecondServeAfterMs, 10);
}

TEST_F(CoreWait, StuckDescriptorDoesNotSpin) {
  // Always readable, and serve takes nothing away.
  session.drain = false;
  Send();
  const auto start = Clock::now();
  WaitMicroseconds(300000);
  const long ms = MsSince(start);
  EXPECT_GE(ms, 300);
  EXPECT_LT(ms, 1000);
  EXPECT_GE(session.serves, 2);   // it still gets served, now and then
  EXPECT_LE(session.serves, 40);  // ~30 at two serves per 20 ms back-off; a spin gives thousands
}

// A session that takes something at every serve is never taken for a stuck
// one, however often it is ready again at once.
uint64_t TakenBytes = 0;
uint64_t FakeTaken() { return TakenBytes; }

TEST_F(CoreWait, BusySessionIsServedWithoutBackOff) {
  SetWaitSessionHooks(WaitSessionHooks{FakeDescriptor, FakeInterest, FakeServe, FakeTaken});
  session.drain = false;
  session.inside = [] {
    // One byte taken per serve, and the next one is always there already.
    char c;
    if (recv(Session->fds[0], &c, 1, MSG_DONTWAIT) == 1) ++TakenBytes;
    if (Session->serves < 200) {
      EXPECT_EQ(send(Session->fds[1], "n", 1, 0), 1);
    }
  };
  Send();
  const auto start = Clock::now();
  WaitMicroseconds(100000);
  EXPECT_EQ(session.serves, 200);  // a back-off after every second serve allows ~10
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            1000);

  // The same session taking nothing is left alone again.
  session.serves = 0;
  session.inside = nullptr;
  Send();
  WaitMicroseconds(100000);
  EXPECT_GE(session.serves, 2);
  EXPECT_LE(session.serves, 20);
}

TEST(CoreTickWaitLength, Table) {
  struct Case {
    int32_t s, us;
    int64_t length;
  };
  const Case cases[] = {{0, 0, 1000000},       {0, 1000000, 1000000}, {0, 2500000, 2500000},
                        {2, 0, 2000000},       {0, 200000, 200000},   {0, 62500, 62500},
                        {0, 1, 1},             {5, 3000000, 3000000}};
  for (const Case& c : cases) EXPECT_EQ(TickWaitLength(c.s, c.us), c.length) << c.s << "," << c.us;
}

// Hang-up: the handler only marks; the waits carry out the steps.
void PrintAction() { std::fputs("hangup-action", stderr); }

TEST(CoreHangupDeathTest, PendingSignalIsActedOnByTheNextWait) {
  EXPECT_EXIT(
      {
        SetWaitSessionHooks(WaitSessionHooks{});
        SetHangupAction(PrintAction);
        InstallHangupSignal();
        raise(SIGHUP);  // blocked: stays pending
        if (HangupRequested) std::_Exit(3);
        WaitMicroseconds(5000000);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "^hangup-action$");
}

// SIGTERM and SIGINT stop the daemon the same way as the hang-up.
TEST(CoreHangupDeathTest, SignalWakesARunningWait) {
  for (int sig : {SIGHUP, SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          SetWaitSessionHooks(WaitSessionHooks{});
          SetHangupAction(PrintAction);
          InstallHangupSignal();
          const pid_t self = getpid();
          if (fork() == 0) {
            usleep(50000);
            kill(self, sig);
            _exit(0);
          }
          WaitMicroseconds(10000000);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "^hangup-action$");
  }
}

int DeferredFd[2];
int DeferredDescriptor() { return DeferredFd[0]; }
SessionInterest DeferredInterest() { return SessionInterest::Read; }
void DeferredServe() {
  HangupRequestedForTest() = 1;     // as if the signal came in the middle of a PDU
  WaitMicroseconds(10000); // a wait inside the handler must not act on it
  std::fputs("serve-done ", stderr);
  char c;
  if (read(DeferredFd[0], &c, 1) != 1) std::_Exit(5);
}

TEST(CoreHangupDeathTest, DeferredUntilServeReturns) {
  EXPECT_EXIT(
      {
        SetHangupAction(PrintAction);
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, DeferredFd) != 0) std::_Exit(6);
        SetWaitSessionHooks(WaitSessionHooks{DeferredDescriptor, DeferredInterest, DeferredServe});
        if (write(DeferredFd[1], "x", 1) != 1) std::_Exit(6);
        WaitMicroseconds(2000000);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "^serve-done hangup-action$");
}

}  // namespace
