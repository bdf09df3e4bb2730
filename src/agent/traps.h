// The UPS events as traps: which bindings each carries. The trap leaves the
// core as an AgentTrap, which the installed session encodes its own way.
#pragma once
#include <cstdint>

#include "monitor/ups_values.h"  // TrapCode
#include "snmp/snmp.h"

int send_ups_trap(int code);  // 1 sent, 0 the session did not send it, -1 a binding could not be built
int build_varbind_sysname(VarBind** list);
int build_varbind_integer(VarBind** list, int32_t value, const char* objectName);
int build_varbind_octet(VarBind** list, const char* text, const char* objectName);
VarBind* append_varbind(VarBind** list, VarBind* binding);
