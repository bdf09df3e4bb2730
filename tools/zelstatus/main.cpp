// zelstatus: the UPS status that zelagent publishes. With no option it reads
// the daemon's status file (/run/zelagent/status) and prints every value with
// its unit and the age of the data; --json prints it as one object,
// --prometheus as Prometheus metrics. --raw prints the two numbers of the
// shared memory segment, as `2 2`; it attaches read-only and is the example
// for other local programs that read the segment.
//
// When no daemon is attached to the segment, the values are the last ones a
// daemon published before it ended: they are printed with a note saying so.
//
// Exit status (docs/man/zelstatus.1.scd): 0 printed, current; 1 usage or
// other failure; 2 no segment (the daemon has not run since the host
// started); 3 printed, but stale (no daemon attached, the status file older
// than three poll cycles or its daemon gone); 4 not believed: a segment or
// status file that users other than root (or the one running zelstatus)
// could write; 5 printed, current, and the condition is 1: the daemon has no
// contact with the UPS service; 6 the daemon runs but has had no contact with
// the UPS service yet (its logon: the status file's phase "starting" with no
// answer yet; --raw: its pid file names a live zelagent that has not attached
// the segment, and nothing is printed); 7 no status file, or one that cannot
// be read.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <string>

#include "core/status_segment.h"
#include "monitor/ups_values.h"
#include "status_report.h"

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitStale = 3;
constexpr int kExitNotBelieved = 4;
constexpr int kExitNoContact = 5;
constexpr int kExitNoContactYet = 6;
constexpr int kExitNoStatusFile = 7;
constexpr const char* kPidFile = "/etc/zelagent.pid";
constexpr const char* kDaemonName = "zelagent";

enum class Output { Report, Json, Prometheus, Raw };

constexpr const char* kUsage =
    "usage: zelstatus [--json | --prometheus | --raw] [--file PATH] [--output FILE]\n";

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

int ReportRunningWithoutContact(const std::string& pid, const char* more) {
  std::fprintf(stderr, "zelstatus: zelagent is running (pid %s), no contact with the UPS service yet%s\n",
               pid.c_str(), more);
  return kExitNoContactYet;
}

// The exit status of a status file reading.
int FileExitStatus(const StatusReading& r) {
  switch (r.state) {
    case FileState::Current:
      if (r.Get("phase") == "starting" && r.Get("service_last_answer") == "none")
        return ReportRunningWithoutContact(r.Get("daemon_pid"), "");
      return r.Get("condition") == "1" ? kExitNoContact : 0;
    case FileState::Stale:
    case FileState::DaemonGone: return kExitStale;
    case FileState::NotBelieved: return kExitNotBelieved;
    case FileState::Missing:
    case FileState::Unreadable: return kExitNoStatusFile;
  }
  return kExitUsage;
}

// The output into FILE whole: a temporary file beside it, renamed over it
// (node_exporter must never read half a file). false with a message.
bool WriteOutputFile(const std::string& path, Output output, const StatusReading& r) {
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "zelstatus: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd), unlink(temp.c_str());
    return false;
  }
  fchmod(fd, 0644);  // readable by the collector whatever the umask
  if (output == Output::Prometheus) PrintPrometheus(out, r);
  else if (output == Output::Json) PrintJson(out, r);
  else PrintReport(out, r);
  bool ok = std::fflush(out) == 0 && fsync(fd) == 0;
  ok = std::fclose(out) == 0 && ok;
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "zelstatus: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
  }
  return ok;
}

int ShowStatusFile(Output output, const char* path, const char* outputPath) {
  const StatusReading r = ReadStatusFile(path, static_cast<int64_t>(std::time(nullptr)));
  if (outputPath != nullptr) {
    if (!WriteOutputFile(outputPath, output, r)) return kExitUsage;
  } else {
    if (output == Output::Prometheus) PrintPrometheus(stdout, r);
    else if (output == Output::Json) PrintJson(stdout, r);
    else PrintReport(stdout, r);
    if (std::fflush(stdout) != 0) return kExitUsage;
  }
  if (r.state != FileState::Current) std::fprintf(stderr, "zelstatus: %s\n", r.reason.c_str());
  return FileExitStatus(r);
}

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
  Output output = Output::Report;
  const char* path = kDefaultStatusFile;
  const char* outputPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--raw") == 0) {
      output = Output::Raw;
    } else if (std::strcmp(a, "--json") == 0) {
      output = Output::Json;
    } else if (std::strcmp(a, "--prometheus") == 0) {
      output = Output::Prometheus;
    } else if ((std::strcmp(a, "--file") == 0 || std::strcmp(a, "-f") == 0) && i + 1 < argc) {
      path = argv[++i];
    } else if ((std::strcmp(a, "--output") == 0 || std::strcmp(a, "-o") == 0) && i + 1 < argc) {
      outputPath = argv[++i];
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return kExitUsage;
    }
  }
  if (output != Output::Raw) return ShowStatusFile(output, path, outputPath);
  if (outputPath != nullptr) {
    std::fprintf(stderr, "zelstatus: --output goes with the status file's outputs, not --raw\n%s",
                 kUsage);
    return kExitUsage;
  }

  const int id = shmget(static_cast<key_t>(kStatusSegmentKey), kStatusSegmentSize, 0);
  if (id < 0) {
    if (errno == ENOENT) {
      if (const pid_t pid = RunningDaemon(); pid > 0)
        return ReportRunningWithoutContact(std::to_string(pid), ": nothing published");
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
  // A segment left by an earlier run while the daemon is still logging on.
  if (!attached)
    if (const pid_t pid = RunningDaemon(); pid > 0)
      return ReportRunningWithoutContact(std::to_string(pid), ": nothing published");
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

  std::printf("%d %d\n", condition, line);
  if (std::fflush(stdout) != 0) return 1;
  if (attached) return condition == kConditionLost ? kExitNoContact : 0;
  std::fprintf(stderr,
               "zelstatus: no daemon attached (attach count 0; created by pid %d, %s): "
               "these are the last values published, not the current state\n",
               static_cast<int>(creator), creatorRunning ? "still running" : "no longer running");
  return 3;
}
