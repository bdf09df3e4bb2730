// Detaching from the terminal, the pid file, the hang-up path and the fatal exit.
#include "platform/process.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <utility>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/wait.h"
#include "platform/event_log.h"

namespace {

volatile sig_atomic_t TheHangupRequested = 0;

void (*HangupAction)() = nullptr;
void (*FatalExitAction)() = nullptr;
bool HangupRunning = false;

// The daemon's end of the start-up report pipe; -1 once released.
int StartupReportFd = -1;

// The standard streams lead to /dev/null from here on.
bool Detached = false;
// The check mode: reasons go to the terminal, not to the system log.
bool ReportsToTerminalOnly = false;
volatile sig_atomic_t StopSignal = SIGHUP;  // which one asked, for the log

extern "C" void OnHangupSignal(int sig) {
  StopSignal = sig;
  TheHangupRequested = 1;
}

// Sleeps the whole interval, whatever signals arrive meanwhile.
void SleepSeconds(int seconds) {
  timespec rest{seconds, 0};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

void WriteText(int fd, const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// The soft limit on open descriptors, -1 when it cannot be read.
int OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX))
    return INT_MAX;
  return static_cast<int>(limit.rlim_cur);
}

// Below this many descriptors the daemon cannot hold its session, its two
// endpoints, a file and a script run at once, and the host name lookup
// fails: refused before the detach, where the operator still sees why.
constexpr int kMinOpenFiles = 16;

// A pid file that is a symbolic link is never written through; starting
// without one would leave service managers and `kill $(cat ...)` with a
// stale or foreign pid, so the start is refused while the terminal listens.
void CheckPidFilePath(const char* programName) {
  char path[kPathStore + 16];
  std::snprintf(path, sizeof path, "/etc/%s.pid", programName);
  struct stat st {};
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    RefuseStart("pid file %s is a symbolic link: remove it, the daemon does not write through links",
              path);
}

void CloseRange(int first, int limit) {
  if (limit <= first) return;
  if (close_range(static_cast<unsigned>(first), static_cast<unsigned>(limit - 1), 0) == 0) return;
  // Kernels without close_range: close them one by one (bounded, as a huge
  // limit would take minutes).
  const int last = limit < 65536 ? limit : 65536;
  for (int fd = first; fd < last; ++fd) close(fd);
}

// Closes 3 up to limit-1, all but the two kept (-1: none).
void CloseDescriptorsFrom3(int limit, int keepA, int keepB) {
  if (limit <= 3) return;
  if (keepA > keepB) std::swap(keepA, keepB);
  int from = 3;
  for (const int keep : {keepA, keepB}) {
    if (keep < from || keep >= limit) continue;
    CloseRange(from, keep);
    from = keep + 1;
  }
  CloseRange(from, limit);
}

// The pid file, open and locked for the daemon's whole life; -1 when it
// could not be opened (the daemon then runs without the guard, as it did
// without a pid file).
int PidFileFd = -1;
// This start made the file and has not written its pid yet: a start that
// fails before then takes the empty file away again.
bool PidFileMadeEmpty = false;
char PidFileName[kPathStore + 16];

std::size_t PidFilePath(char* out, std::size_t size, const char* programName) {
  const int n = std::snprintf(out, size, "/etc/%s.pid", programName);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// One daemon per pid file: its lock (flock, so it belongs to the open file
// and passes to the detached child across the fork) is held until the
// daemon ends, however it ends. A second start finds it taken and is
// refused before it touches anything; a file left by a dead daemon holds
// no lock and does not stand in the way. Opened without emptying it, so a
// refused start leaves the running daemon's pid as it was.
void LockPidFile(const char* programName) {
  char* path = PidFileName;
  PidFilePath(path, sizeof PidFileName, programName);
  bool made = false;
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return;  // reported when the pid is written
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
    PidFileFd = fd;
    PidFileMadeEmpty = made;
    return;
  }
  const int lockError = errno;
  char text[24] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  close(fd);
  const long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
  if (lockError != EWOULDBLOCK)
    RefuseStart("cannot lock the pid file %s: %s", path, std::strerror(lockError));
  if (pid > 0)
    RefuseStart("already running as pid %ld (%s is locked by it): not started", pid, path);
  RefuseStart("already running (%s is locked by it): not started", path);
}

int64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A descriptor that becomes readable when the process ends; -1 when the
// kernel has none (the wait then looks at the process in short slices).
int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

constexpr int64_t kExitCheckSliceUs = 50000;

// The starting process: waits up to kSettleSeconds for the daemon. When the
// daemon ended within that time, its reason (what it sent down the report
// pipe) goes to standard error and its exit status is the result; 0 while
// the daemon still runs.
int AwaitDaemonSettled(pid_t child, int reportFd) {
  const int64_t deadline = MonotonicMicroseconds() + int64_t{kSettleSeconds} * 1000000;
  char reason[kExitReasonSize];
  std::size_t length = 0;
  // The report first: the daemon writes it just before it ends, and its end
  // (or the release after the start-up) closes the pipe.
  while (reportFd >= 0) {
    const int64_t left = deadline - MonotonicMicroseconds();
    if (left <= 0 || !WaitMicroseconds(left, reportFd)) break;
    // Beyond the buffer the rest is read and dropped, so the daemon's
    // write never blocks.
    char scratch[128];
    const bool room = length < sizeof reason - 1;
    char* into = room ? reason + length : scratch;
    const std::size_t size = room ? sizeof reason - 1 - length : sizeof scratch;
    const ssize_t n = read(reportFd, into, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (room) length += static_cast<std::size_t>(n);
  }
  if (reportFd >= 0) close(reportFd);
  reason[length] = '\0';

  const int processFd = OpenProcessDescriptor(child);
  int status = 0;
  pid_t ended = 0;
  for (;;) {
    ended = waitpid(child, &status, WNOHANG);
    if (ended != 0 && !(ended < 0 && errno == EINTR)) break;
    const int64_t left = deadline - MonotonicMicroseconds();
    if (left <= 0) break;
    if (processFd >= 0) WaitMicroseconds(left, processFd);
    else WaitMicroseconds(left < kExitCheckSliceUs ? left : kExitCheckSliceUs);
  }
  if (processFd >= 0) close(processFd);
  if (ended != child) return 0;  // still running: started

  const int code = WIFEXITED(status)  ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 1;
  char line[kExitReasonSize + kPathStore + 64];
  if (length > 0) {
    std::snprintf(line, sizeof line, "%s: %s\n", ProgramName, reason);
  } else {
    std::snprintf(line, sizeof line, "%s: the daemon ended before it settled (exit status %d)\n",
                  ProgramName, code);
  }
  WriteText(STDERR_FILENO, line);
  return code;
}

}  // namespace

const volatile sig_atomic_t& HangupRequested = TheHangupRequested;

volatile sig_atomic_t& HangupRequestedForTest() { return TheHangupRequested; }

void SetHangupAction(void (*action)()) { HangupAction = action; }

void SetFatalExitAction(void (*action)()) { FatalExitAction = action; }

void InstallHangupSignal() {
  struct sigaction action {};
  action.sa_handler = OnHangupSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  // Held back outside the waits, which let them through while they sleep:
  // the stop steps then never cut into a half-handled PDU or a file write.
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kStopSignals) {
    sigaction(sig, &action, nullptr);
    sigaddset(&stop, sig);
  }
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

void CheckHangup() {
  if (!HangupRequested || HangupRunning || InsideServe()) return;
  HangupHandler();
}

void HangupHandler() {
  HangupRunning = true;
  TheHangupRequested = 0;
  if (HangupAction != nullptr) HangupAction();
  if (PidFileMadeEmpty) unlink(PidFileName);  // stopped before it wrote its pid
  LogEvent(LOG_NOTICE, "%s: subtree deregistered, session closed; exit status 0",
           StopSignal == SIGTERM ? "SIGTERM" : StopSignal == SIGINT ? "SIGINT" : "hang-up signal");
  std::exit(0);
}

void Daemonize(void (*startSession)()) {
  const int limit = OpenFileLimit();
  if (limit != -1 && limit < kMinOpenFiles)
    RefuseStart("open-file limit %d is too low: the daemon needs at least %d descriptors", limit,
              kMinOpenFiles);
  CheckPidFilePath(ProgramName);
  LockPidFile(ProgramName);
  InstallHangupSignal();

  // The daemon tells the starting process why it ends while that one waits.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;

  const pid_t child = fork();
  if (child < 0) {
    if (report[0] >= 0) close(report[0]);
    if (report[1] >= 0) close(report[1]);
    SleepSeconds(kSettleSeconds);
    WriteText(STDOUT_FILENO, "Cannot fork");
  } else if (child > 0) {
    // The starting shell gets its prompt back once the daemon had time to
    // settle, with the daemon's status when it did not survive that time.
    if (report[1] >= 0) close(report[1]);
    _exit(AwaitDaemonSettled(child, report[0]));
  } else {
    if (report[0] >= 0) close(report[0]);
    StartupReportFd = report[1];
  }

  Detached = true;
  int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    WriteText(STDOUT_FILENO, "/dev/null - unable to read");
    LogEvent(LOG_ERR, "exit status 0: /dev/null cannot be opened: %s", std::strerror(errno));
    std::exit(0);
  }
  if (null != 0) {
    dup2(null, 0);
    close(null);
  }
  dup2(0, 1);
  dup2(0, 2);

  setsid();
  CloseDescriptorsFrom3(limit, StartupReportFd, PidFileFd);
  ReopenEventLog();  // its socket went with the descriptors
  signal(SIGPIPE, SIG_IGN);

  if (startSession != nullptr) startSession();
  WritePidFile(ProgramName, static_cast<int>(getpid()));
}

namespace {

// Formats the reason once: "NAME: TEXT" on standard error (the terminal
// until the detach) and TEXT in the system log (where the operator finds it
// after the detach).
void ReportText(int priority, const char* format, va_list values) {
  char text[kExitReasonSize];
  FormatExitReason(text, format, values);
  if (text[0] == '\0') return;
  char line[kExitReasonSize + kPathStore + 8];
  std::snprintf(line, sizeof line, "%s: %s\n", ProgramName[0] != '\0' ? ProgramName : "zelagent",
                text);
  WriteText(STDERR_FILENO, line);
  if (!ReportsToTerminalOnly) LogEvent(priority, "%s", text);
}

}  // namespace

void ReportProblem(const char* format, ...) {
  va_list values;
  va_start(values, format);
  ReportText(LOG_WARNING, format, values);
  va_end(values);
}

void SetReportsToTerminalOnly(bool on) { ReportsToTerminalOnly = on; }

void ReportError(const char* format, ...) {
  va_list values;
  va_start(values, format);
  ReportText(LOG_ERR, format, values);
  va_end(values);
}

void RefuseStart(const char* format, ...) {
  va_list values;
  va_start(values, format);
  ReportText(LOG_WARNING, format, values);
  va_end(values);
  FatalExit("%s", "");
}

void FatalExit(const char* format, ...) {
  char text[kExitReasonSize] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    FormatExitReason(text, format, args);
    va_end(args);
  }
  // The event log gets every end, before the detach and after it.
  if (text[0] != '\0') LogEvent(LOG_ERR, "exit status 1: %s", text);
  else LogEvent(LOG_ERR, "exit status 1");
  if (text[0] != '\0') {
    // Before the detach the reason goes to standard error as it is (the
    // usage text); after it to the starting process while it still waits.
    if (StartupReportFd >= 0) WriteText(StartupReportFd, text);
    else if (!Detached) WriteText(STDERR_FILENO, text);
  }
  if (FatalExitAction != nullptr) FatalExitAction();
  // Still holding the lock: no other start can have taken the file meanwhile.
  if (PidFileMadeEmpty) unlink(PidFileName);
  _exit(1);
}

std::size_t FormatExitReason(std::span<char> out, const char* format, va_list args) {
  if (out.empty()) return 0;
  const int n = std::vsnprintf(out.data(), out.size(), format, args);
  std::size_t used = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (used >= out.size()) used = out.size() - 1;  // cut to fit
  out[used] = '\0';
  // One line: a line end inside would split the report.
  for (std::size_t i = 0; i < used; ++i)
    if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
  return used;
}

void ReleaseStartupReport() {
  if (StartupReportFd < 0) return;
  close(StartupReportFd);
  StartupReportFd = -1;
}

bool WritePidFileAt(const char* path, int pid) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%d\n", pid);
  const bool written = length > 0 && write(fd, text, static_cast<std::size_t>(length)) == length;
  return close(fd) == 0 && written;
}

void WritePidFile(const char* programName, int pid) {
  char path[kPathStore + 16];
  PidFilePath(path, sizeof path, programName);
  if (PidFileFd >= 0) {
    // The locked file, emptied only now that it is this daemon's.
    char text[24];
    const int length = std::snprintf(text, sizeof text, "%d\n", pid);
    PidFileMadeEmpty = false;
    if (ftruncate(PidFileFd, 0) == 0 &&
        pwrite(PidFileFd, text, static_cast<std::size_t>(length), 0) == length)
      return;
  } else if (WritePidFileAt(path, pid)) {
    return;
  }
  ReportProblem("cannot write the pid file %s: %s", path, std::strerror(errno));
}
