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
// no daemon attached (the values are stale); 4 not believed: a segment that
// users other than root (or the one running zelstatus) could write; 5 printed,
// a daemon attached, and the condition is 1: it has no contact with the UPS
// service.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "core/status_segment.h"
#include "monitor/ups_values.h"

namespace {

constexpr int kExitNoContact = 5;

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

constexpr int kExitNotBelieved = 4;

// A segment others could write says nothing: anyone might have put a
// "normal" (or a power failure) there. 0 believed, else the exit status.
int RefuseForgeableSegment(const shmid_ds& info) {
  if (StatusSegmentTrusted(info, geteuid())) return 0;
  std::fprintf(stderr,
               "zelstatus: the status segment (key %d) could be written by others (owner uid "
               "%u, creator uid %u, mode %03o): its values are not believed\n",
               kStatusSegmentKey, static_cast<unsigned>(info.shm_perm.uid),
               static_cast<unsigned>(info.shm_perm.cuid),
               static_cast<unsigned>(info.shm_perm.mode & 0777));
  return kExitNotBelieved;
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
  if (const int refused = RefuseForgeableSegment(info); refused != 0) return refused;
  const bool attached = info.shm_nattch > 0;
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
