// SET of the poll frequency and the automatic shutdown delay.
#pragma once
#include <cstdint>

#include "snmp/snmp.h"

int set_ups_scalar(ObjectInstance* oi, VarBind* v, AgentOperation operation);
// Start values (tests): no change pending.
void ResetAgentSet();

// How the new shutdown delay reaches the UPS service: PostIPCRequest,
// replaceable so the request can be checked without the service.
extern int (*post_shutdown_delay_request)(int node, uint8_t command, const uint8_t* data,
                                          int length, uint8_t* replyBuffer, int replySize,
                                          int waitMilliseconds);
