// Running the operator's event command beside the loop.
#include "platform/event_command.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/event_log.h"
#include "platform/rate_limit.h"
#include "platform/spawn.h"
#include "platform/wait.h"

// Runs one program per UPS event, one at a time, without blocking the caller. QueueEventCommand
// copies an event into a ring and calls ServiceEventCommand, which reaps or kills the current run,
// starts the next and returns the time until it wants another call. SetEventCommand hands that
// function and EventCommandDescriptor to the waits, so queued events move on even when no new one
// arrives. The ring and the run's state are plain globals without a lock, so calls belong on one
// thread.
extern char** environ;

namespace {

constexpr std::size_t kPathStore = 256;
constexpr std::size_t kMaxEnvironment = 256;   // the daemon's own variables passed on
constexpr int64_t kPollWithoutPidfdMicros = 100000;
// The '=' is part of the prefix, so ZEL_EVENT=x is replaced while a variable such as ZEL_EVENTS=x
// is passed on.
constexpr const char* kOurVariables[] = {"ZEL_EVENT=", "ZEL_MINUTES=", "ZEL_ALERT="};

struct QueuedEvent {
  UpsEvent event;
  int minutes;
  char text[kEventTextStore];
};

// Empty means no command: nothing is queued or started then.
char CommandPath[kPathStore] = {};
std::array<QueuedEvent, kEventQueueSize> Queue{};
int QueueHead = 0;
int QueueLength = 0;
RepeatLimit Overflow;

// The run in progress.
pid_t RunningPid = -1;
// Stays -1 during a run when no pidfd could be had, so RunningPid, not this, tells whether a
// command runs.
int RunningPidfd = -1;
int64_t RunningDeadline = 0;  // monotonic microseconds
UpsEvent RunningEvent = UpsEvent::PowerFailure;
bool RunningKilled = false;
int64_t TimeLimitMicros = int64_t{kEventCommandTimeLimitSeconds} * 1000000;

// What the child gets: kept here until the next start.
char ArgMinutes[16];
char ArgText[kEventTextStore];
char EnvEvent[32];
char EnvMinutes[32];
char EnvText[kEventTextStore + 16];
// Room for 256 inherited entries, our three and the closing null: 260 pointers.
std::array<char*, kMaxEnvironment + 4> Environment{};

// Monotonic, so setting the system clock does not move a run's deadline.
int64_t NowMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A result of -1 does not fail the run: DueIn then asks for a call at least every 100 ms instead.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool OurVariable(const char* entry) {
  for (const char* name : kOurVariables)
    if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
  return false;
}

// Collects pointers, not copies, to the daemon's variables and the Env buffers. Inherited entries
// with our names are left out, so they cannot compete with this event's values.
void BuildEnvironment() {
  std::size_t n = 0;
  for (char** e = environ; e != nullptr && *e != nullptr && n < kMaxEnvironment; ++e)
    if (!OurVariable(*e)) Environment[n++] = *e;
  Environment[n++] = EnvEvent;
  Environment[n++] = EnvMinutes;
  Environment[n++] = EnvText;
  Environment[n] = nullptr;
}

// Like the helper scripts (SpawnChild), with the event's environment.
bool Spawn(char* const argv[], pid_t* pid) {
  return SpawnChild(const_cast<const char* const*>(argv), Environment.data(), -1, pid);
}

// For a run already reaped or gone. Setting RunningPid to -1 is what lets StartNext start another.
void EndRun() {
  if (RunningPidfd >= 0) close(RunningPidfd);
  RunningPidfd = -1;
  RunningPid = -1;
  RunningKilled = false;
}

void ReportEnd(int status) {
  const char* name = UpsEventName(RunningEvent);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    LogEvent(LOG_INFO, "event command for %s done", name);
  } else if (WIFEXITED(status)) {
    LogEvent(LOG_WARNING, "event command for %s failed: exit status %d", name, WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    LogEvent(LOG_WARNING, "event command for %s ended by signal %d", name, WTERMSIG(status));
  }
}

// True when the run in progress is over (reaped, or gone).
bool RunOver() {
  int status = 0;
  const pid_t got = waitpid(RunningPid, &status, WNOHANG);
  if (got == RunningPid) {
    // KillRun has already logged a killed run, so its end is not reported twice.
    if (!RunningKilled) ReportEnd(status);
    return true;
  }
  if (got < 0 && errno != EINTR) return true;  // nothing left to wait for
  return false;
}

// SIGKILL to the command and its group; it is reaped at a later pass like
// any run that ended, so not even a child stuck in the kernel holds the loop.
void KillRun() {
  // RunningPid must name a run here: with -1 the second call would signal every process the daemon
  // may signal. The child is not yet reaped, so its number cannot have passed to another process.
  // The second call reaches the command even if no group has its number.
  kill(-RunningPid, SIGKILL);  // the command and whatever it started
  kill(RunningPid, SIGKILL);
  RunningKilled = true;
  LogEvent(LOG_ERR, "event command for %s still running after %lld s: killed",
           UpsEventName(RunningEvent), static_cast<long long>(TimeLimitMicros / 1000000));
}

// A failed start is logged and the loop tries the next event; a successful one sets RunningPid,
// which ends the loop.
void StartNext() {
  while (RunningPid < 0 && QueueLength > 0 && CommandPath[0] != '\0') {
    // The slot stays intact after the head moves past it, because nothing in this loop queues an
    // event.
    const QueuedEvent& next = Queue[static_cast<std::size_t>(QueueHead)];
    QueueHead = (QueueHead + 1) % kEventQueueSize;
    --QueueLength;
    const char* name = UpsEventName(next.event);
    std::snprintf(ArgMinutes, sizeof ArgMinutes, "%d", next.minutes);
    std::snprintf(ArgText, sizeof ArgText, "%s", next.text);
    std::snprintf(EnvEvent, sizeof EnvEvent, "ZEL_EVENT=%s", name);
    std::snprintf(EnvMinutes, sizeof EnvMinutes, "ZEL_MINUTES=%d", next.minutes);
    std::snprintf(EnvText, sizeof EnvText, "ZEL_ALERT=%s", next.text);
    BuildEnvironment();
    char* argv[] = {CommandPath, const_cast<char*>(name), ArgMinutes, ArgText, nullptr};
    pid_t pid = -1;
    if (!Spawn(argv, &pid)) {
      LogEvent(LOG_ERR, "event command %s for %s cannot be started: %s", CommandPath, name,
               std::strerror(errno));
      continue;
    }
    RunningPid = pid;
    RunningPidfd = OpenPidfd(pid);
    RunningEvent = next.event;
    RunningDeadline = NowMicros() + TimeLimitMicros;
  }
}

// With 45 s left this gives 45000000 with a pidfd and 100000 without one; past the deadline it
// gives 0, a call at once.
int64_t DueIn() {
  if (RunningPid < 0) return -1;
  if (RunningKilled) return kPollWithoutPidfdMicros;  // until it is reaped
  int64_t left = RunningDeadline - NowMicros();
  if (left < 0) left = 0;
  if (RunningPidfd < 0 && left > kPollWithoutPidfdMicros) left = kPollWithoutPidfdMicros;
  return left;
}

}  // namespace

const char* UpsEventName(UpsEvent event) {
  switch (event) {
    case UpsEvent::PowerFailure: return "power-failure";
    case UpsEvent::Countdown: return "countdown";
    case UpsEvent::LastMinute: return "last-minute";
    case UpsEvent::PowerReturned: return "power-returned";
    case UpsEvent::ContactLost: return "contact-lost";
    case UpsEvent::ContactRegained: return "contact-regained";
    case UpsEvent::ShutdownDue: return "shutdown-due";
  }
  return "unknown";
}

void SetEventCommand(const char* path) {
  std::snprintf(CommandPath, sizeof CommandPath, "%s", path != nullptr ? path : "");
  if (CommandPath[0] != '\0')
    SetWaitChildHooks(WaitChildHooks{EventCommandDescriptor, ServiceEventCommand});
}

bool EventCommandSet() { return CommandPath[0] != '\0'; }

// The text is copied, so the caller's buffer may change afterwards. Minutes of -1 reach the
// command as the text "-1".
void QueueEventCommand(UpsEvent event, int minutes, const char* alertText) {
  if (CommandPath[0] == '\0') return;
  if (QueueLength >= kEventQueueSize) {
    const RepeatNote note = NoteRepeat(Overflow, MonotonicSeconds());
    if (note.verdict == RepeatVerdict::First)
      LogEvent(LOG_ERR, "event command queue full (%d waiting): %s not run", kEventQueueSize,
               UpsEventName(event));
    else if (note.verdict == RepeatVerdict::Summary)
      LogEvent(LOG_ERR, "event command queue still full: %u more events not run", note.count);
    return;
  }
  if (RepeatNote last{}; EndRepeat(Overflow, &last))
    LogEvent(LOG_NOTICE, "event command queue has room again: %u events were not run", last.total);
  // The first free slot, wrapping at the end: head 14 with 5 waiting gives (14 + 5) % 16 = 3.
  QueuedEvent& slot = Queue[static_cast<std::size_t>((QueueHead + QueueLength) % kEventQueueSize)];
  slot.event = event;
  slot.minutes = minutes;
  std::snprintf(slot.text, sizeof slot.text, "%s", alertText != nullptr ? alertText : "");
  ++QueueLength;
  ServiceEventCommand();
}

// The order matters: a finished run is cleared first, so its successor starts in the same call. A
// killed run keeps RunningPid until a later call reaps it, which holds back the next event.
int64_t ServiceEventCommand() {
  if (RunningPid >= 0) {
    if (RunOver()) {
      EndRun();
    } else if (!RunningKilled && NowMicros() >= RunningDeadline) {
      KillRun();
    }
  }
  StartNext();
  return DueIn();
}

int EventCommandDescriptor() { return RunningPidfd; }

// Takes effect with the next start, since a running command's deadline is already fixed.
void SetEventCommandTimeLimit(int64_t milliseconds) { TimeLimitMicros = milliseconds * 1000; }

bool EventCommandProblem(const char* path, char* out, std::size_t outSize) {
  if (path == nullptr || path[0] == '\0') return false;
  struct stat st {};
  const char* why = nullptr;
  // stat follows symbolic links, so a link to a program passes. The mode bits are tested besides
  // access because access may grant X_OK to a privileged process on a file with no execute bit.
  if (stat(path, &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || access(path, X_OK) != 0)
    why = "not executable";
  if (why == nullptr) return false;
  std::snprintf(out, outSize, "%s: %s", path, why);
  return true;
}
