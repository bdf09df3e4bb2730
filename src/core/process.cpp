// Detaching from the terminal, the pid file, the hang-up path and the fatal exit.
#include "core/process.h"

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/wait.h"
#include "ipc/endpoints.h"
#include "smux/session.h"

volatile sig_atomic_t HangupRequested = 0;

namespace {

void (*HangupAction)() = nullptr;
bool HangupRunning = false;

extern "C" void OnHangupSignal(int) { HangupRequested = 1; }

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
    FatalExit("pid file %s is a symbolic link: remove it, the daemon does not write through links",
              path);
}

void CloseDescriptorsFrom3(int limit) {
  if (limit <= 3) return;
  if (close_range(3, static_cast<unsigned>(limit - 1), 0) == 0) return;
  // Kernels without close_range: close them one by one (bounded, as a huge
  // limit would take minutes).
  const int last = limit < 65536 ? limit : 65536;
  for (int fd = 3; fd < last; ++fd) close(fd);
}

}  // namespace

void SetHangupAction(void (*action)()) { HangupAction = action; }

void InstallHangupSignal() {
  struct sigaction action {};
  action.sa_handler = OnHangupSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGHUP, &action, nullptr);
  // Held back outside the waits, which let it through while they sleep: the
  // hang-up steps then never cut into a half-handled PDU or a file write.
  sigset_t hangup;
  sigemptyset(&hangup);
  sigaddset(&hangup, SIGHUP);
  sigprocmask(SIG_BLOCK, &hangup, nullptr);
}

void CheckHangup() {
  if (!HangupRequested || HangupRunning || InsideServe()) return;
  HangupHandler();
}

void HangupHandler() {
  HangupRunning = true;
  HangupRequested = 0;
  if (HangupAction != nullptr) HangupAction();
  std::exit(0);
}

void Daemonize() {
  const int limit = OpenFileLimit();
  if (limit != -1 && limit < kMinOpenFiles)
    FatalExit("open-file limit %d is too low: the daemon needs at least %d descriptors", limit,
              kMinOpenFiles);
  CheckPidFilePath(ProgramName);
  InstallHangupSignal();

  const pid_t child = fork();
  if (child < 0) {
    SleepSeconds(5);
    WriteText(STDOUT_FILENO, "Cannot fork");
  } else if (child > 0) {
    // The starting shell gets its prompt back once the daemon had time to settle.
    SleepSeconds(5);
    _exit(0);
  }

  int null = open("/dev/null", O_RDWR);
  if (null < 0) {
    WriteText(STDOUT_FILENO, "/dev/null - unable to read");
    std::exit(0);
  }
  if (null != 0) {
    dup2(null, 0);
    close(null);
  }
  dup2(0, 1);
  dup2(0, 2);

  setsid();
  CloseDescriptorsFrom3(limit);
  signal(SIGPIPE, SIG_IGN);

  setup_smux_peer();
  WritePidFile(ProgramName, static_cast<int>(getpid()));
}

namespace {

void ReportText(const char* format, va_list values) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, values);
  if (text[0] == '\0') return;
  char line[sizeof text + 16];
  std::snprintf(line, sizeof line, "zelagent: %s\n", text);
  WriteText(STDERR_FILENO, line);
  // After the detach standard error leads to /dev/null: the log is where
  // the operator finds the reason then.
  syslog(LOG_DAEMON | LOG_WARNING, "%s", text);
}

}  // namespace

void ReportProblem(const char* format, ...) {
  va_list values;
  va_start(values, format);
  ReportText(format, values);
  va_end(values);
}

void FatalExit(const char* format, ...) {
  va_list values;
  va_start(values, format);
  ReportText(format != nullptr ? format : "", values);
  va_end(values);
  CloseIPCModule();
  _exit(1);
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
  std::snprintf(path, sizeof path, "/etc/%s.pid", programName);
  if (!WritePidFileAt(path, pid)) ReportProblem("cannot write the pid file %s: %s", path, std::strerror(errno));
}
