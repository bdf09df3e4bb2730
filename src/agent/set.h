// SET of the poll frequency and the automatic shutdown delay.
#pragma once
#include "smux/codec/smux_codec.h"

void answer_set_pdu(SnmpPdu* pdu, int operation);
int set_ups_scalar(ObjectInstance* oi, VarBind* v, int offset);

// How the new shutdown delay reaches the UPS service: PostIPCRequest,
// replaceable so the request can be checked without the service.
extern int (*post_shutdown_delay_request)(int node, uint8_t command, const uint8_t* data,
                                          int length, uint8_t* replyBuffer, int replySize,
                                          int waitMilliseconds);
