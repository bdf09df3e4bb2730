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
#include <unistd.h>

#include "core/event_log.h"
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
  LogEvent(LOG_NOTICE, "hang-up signal: subtree deregistered, session closed; exit status 0");
  std::exit(0);
}

void Daemonize() {
  const int limit = OpenFileLimit();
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
  CloseDescriptorsFrom3(limit);
  ReopenEventLog();  // its socket went with the descriptors
  signal(SIGPIPE, SIG_IGN);

  setup_smux_peer();
  WritePidFile(ProgramName, static_cast<int>(getpid()));
}

void FatalExit(const char* format, ...) {
  // The standard streams lead nowhere by now: the reason goes to the log.
  char reason[512] = {};
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
  }
  LogEvent(LOG_ERR, "exit status 1: %s", reason[0] != '\0' ? reason : "fatal error");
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
  WritePidFileAt(path, pid);
}
