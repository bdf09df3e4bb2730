// The SNMP data the agent core and the sessions share, with no wire format:
// object identifiers, values and bindings, the object records of the
// definitions file, the request operations and the error statuses. All
// storage is fixed-size: identifiers and bindings are values, binding lists
// for traps come from a small pool.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

// ---- object identifiers --------------------------------------------------
inline constexpr int kMaxOidArcs = 128;
struct Oid {
  std::array<uint32_t, kMaxOidArcs> arcs{};
  uint16_t len = 0;
};
int oid_cmp(const Oid& a, const Oid& b);             // <0, 0, >0 in MIB order
bool oid_is_prefix(const Oid& prefix, const Oid& o);  // prefix equal or shorter and leading arcs match
// A new identifier with n more arcs (set to 0); nullopt when it would not fit.
std::optional<Oid> oid_extend(const Oid& o, int n);
void free_oid(Oid& o);  // clears it
// Numeric ("1.3.6.1.2.1.1.5.0", leading dot allowed) or symbolic text whose
// first word is a known name ("sysName.0", "enterprises.646.12.2.2.3.0",
// or any object of the loaded defs file). nullopt when it does not parse.
std::optional<Oid> make_obj_id_from_dot(const char* text);

// ---- values and bindings -------------------------------------------------
inline constexpr std::size_t kMaxOctets = 1024;
enum : uint8_t {
  kTagInteger = 0x02, kTagOctetString = 0x04, kTagNull = 0x05, kTagOid = 0x06,
  kTagIpAddress = 0x40, kTagCounter = 0x41, kTagGauge = 0x42, kTagTimeTicks = 0x43,
};
inline constexpr std::size_t kIpAddressOctets = 4;
inline constexpr int kTimeTicksPerSecond = 100;  // TimeTicks count hundredths of a second
inline constexpr int kMillisecondsPerTimeTick = 1000 / kTimeTicksPerSecond;
struct Octets {
  std::array<uint8_t, kMaxOctets> bytes{};
  uint16_t len = 0;
};
struct Value {
  uint8_t tag = kTagNull;
  int64_t integer = 0;   // INTEGER (signed), Counter/Gauge/TimeTicks (unsigned)
  Octets octets;         // OCTET STRING, IpAddress
  Oid oid;               // OBJECT IDENTIFIER
};
struct VarBind {
  Oid name;
  Value value;
  VarBind* next = nullptr;  // only for trap binding lists
};
bool make_octet_from_text(const char* text, Octets* out);  // false when too long
// Trap bindings come from a pool of kVarBindPool records. syntax 2 integer, 4 octet string.
inline constexpr int kVarBindPool = 16;
VarBind* make_varbind(const Oid& name, int syntax, uint32_t unsignedValue, int32_t signedValue,
                      const Octets* octets, const Oid* oidValue);
void free_varbind_list(VarBind* list);
int varbind_pool_in_use();  // for tests

// ---- error statuses ------------------------------------------------------------
// SNMPv1's five, then SNMPv2's (RFC 3416), which the agent core answers; a
// SNMPv1 session maps them down (RFC 2576).
enum SnmpError : int32_t {
  kNoError = 0, kTooBig = 1, kNoSuchName = 2, kBadValue = 3, kReadOnly = 4, kGenErr = 5,
  kNoAccess = 6, kWrongType = 7, kWrongLength = 8, kWrongEncoding = 9, kWrongValue = 10,
  kNoCreation = 11, kInconsistentValue = 12, kResourceUnavailable = 13, kCommitFailed = 14,
  kUndoFailed = 15, kAuthorizationError = 16, kNotWritable = 17, kInconsistentName = 18,
};

// ---- request operations ------------------------------------------------------
// What a session asks of the agent core. SetApply checks and applies each
// binding in turn; SetTest only checks; Rollback undoes what the SET-applies
// since the last commit or rollback changed, Commit keeps it.
enum class AgentOperation : uint8_t { Get, GetNext, SetTest, SetApply, Rollback, Commit };

// ---- MIB objects from the defs file ----------------------------------------
enum class Access : uint8_t { NotAccessible, ReadOnly, WriteOnly, ReadWrite };
struct DecodedValue {
  int64_t integer = 0;
  const Octets* octets = nullptr;  // octet syntaxes: the binding's own bytes
};
struct Syntax {
  const char* name;
  // decode the binding's value: 0 ok, -1 when it is not of this syntax
  int (*decode)(const VarBind& binding, DecodedValue** out);
  void (*free)(DecodedValue* value);
};
struct ObjectType;
struct ObjectInstance {  // the instance: (name, object record)
  Oid name;
  ObjectType* ot = nullptr;
};
// Get and set methods answer an SnmpError, or kNotHere: GET-NEXT found no
// instance after the name in this object.
inline constexpr int kNotHere = -1;
using GetMethod = int (*)(ObjectInstance* oi, VarBind* v, AgentOperation operation);
using SetMethod = int (*)(ObjectInstance* oi, VarBind* v, AgentOperation operation);
inline constexpr int kMaxObjects = 128;
struct ObjectType {
  char name[64] = {};
  Oid oid;
  Access access = Access::NotAccessible;
  const Syntax* syntax = nullptr;  // none for plain nodes and aggregates
  uint32_t info = 0;               // the information word: the daemon's object tag
  GetMethod getfnx = nullptr;
  SetMethod setfnx = nullptr;
  ObjectType* next = nullptr;      // next object in MIB order, null after the last
};
int readobjects(const char* path);          // 0, or -1 when the file cannot be read or is malformed
ObjectType* text2obj(const char* name);     // null when unknown
ObjectType* first_object();                 // first in MIB order
// The object whose identifier is a prefix of (or equal to) the name / the first after it.
ObjectInstance* name2inst(const Oid& name);
ObjectInstance* next2inst(const Oid& name);
// Store a value into the binding: 0, or an SNMP error status.
int o_longword(ObjectInstance* oi, VarBind* v, int32_t value);
int o_string(ObjectInstance* oi, VarBind* v, const char* text, int length);

