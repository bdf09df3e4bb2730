// Our SMUX peer layer (RFC 1227 over SNMPv1): the operations the session
// calls. The wire codec lives in ber.* and pdu.*; the data it carries
// (identifiers, bindings, object records) in snmp/snmp.h.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "snmp/snmp.h"

// ---- PDUs ----------------------------------------------------------------
inline constexpr int kMaxBindings = 32;
enum : uint8_t {
  kPduOpen = 0x60, kPduClose = 0x41, kPduRReq = 0x62, kPduRRsp = 0x43, kPduSOut = 0x44,
  kPduGet = 0xA0, kPduGetNext = 0xA1, kPduResponse = 0xA2, kPduSet = 0xA3, kPduTrap = 0xA4,
};
struct SnmpPdu {  // get / get-next / get-response / set
  uint8_t type = 0;
  int32_t request_id = 0;
  int32_t error_status = 0;
  int32_t error_index = 0;
  std::array<VarBind, kMaxBindings> bindings;
  int count = 0;
};
struct SmuxPdu {
  uint8_t tag = 0;
  int64_t integer = 0;  // close reason, register response, commit-or-rollback
  SnmpPdu snmp;         // for 0xA0..0xA3
};

// ---- peer entry ------------------------------------------------------------
struct SmuxPeer {
  char name[64];
  Oid identity;
  char password[256];
};
inline constexpr const char* kPeersFile = "/etc/netmgt/snmpd.peers";
SmuxPeer* getsmuxEntrybyname(const char* name);  // reads kPeersFile
SmuxPeer* getsmuxEntrybyname_from(const char* path, const char* name);

// ---- the connection ------------------------------------------------------
inline constexpr int kSmuxInProgress = -6;  // smux_errno: in progress / nothing more waiting
extern const int& smux_errno;  // written by the connection alone
int smux_init(int debug);   // non-blocking connect to 127.0.0.1:smux (199); fd or -1
inline constexpr int kSmuxInitDebug = 3;  // the argument the peer starts every connection with
int smux_simple_open(const Oid& identity, const char* description, const char* password,
                     int passwordLength);
int smux_register(const Oid& subtree, int priority, int operation);
// smux_register's priority and operations (RFC 1227).
inline constexpr int kSmuxPriorityAny = -1;       // the master picks the priority
inline constexpr int kSmuxRegisterDelete = 0;
inline constexpr int kSmuxRegisterReadWrite = 2;
inline constexpr int64_t kSmuxRegisterFailed = -1;  // a register response's value for a refusal
int smux_wait(SmuxPdu** pdu, int seconds);  // seconds must be 0: never blocks
// Whether smux_wait can hand out (or fail on) something without new bytes on
// the socket: a whole PDU is buffered, or the last read filled the room it had
// (the socket may hold more). False once everything read is handed out and
// the socket was empty at that read: the descriptor's readiness tells when more
// comes, and a read now would only find nothing.
bool smux_stream_pending();
// Bytes read from the master so far, over every session: moves whenever a
// read took something (the waits' sign that serving made progress).
uint64_t smux_bytes_received();
int smux_response(SnmpPdu* pdu);
int smux_trap(int generic, int specific, VarBind* list);
int smux_trap_from(const Oid& enterprise, int generic, int specific, VarBind* list);  // a trap of that enterprise
int smux_close(int reason);
// smux_close's reasons (RFC 1227).
inline constexpr int kSmuxCloseGoingDown = 0;
inline constexpr int kSmuxCloseProtocolError = 3;
int smux_descriptor();      // the library's descriptor, -1 when none
// Port override for tests (0 = services database, else 199).
void smux_set_port(int port);
int smux_port();            // the port smux_init connects to
