// Temporary definitions so the tree links while the subsystem is written.
#include "smux/mib.h"
#include "smux/session.h"
#include "smux/set.h"
#include "smux/traps.h"

int SmuxDescriptor = -1;
int SmuxState = 0;
bool SmuxRefused = false;
bool SubtreeKnown = false;
Oid SubtreeOid;
void setup_smux_peer() {}
void serve_smux() {}
void open_smux_session() {}
void read_smux_pdus() {}
void smux_hangup_action() {}
void bind_ups_objects() {}
void answer_get_pdu(SnmpPdu*, int) {}
int get_ups_scalar(ObjectInstance*, VarBind*, int) { return 2; }
int get_member_column(ObjectInstance*, VarBind*, int) { return 2; }
int get_module_column(ObjectInstance*, VarBind*, int) { return 2; }
void make_module_date(const char*, std::size_t, uint8_t*) {}
void answer_set_pdu(SnmpPdu*, int) {}
int set_ups_scalar(ObjectInstance*, VarBind*, int) { return 2; }
int send_ups_trap(int) { return 0; }
int build_varbind_sysname(VarBind**) { return -1; }
int build_varbind_integer(VarBind**, int32_t, const char*) { return -1; }
int build_varbind_octet(VarBind**, const char*, const char*) { return -1; }
VarBind* append_varbind(VarBind**, VarBind* b) { return b; }
