// zelstatus: prints the UPS condition and line status that zelagent publishes
// in its shared memory segment. It attaches read-only and is the example for
// other local programs that read the segment.
//
//   zelstatus         condition: 2 (normal)
//                     line: 2 (normal)
//   zelstatus --raw   2 2
//
// When no daemon is attached to the segment, the values are the last ones a
// daemon published before it ended: they are printed with a note saying so.
//
// Exit status: 0 printed, a daemon attached; 1 usage or other failure; 2 no
// segment (the daemon has not run since the host started); 3 printed, but
// no daemon attached (the values are stale); 4 printed, a daemon attached,
// and the condition is 1: it has no contact with the UPS service; 5 the
// daemon runs (its pid file names a live zelagent) but has not attached the
// segment yet: it has had no contact with the UPS service yet (its logon
// and start-up fetch come first); nothing is printed on standard output.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "core/status_segment.h"
#include "monitor/ups_values.h"

namespace {

constexpr int kExitNoContact = 4;
constexpr int kExitNoContactYet = 5;
constexpr const char* kPidFile = "/etc/zelagent.pid";
constexpr const char* kDaemonName = "zelagent";

// The first line of a small file, without its line end; false when unreadable.
bool ReadLine(const char* path, char* out, std::size_t size) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return false;
  const bool got = std::fgets(out, static_cast<int>(size), f) != nullptr;
  std::fclose(f);
  if (got) out[std::strcspn(out, "\n")] = '\0';
  return got;
}

// The pid of the running daemon as its pid file names it, or 0: the process
// must be alive and be a zelagent (a stale pid file may name a pid reused
// by another program).
pid_t RunningDaemon() {
  char text[32];
  if (!ReadLine(kPidFile, text, sizeof text)) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || pid <= 0 || pid > 0x7FFFFFFF) return 0;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  char commPath[64];
  std::snprintf(commPath, sizeof commPath, "/proc/%ld/comm", pid);
  char comm[32];
  if (ReadLine(commPath, comm, sizeof comm) && std::strcmp(comm, kDaemonName) != 0) return 0;
  return static_cast<pid_t>(pid);
}

int ReportRunningWithoutContact(pid_t pid) {
  std::fprintf(stderr,
               "zelstatus: zelagent is running (pid %d), no contact with the UPS service yet: "
               "nothing published\n",
               static_cast<int>(pid));
  return kExitNoContactYet;
}

const char* ConditionWords(int32_t condition) {
  switch (condition) {
    case kConditionLost: return "contact with the UPS service lost";
    case kConditionNormal: return "normal";
    case kConditionDegraded: return "degraded";
    case kConditionFailed: return "failed";
    default: return "unknown";
  }
}

const char* LineWords(int32_t line) {
  switch (line) {
    case kLineUnpublished: return "not yet published";
    case kLineNormal: return "normal";
    case kLinePowerFailure: return "power failure";
    default: return "unknown";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else {
      std::fprintf(stderr, "usage: zelstatus [--raw]\n");
      return 1;
    }
  }

  const int id = shmget(static_cast<key_t>(kStatusSegmentKey), kStatusSegmentSize, 0);
  if (id < 0) {
    if (errno == ENOENT) {
      if (const pid_t pid = RunningDaemon(); pid > 0) return ReportRunningWithoutContact(pid);
      std::fprintf(stderr, "zelstatus: no status segment (key %d): zelagent has not been started since boot\n",
                   kStatusSegmentKey);
      return 2;
    }
    std::fprintf(stderr, "zelstatus: cannot use the status segment (key %d): %s\n",
                 kStatusSegmentKey, std::strerror(errno));
    return 1;
  }
  // Looked at before our own attach, which would count too.
  shmid_ds info{};
  if (shmctl(id, IPC_STAT, &info) != 0) {
    std::fprintf(stderr, "zelstatus: cannot read the status segment's state: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const bool attached = info.shm_nattch > 0;
  // A segment left by an earlier run while the daemon is still logging on.
  if (!attached)
    if (const pid_t pid = RunningDaemon(); pid > 0) return ReportRunningWithoutContact(pid);
  const pid_t creator = info.shm_cpid;
  const bool creatorRunning = creator > 0 && (kill(creator, 0) == 0 || errno == EPERM);

  void* address = shmat(id, nullptr, SHM_RDONLY);
  if (address == reinterpret_cast<void*>(-1)) {
    std::fprintf(stderr, "zelstatus: cannot attach the status segment: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const volatile int32_t* words = static_cast<const volatile int32_t*>(address);
  const int32_t condition = words[kConditionWord];
  const int32_t line = words[kLineWord];
  shmdt(address);

  if (raw) {
    std::printf("%d %d\n", condition, line);
  } else {
    std::printf("condition: %d (%s)\nline: %d (%s)\n", condition, ConditionWords(condition), line,
                LineWords(line));
  }
  if (std::fflush(stdout) != 0) return 1;
  if (attached) return condition == kConditionLost ? kExitNoContact : 0;
  std::fprintf(stderr,
               "zelstatus: no daemon attached (attach count 0; created by pid %d, %s): "
               "these are the last values published, not the current state\n",
               static_cast<int>(creator), creatorRunning ? "still running" : "no longer running");
  return 3;
}
