// Reading and writing values of the local SNMP agent through the helper scripts.
#pragma once
#include <cstddef>
#include <cstdint>

#include "snmp/oids.h"

// What the get script read from the host's agent. This file is its only
// writer (ReadAgentValues); the traps and the analysis read it.
struct AgentValuesRecord {
  char SysNameValue[128] = {};
  int32_t HostCondition = 0;
  uint8_t ScriptValuesRead = 0;   // both values were read once
};
extern const AgentValuesRecord& AgentValues;
void ResetAgentValues();  // start values (tests)

// A script still running after this long is killed (with its process group)
// and counts as failed, so a stuck helper cannot stop the daemon for good.
inline constexpr int kScriptTimeLimitSeconds = 60;

// Stands in the command line for the community, which the scripts read on
// their standard input instead: a command line is open to every local user.
inline constexpr const char* kCommunityOnInput = "-";

void ReadAgentValues();
void SetAgentUpsRole(int role);
// HostAddress for a community of this host's address alone (kind 3), else
// the loopback agent; the scripts try ::1 when 127.0.0.1 does not answer.
inline constexpr const char* kLoopbackAgent = "127.0.0.1";
inline constexpr uint16_t kCommunityForHostAddress = 3;
const char* ScriptAgentAddress();

// Runs argv[0] with the arguments argv[1..] (null-terminated, no shell, the
// daemon's environment and standard streams) and waits for it, serving SMUX
// meanwhile. Result: its exit status; 128 + the signal number when a signal
// ended it; -1 when it could not be started.
int RunScript(const char* const argv[]);
// Same, with input (all of it, at most PIPE_BUF - 1 bytes) as the script's
// standard input, and with a time limit in milliseconds (tests); a null
// input keeps the daemon's standard input.
int RunScriptWithInput(const char* const argv[], const char* input);
int RunScriptWithin(const char* const argv[], const char* input, int64_t limitMilliseconds);
// Tests: wait as on a kernel without pidfd_open (short polls of the child).
void ForceScriptWaitWithoutPidfd(bool on);

struct AnswerFileResult {
  bool found;    // a value line was found and copied into the caller's store
  bool failed;   // unreadable, or a "Value:" line without a blank came first
};
AnswerFileResult ReadAnswerFile(const char* path, char* out, std::size_t outSize);

// The answer text read as a decimal number (leading white space and a sign
// allowed, stops at the first non-digit, none gives 0; held to 32 bits).
int32_t AnswerNumber(const char* text);
