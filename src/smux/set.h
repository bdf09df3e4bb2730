// SET of the poll frequency and the automatic shutdown delay.
#pragma once
#include "smux/lib/smux_lib.h"

void answer_set_pdu(SnmpPdu* pdu, int operation);
int set_ups_scalar(ObjectInstance* oi, VarBind* v, int offset);
