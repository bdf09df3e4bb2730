// Temporary definitions so the tree links while the subsystem is written.
#include "smux/lib/smux_lib.h"

int oid_cmp(const Oid&, const Oid&) { return 0; }
bool oid_is_prefix(const Oid&, const Oid&) { return false; }
std::optional<Oid> oid_extend(const Oid&, int) { return std::nullopt; }
void free_oid(Oid&) {}
std::optional<Oid> make_obj_id_from_dot(const char*) { return std::nullopt; }
bool make_octet_from_text(const char*, Octets*) { return false; }
VarBind* make_varbind(const Oid&, int, uint32_t, int32_t, const Octets*, const Oid*) { return nullptr; }
void free_varbind_list(VarBind*) {}
int varbind_pool_in_use() { return 0; }
int readobjects(const char*) { return -1; }
ObjectType* text2obj(const char*) { return nullptr; }
ObjectType* first_object() { return nullptr; }
ObjectInstance* name2inst(const Oid&) { return nullptr; }
ObjectInstance* next2inst(const Oid&) { return nullptr; }
int o_longword(ObjectInstance*, VarBind*, int32_t) { return 5; }
int o_string(ObjectInstance*, VarBind*, const char*, int) { return 5; }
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
