// The one wait primitive. Every pause of the daemon goes through
// WaitMicroseconds: it keeps its full length but serves the SMUX session as
// soon as the session's descriptor is ready, because the host agent blocks all
// of its SNMP work until we answer a forwarded request.
#include "platform/wait.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>

#include "platform/event_log.h"
#include "platform/process.h"

namespace {

WaitSessionHooks Hooks{};
bool HaveHooks = false;
bool ServeRunning = false;
WaitChildHooks ChildHooks{};
bool ChildServiceRunning = false;
WaitSourceHooks SourceHooks{};
bool SourceServiceRunning = false;

// A descriptor ready again after a serve is served again at once (the agent
// often sends its next request as soon as it has our answer). One reported
// ready again after two serves in a row that took nothing from it is left
// alone this long, so one that stays ready without anything to read cannot
// burn the CPU.
constexpr int kServesBeforeBackoff = 2;
constexpr int64_t kStuckBackoffUs = 20000;

int64_t NowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

timespec ToTimespec(int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
  ts.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  return ts;
}

// The signal mask for the poll itself: the current one with the stop
// signals let through, so a hang-up wakes the wait and is acted on at once.
// Taken once: the daemon changes its mask only to hold the stop signals
// back (InstallHangupSignal), which this mask lets through either way, so
// no wait needs a system call to learn it again.
const sigset_t& WaitMask() {
  static const sigset_t mask = [] {
    sigset_t m;
    sigemptyset(&m);
    sigprocmask(SIG_BLOCK, nullptr, &m);
    for (int sig : kStopSignals) sigdelset(&m, sig);
    return m;
  }();
  return mask;
}

struct SmuxWatch {
  int fd = -1;
  short events = 0;
};

SmuxWatch CurrentSmuxWatch() {
  SmuxWatch watch;
  if (!HaveHooks || ServeRunning || Hooks.descriptor == nullptr || Hooks.interest == nullptr ||
      Hooks.serve == nullptr)
    return watch;
  const int fd = Hooks.descriptor();
  if (fd < 0) return watch;
  switch (Hooks.interest()) {
    case SessionInterest::Write: watch.events = POLLOUT; break;
    case SessionInterest::Read: watch.events = POLLIN; break;
    case SessionInterest::None: return watch;
  }
  watch.fd = fd;
  return watch;
}

bool Ready(short revents, short events) {
  return (revents & (events | POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool SameWatch(const SmuxWatch& a, const SmuxWatch& b) {
  return a.fd == b.fd && a.events == b.events;
}

// Calls the child service (not re-entered); how long it lets the wait sleep.
int64_t ServiceChild() {
  if (ChildHooks.service == nullptr || ChildServiceRunning) return -1;
  ChildServiceRunning = true;
  const int64_t due = ChildHooks.service();
  ChildServiceRunning = false;
  return due;
}

int ChildDescriptor() {
  return ChildHooks.descriptor != nullptr && !ChildServiceRunning ? ChildHooks.descriptor() : -1;
}

int64_t ServiceSource(short revents) {
  if (SourceHooks.service == nullptr || SourceServiceRunning) return -1;
  SourceServiceRunning = true;
  const int64_t due = SourceHooks.service(revents);
  SourceServiceRunning = false;
  return due;
}

uint64_t Taken() { return HaveHooks && Hooks.taken != nullptr ? Hooks.taken() : 0; }

}  // namespace

void SetWaitChildHooks(const WaitChildHooks& hooks) { ChildHooks = hooks; }

void SetWaitSourceHooks(const WaitSourceHooks& hooks) { SourceHooks = hooks; }

void SetWaitSessionHooks(const WaitSessionHooks& hooks) {
  Hooks = hooks;
  HaveHooks = true;
}

WaitSessionHooks CurrentWaitSessionHooks() { return HaveHooks ? Hooks : WaitSessionHooks{}; }

bool InsideServe() { return ServeRunning; }

void ServeSmuxOnce(void (*serve)()) {
  if (serve == nullptr || ServeRunning) return;
  ServeRunning = true;
  serve();
  ServeRunning = false;
  CheckHangup();
}

void ServeSession() {
  if (HaveHooks) ServeSmuxOnce(Hooks.tick != nullptr ? Hooks.tick : Hooks.serve);
}

bool WaitMicroseconds(int64_t microseconds, int extraFd) {
  CheckHangup();
  FlushEventLog();
  if (microseconds < 0) microseconds = 0;
  const int64_t deadline = NowMicroseconds() + microseconds;
  const sigset_t& mask = WaitMask();
  int64_t smuxIdleUntil = 0;  // back-off end for a descriptor that stays ready
  // Serves in a row, of the same watch, that took nothing from it. After a
  // serve the wait goes straight back to its poll, which tells both whether
  // more has come and, through this count, whether the descriptor is stuck:
  // no readiness probe of its own, no read that can only find nothing.
  int idleServes = 0;
  SmuxWatch served;
  short sourceRevents = 0;  // what the last poll saw on the source's descriptor

  for (;;) {
    const int64_t now = NowMicroseconds();
    const int64_t remaining = deadline - now;
    pollfd fds[4];
    nfds_t count = 0;
    int extraIndex = -1;
    int smuxIndex = -1;
    int sourceIndex = -1;
    if (extraFd >= 0) {
      extraIndex = static_cast<int>(count);
      fds[count++] = pollfd{extraFd, POLLIN, 0};
    }
    SmuxWatch watch;
    int64_t timeout = remaining;
    // The child beside the loop: its end wakes the wait, which then reaps it.
    const int64_t childDue = ServiceChild();
    if (childDue >= 0 && childDue < timeout) timeout = childDue;
    if (const int childFd = ChildDescriptor(); childFd >= 0) fds[count++] = pollfd{childFd, POLLIN, 0};
    // The UPS source: what it saw ready is served first, then its timers.
    const int64_t sourceDue = ServiceSource(sourceRevents);
    sourceRevents = 0;
    if (sourceDue >= 0 && sourceDue < timeout) timeout = sourceDue;
    if (SourceHooks.descriptor != nullptr && !SourceServiceRunning) {
      const int sourceFd = SourceHooks.descriptor();
      const short sourceEvents = sourceFd >= 0 && SourceHooks.events != nullptr ? SourceHooks.events() : 0;
      if (sourceEvents != 0) {
        sourceIndex = static_cast<int>(count);
        fds[count++] = pollfd{sourceFd, sourceEvents, 0};
      }
    }
    if (now >= smuxIdleUntil) {
      watch = CurrentSmuxWatch();
      if (watch.fd >= 0) {
        smuxIndex = static_cast<int>(count);
        fds[count++] = pollfd{watch.fd, watch.events, 0};
      }
    } else if (smuxIdleUntil - now < timeout) {
      timeout = smuxIdleUntil - now;  // look at the session again after the back-off
    }

    const timespec ts = ToTimespec(timeout);
    const int ready = ppoll(count > 0 ? fds : nullptr, count, &ts, &mask);
    CheckHangup();
    if (ready < 0 && errno != EINTR) {
      // Only resource exhaustion gets here; sleep the rest rather than spin.
      const timespec rest = ToTimespec(deadline - NowMicroseconds());
      nanosleep(&rest, nullptr);
      return false;
    }
    if (ready > 0 && sourceIndex >= 0) sourceRevents = fds[sourceIndex].revents;
    const bool smuxReady = ready > 0 && smuxIndex >= 0 &&
                           Ready(fds[smuxIndex].revents, fds[smuxIndex].events);
    if (!smuxReady || !SameWatch(watch, served)) idleServes = 0;
    if (smuxReady) {
      if (idleServes >= kServesBeforeBackoff) {
        smuxIdleUntil = NowMicroseconds() + kStuckBackoffUs;
        idleServes = 0;
      } else {
        const uint64_t before = Taken();
        ServeSmuxOnce(Hooks.serve);
        idleServes = Taken() != before ? 0 : idleServes + 1;
        served = watch;
      }
    }
    if (ready > 0 && extraIndex >= 0) {
      const short revents = fds[extraIndex].revents;
      if (revents & POLLNVAL) extraFd = -1;  // not open: nothing can arrive on it
      else if (Ready(revents, POLLIN)) return true;
    }
    if (remaining <= 0 || NowMicroseconds() >= deadline) return false;
  }
}

void SleepMilliseconds(int milliseconds) {
  WaitMicroseconds(static_cast<int64_t>(milliseconds) * 1000);
}

int64_t TickWaitLength(int32_t seconds, int32_t microseconds) {
  int64_t s = seconds;
  int64_t us = microseconds;
  if (us >= 1000000) {
    s = us / 1000000;
    us %= 1000000;
  }
  if (s == 0 && us == 0) return 1000000;
  return s * 1000000 + us;
}

void TickWait(int32_t seconds, int32_t microseconds) {
  WaitMicroseconds(TickWaitLength(seconds, microseconds));
}
