// Temporary definitions so the tree links while the subsystem is written.
#include "smux/lib/smux_lib.h"

SmuxPeer* getsmuxEntrybyname(const char*) { return nullptr; }
SmuxPeer* getsmuxEntrybyname_from(const char*, const char*) { return nullptr; }
int smux_errno = 0;
int smux_init(int) { return -1; }
int smux_simple_open(const Oid&, const char*, const char*, int) { return -1; }
int smux_register(const Oid&, int, int) { return -1; }
int smux_wait(SmuxPdu**, int) { return -1; }
int smux_response(SnmpPdu*) { return -1; }
int smux_trap(int, int, VarBind*) { return -1; }
int smux_close(int) { return -1; }
int smux_descriptor() { return -1; }
void smux_set_port(int) {}
