// Reading and writing values of the local SNMP agent through the helper scripts.
#pragma once
#include <cstddef>

inline constexpr const char* kSysNameOid = "1.3.6.1.2.1.1.5.0";
inline constexpr const char* kHostConditionOid = "1.3.6.1.4.1.646.11.2.11.1.0";
inline constexpr const char* kUpsRoleOid = "1.3.6.1.4.1.646.2.2.6.1.0";

void ReadAgentValues();
void SetAgentUpsRole(int role);
const char* ScriptAgentAddress();   // "127.0.0.1" for kind 2, else HostAddress
// Runs a program with argv (no shell), waits (serving SMUX): its exit status, -1 when it cannot start.
int RunScript(const char* const argv[]);
// Answer file: 1 value found (copied into out), 0 no "Value:" line, -1 failed
// (unreadable, or a "Value:" line without a blank came first; out may still be set).
int ReadAnswerFile(const char* path, char* out, std::size_t outSize);
