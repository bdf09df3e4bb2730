// SMUX and SNMPv1 PDUs on the wire. Encoders build one whole PDU into the
// caller's buffer and return its size, 0 when it does not fit. Decoders take
// exactly one whole PDU (tag, length and contents).
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "smux/codec/smux_codec.h"

// The master reads one PDU per read of this size: no PDU may be longer,
// either way.
inline constexpr std::size_t kSmuxMaxPduSize = 1500;
inline constexpr std::size_t kSmuxMaxDescription = 255;

struct OpenPdu {
  int64_t version = 0;
  Oid identity;
  Octets description;
  Octets password;
};
struct RegisterPdu {
  Oid subtree;
  int64_t priority = 0;
  int64_t operation = 0;
};
struct TrapPdu {
  Oid enterprise;
  std::array<uint8_t, kIpAddressOctets> agent_addr{};
  int32_t generic = 0;
  int32_t specific = 0;
  uint32_t time_stamp = 0;
  std::array<VarBind, kMaxBindings> bindings;  // decoding only
  int count = 0;
};

std::size_t encode_open(uint8_t* buf, std::size_t cap, const Oid& identity, const uint8_t* description,
                        std::size_t descriptionLen, const uint8_t* password, std::size_t passwordLen);
std::size_t encode_close(uint8_t* buf, std::size_t cap, int64_t reason);
std::size_t encode_register(uint8_t* buf, std::size_t cap, const Oid& subtree, int64_t priority,
                            int64_t operation);
// Register response (0x43) and commit-or-rollback (0x44): what the master sends.
std::size_t encode_integer_pdu(uint8_t* buf, std::size_t cap, uint8_t tag, int64_t value);
// get / get-next / get-response / set, by pdu.type.
std::size_t encode_snmp_pdu(uint8_t* buf, std::size_t cap, const SnmpPdu& pdu);
// The bindings are the list (followed by next), at most kMaxBindings of them;
// trap.bindings is not used.
std::size_t encode_trap(uint8_t* buf, std::size_t cap, const TrapPdu& trap, const VarBind* list);

// What the master sends: close, register response, commit-or-rollback and
// the four SNMP requests are decoded into the PDU; any other well-formed
// element is handed out with its tag only, for the session to refuse.
bool decode_smux_pdu(const uint8_t* bytes, std::size_t n, SmuxPdu* out);
bool decode_open(const uint8_t* bytes, std::size_t n, OpenPdu* out);
bool decode_register(const uint8_t* bytes, std::size_t n, RegisterPdu* out);
bool decode_trap(const uint8_t* bytes, std::size_t n, TrapPdu* out);
