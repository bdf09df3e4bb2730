// The helper scripts that get values from and set a value in the local SNMP agent.
#include "hostagent/scripts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hostagent/community.h"
#include "platform/host_identity.h"
#include "platform/input_file.h"
#include "platform/paths.h"
#include "platform/spawn.h"
#include "platform/wait.h"
#include "hostagent/helper_events.h"

extern char** environ;
namespace {

AgentValuesRecord TheAgentValues;

}  // namespace

const AgentValuesRecord& AgentValues = TheAgentValues;

AgentValuesRecord& AgentValuesForTest() { return TheAgentValues; }

namespace {

constexpr std::size_t kLinePart = 100;            // 99 characters and the zero byte
constexpr int64_t kPollWithoutPidfdMicros = 10000;
bool WithoutPidfd = false;

// A descriptor that becomes readable when the child ends; -1 when the kernel has none.
int OpenPidfd(pid_t pid) {
  if (WithoutPidfd) return -1;
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

int StatusResult(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reaps the child without blocking: true once it is gone (result set).
bool Reaped(pid_t pid, int* result) {
  int status = 0;
  pid_t got = waitpid(pid, &status, WNOHANG);
  if (got == pid) {
    *result = StatusResult(status);
    return true;
  }
  if (got < 0 && errno != EINTR) {  // nothing left to wait for (e.g. SIGCHLD ignored)
    *result = -1;
    return true;
  }
  return false;
}

// A pipe holding the whole of text, its writing end closed: what the script
// reads on its standard input. -1 when it cannot be made.
int InputPipe(const char* text) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  // Far below the pipe's capacity: the write cannot block.
  const std::size_t length = std::strlen(text);
  const bool written = length < PIPE_BUF && write(ends[1], text, length) == static_cast<ssize_t>(length);
  close(ends[1]);
  if (!written) {
    close(ends[0]);
    return -1;
  }
  return ends[0];
}

// input == nullptr: the script gets the daemon's standard input.
bool Spawn(const char* const argv[], const char* input, pid_t* pid) {
  Descriptor inputPipe{-1};
  if (input != nullptr && (inputPipe.fd = InputPipe(input)) < 0) return false;
  return SpawnChild(argv, environ, inputPipe.fd, pid);
}

// Runs a get script and reads its answer: true when the run did not fail.
bool RunGetScript(const char* agentAddress, const char* oid, const char* answerPath, char* value,
                  std::size_t valueSize, bool* found) {
  *found = false;
  const char* argv[] = {GetScriptPath, agentAddress, kCommunityOnInput, oid, answerPath, nullptr};
  if (RunScriptWithInput(argv, AgentCommunity) != 0) return false;
  AnswerFileResult answer = ReadAnswerFile(answerPath, value, valueSize);
  *found = answer.found;
  if (answer.failed) NoteAnswerFileFailed(answerPath);
  return !answer.failed;
}

}  // namespace

void ForceScriptWaitWithoutPidfd(bool on) { WithoutPidfd = on; }

void ResetAgentValues() { TheAgentValues = AgentValuesRecord{}; }

int RunScriptWithin(const char* const argv[], const char* input, int64_t limitMilliseconds) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  pid_t pid = -1;
  if (!Spawn(argv, input, &pid)) {
    NoteScriptEnd(argv[0], -1, false, limitMilliseconds);
    return -1;
  }

  Descriptor pidfd{OpenPidfd(pid)};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
  int result = -1;
  while (!Reaped(pid, &result)) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);  // the script and whatever it started
      kill(pid, SIGKILL);   // in case it left its group
      int status = 0;
      pid_t got;
      while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      NoteScriptEnd(argv[0], -1, true, limitMilliseconds);
      return got == pid ? StatusResult(status) : -1;
    }
    int64_t pause = pidfd.fd >= 0 ? left.count() : std::min<int64_t>(left.count(), kPollWithoutPidfdMicros);
    WaitMicroseconds(pause, pidfd.fd);
  }
  NoteScriptEnd(argv[0], result, false, limitMilliseconds);
  return result;
}

int RunScript(const char* const argv[]) { return RunScriptWithInput(argv, nullptr); }

int RunScriptWithInput(const char* const argv[], const char* input) {
  return RunScriptWithin(argv, input, int64_t{kScriptTimeLimitSeconds} * 1000);
}

AnswerFileResult ReadAnswerFile(const char* path, char* out, std::size_t outSize) {
  AnswerFileResult result{false, false};
  std::FILE* file = OpenInputFile(path);
  if (file == nullptr) {
    result.failed = true;
    return result;
  }
  char line[kLinePart];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strstr(line, "Value:") == nullptr) continue;
    const char* blank = std::strchr(line, ' ');
    if (blank == nullptr) {
      result.failed = true;  // a value line without its value; a later one is still taken
      continue;
    }
    if (outSize > 0) std::snprintf(out, outSize, "%s", blank + 1);
    result.found = true;
    break;
  }
  std::fclose(file);
  return result;
}

int32_t AnswerNumber(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// The local agent on loopback, where a stock snmpd listens (Debian's on
// 127.0.0.1 and ::1 only, while its /etc/hosts maps the host name to
// 127.0.1.1): the address the host name gives may have no agent behind it.
// Only a community the file grants to this host's own address alone (kind 3)
// is used towards that address, as the agent would refuse it from loopback.
const char* ScriptAgentAddress() {
  return CommunityAddressKind == kCommunityForHostAddress ? HostAddress : kLoopbackAgent;
}

void ReadAgentValues() {
  const char* address = ScriptAgentAddress();
  bool found = false;

  char sysName[sizeof AgentValues.SysNameValue];
  bool sysNameRead = RunGetScript(address, kSysNameOid, SysNameAnswerPath, sysName, sizeof sysName, &found);
  if (found) std::snprintf(TheAgentValues.SysNameValue, sizeof TheAgentValues.SysNameValue, "%s", sysName);

  char condition[kLinePart];
  bool conditionRead =
      RunGetScript(address, kHostConditionOid, HostConditionAnswerPath, condition, sizeof condition, &found);
  if (found) TheAgentValues.HostCondition = AnswerNumber(condition);

  if (sysNameRead && conditionRead) TheAgentValues.ScriptValuesRead = 1;
  if (AgentValues.ScriptValuesRead) NoteAgentValuesRead();
}

void SetAgentUpsRole(int role) {
  char roleText[16];
  std::snprintf(roleText, sizeof roleText, "%d", role);
  const char* argv[] = {SetScriptPath, ScriptAgentAddress(), kCommunityOnInput, kUpsRoleOid, "-i", roleText,
                        SetAnswerPath, nullptr};
  RunScriptWithInput(argv, AgentCommunity);  // the agent's answer changes nothing here
}
