// SET of the poll frequency and the automatic shutdown delay.
#pragma once
#include "smux/lib/smux_lib.h"

void answer_set_pdu(SnmpPdu* pdu, int operation);
int set_ups_scalar(ObjectInstance* oi, VarBind* v, int offset);

// The master's commit-or-rollback (0 commit, anything else rollback) after a
// SET: a rollback restores every value applied since the last one settled
// (the poll count and its file; the previous delay posted again to the UPS
// service); a commit keeps them.
void settle_set_pdus(int64_t commitOrRollback);

// How the new shutdown delay reaches the UPS service: PostIPCRequest,
// replaceable so the request can be checked without the service.
extern int (*post_shutdown_delay_request)(int node, uint8_t command, const uint8_t* data,
                                          int length, uint8_t* replyBuffer, int replySize,
                                          int waitMilliseconds);
