// Enterprise traps 12006..12014 and their bindings.
#pragma once
#include "smux/codec/smux_codec.h"

enum TrapCode : int {
  kTrapPowerFail = 12006, kTrapPowerBack = 12007, kTrapLastMinute = 12008,
  kTrapShutdown = 12010, kTrapByte25 = 12011, kTrapByte14 = 12012,
  kTrapAlarm = 12013, kTrapInfo = 12014,
};

// Where traps go: smux_trap, replaceable so the binding lists can be checked
// without an agent. The cold-start trap of a new session goes the same way.
extern int (*send_smux_trap)(int generic, int specific, VarBind* list);

int send_ups_trap(int code);  // 1 sent, 0 smux_trap failed, -1 a binding could not be built
int build_varbind_sysname(VarBind** list);
int build_varbind_integer(VarBind** list, int32_t value, const char* objectName);
int build_varbind_octet(VarBind** list, const char* text, const char* objectName);
VarBind* append_varbind(VarBind** list, VarBind* binding);
