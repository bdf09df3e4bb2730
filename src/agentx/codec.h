// AgentX PDUs on the wire. Decoders read either byte order, as each PDU's
// NETWORK_BYTE_ORDER flag says; encoders always write network byte order and
// set the flag. Every field is read and written at its byte offset.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "agentx/protocol.h"

// Why bytes are not a PDU we can take. The header's fields are filled in
// whenever its 20 bytes are there; after any error but Truncated,
// BadVersion, BadLength and UnknownType the header is sound, so the request
// can still be answered (Context: unsupportedContext; the others:
// parseError).
enum class AgentxError : uint8_t {
  None,
  Truncated,        // fewer bytes than the header or a field needs
  BadVersion,       // h.version is not 1
  BadLength,        // payload_length not a multiple of 4, past the bytes, or over the PDU limit
  UnknownType,      // h.type outside 1..18
  Context,          // NON_DEFAULT_CONTEXT: we serve the default context only
  OidTooLong,       // more than 128 sub-identifiers
  BadOid,           // include byte other than 0 or 1
  OctetsTooLong,    // a string longer than we hold
  TooManyBindings,  // more bindings or ranges than a PDU holds
  BadValueType,     // a binding type that does not exist
  BadBulk,          // GetBulk non_repeaters beyond its ranges
  TrailingBytes,    // payload left over after the last field
};
const char* agentx_error_text(AgentxError e);

// ---- identifiers ---------------------------------------------------------------
int agentx_oid_cmp(const AgentxOid& a, const AgentxOid& b);  // <0, 0, >0 in MIB order (include ignored)
bool agentx_oid_is_prefix(const AgentxOid& prefix, const AgentxOid& o);
// Whether name lies in the search range: after start (or at it when
// start.include), and before end unless end is null.
bool agentx_range_contains(const AgentxSearchRange& range, const AgentxOid& name);
// Numeric dotted text ("1.3.6.1.4.1", leading dot allowed); false when it does not parse.
bool agentx_oid_from_text(std::string_view text, AgentxOid* out);
// Dotted text into buf, always terminated; returns its length (cut when buf is short).
std::size_t agentx_oid_to_text(const AgentxOid& oid, std::span<char> buf);

// ---- header --------------------------------------------------------------------
// The 20 header bytes. Checks version, type and the payload length's form
// (multiple of 4, within kAgentxMaxPduSize); not that the payload is there.
AgentxError agentx_decode_header(std::span<const uint8_t> bytes, AgentxHeader* out);
// The header of our answer to a request: its session, transaction and packet ids.
AgentxHeader agentx_response_header(const AgentxHeader& request);

// ---- decoding --------------------------------------------------------------------
// Exactly one whole PDU, header included (bytes past 20 + payload_length are
// not looked at). Any type 1..18 decodes into its fields.
AgentxError agentx_decode_pdu(std::span<const uint8_t> bytes, AgentxPdu* out);

// A Get or GetNext may name more ranges than a decoded PDU holds: its ranges
// from the first-th on, at most kAgentxMaxBindings of them, with *more set
// when others follow. Other types decode as agentx_decode_pdu.
AgentxError agentx_decode_ranges_from(std::span<const uint8_t> bytes, int first, AgentxPdu* out,
                                      bool* more);

// ---- encoding ---------------------------------------------------------------------
// Each encoder writes one whole PDU into out and returns its size, 0 when it
// does not fit or a field cannot be encoded (identifier too long, more than
// kAgentxMaxBindings bindings). h.type and h.payload_length are set by the
// encoder; h.flags keeps the caller's registration bits, NETWORK_BYTE_ORDER
// is always set and NON_DEFAULT_CONTEXT never (we send no contexts).
std::size_t agentx_encode_open(std::span<uint8_t> out, const AgentxHeader& h, uint8_t timeout,
                               const AgentxOid& id, std::string_view descr);
std::size_t agentx_encode_close(std::span<uint8_t> out, const AgentxHeader& h, uint8_t reason);
// Register when type is kAgentxRegister, else Unregister (timeout not sent).
struct AgentxRegistration {
  uint8_t type = kAgentxRegister;
  uint8_t timeout = 0;
  uint8_t priority = 127;  // the default priority
  uint8_t range_subid = 0;
  AgentxOid subtree;
  uint32_t upper_bound = 0;  // sent only when range_subid != 0
};
std::size_t agentx_encode_register(std::span<uint8_t> out, const AgentxHeader& h,
                                   const AgentxRegistration& r);
// Header-only PDUs: Ping, CommitSet, UndoSet, CleanupSet (h.type says which).
std::size_t agentx_encode_empty(std::span<uint8_t> out, const AgentxHeader& h);
// Notify (the first bindings are sysUpTime.0 if wanted and snmpTrapOID.0).
std::size_t agentx_encode_notify(std::span<uint8_t> out, const AgentxHeader& h,
                                 std::span<const AgentxVarBind> bindings);
// Our answer to a request (h from agentx_response_header).
std::size_t agentx_encode_response(std::span<uint8_t> out, const AgentxHeader& h,
                                   uint32_t sys_uptime, uint16_t error, uint16_t index,
                                   std::span<const AgentxVarBind> bindings);
// More bindings behind those of the Response of `length` bytes in out (at
// most kAgentxMaxBindings at a time): its new length, 0 when they do not fit.
std::size_t agentx_append_response_bindings(std::span<uint8_t> out, std::size_t length,
                                            std::span<const AgentxVarBind> bindings);
// Any PDU by pdu.header.type (the master's requests too: tests, fuzzing).
// A decoded PDU encodes back to the same fields; include bytes are kept at
// the start of search ranges only.
std::size_t agentx_encode_pdu(std::span<uint8_t> out, const AgentxPdu& pdu);

// ---- GetBulk ---------------------------------------------------------------------
// How many repetitions of a decoded GetBulk fit in an answer of at most
// max_bindings bindings: max_repetitions, or fewer (never below 0).
int agentx_bulk_repetitions(const AgentxPdu& bulk, int max_bindings);
