// AgentX (RFC 2741) protocol numbers and the plain values a PDU carries.
// This folder knows nothing of the daemon: it includes only itself and the
// standard library. All storage is fixed-size; a decoded PDU holds its
// identifiers, strings and bindings by value.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// ---- header ----------------------------------------------------------------
inline constexpr std::size_t kAgentxHeaderSize = 20;
inline constexpr uint8_t kAgentxVersion = 1;
// Header field offsets.
inline constexpr std::size_t kAgentxOffVersion = 0, kAgentxOffType = 1, kAgentxOffFlags = 2,
                             kAgentxOffReserved = 3, kAgentxOffSessionId = 4,
                             kAgentxOffTransactionId = 8, kAgentxOffPacketId = 12,
                             kAgentxOffPayloadLength = 16;

// h.flags bits.
enum : uint8_t {
  kAgentxFlagInstanceRegistration = 0x01,
  kAgentxFlagNewIndex = 0x02,
  kAgentxFlagAnyIndex = 0x04,
  kAgentxFlagNonDefaultContext = 0x08,
  kAgentxFlagNetworkByteOrder = 0x10,
};

// h.type.
enum : uint8_t {
  kAgentxOpen = 1, kAgentxClose = 2, kAgentxRegister = 3, kAgentxUnregister = 4,
  kAgentxGet = 5, kAgentxGetNext = 6, kAgentxGetBulk = 7, kAgentxTestSet = 8,
  kAgentxCommitSet = 9, kAgentxUndoSet = 10, kAgentxCleanupSet = 11, kAgentxNotify = 12,
  kAgentxPing = 13, kAgentxIndexAllocate = 14, kAgentxIndexDeallocate = 15,
  kAgentxAddAgentCaps = 16, kAgentxRemoveAgentCaps = 17, kAgentxResponse = 18,
};
inline constexpr uint8_t kAgentxFirstType = kAgentxOpen, kAgentxLastType = kAgentxResponse;

// c.reason of a Close.
enum : uint8_t {
  kAgentxReasonOther = 1, kAgentxReasonParseError = 2, kAgentxReasonProtocolError = 3,
  kAgentxReasonTimeouts = 4, kAgentxReasonShutdown = 5, kAgentxReasonByManager = 6,
};

// res.error of a Response: the SNMP error statuses and AgentX's own.
enum : uint16_t {
  kAgentxNoError = 0,
  kAgentxTooBig = 1, kAgentxNoSuchName = 2, kAgentxBadValue = 3, kAgentxReadOnly = 4,
  kAgentxGenErr = 5, kAgentxNoAccess = 6, kAgentxWrongType = 7, kAgentxWrongLength = 8,
  kAgentxWrongEncoding = 9, kAgentxWrongValue = 10, kAgentxNoCreation = 11,
  kAgentxInconsistentValue = 12, kAgentxResourceUnavailable = 13, kAgentxCommitFailed = 14,
  kAgentxUndoFailed = 15, kAgentxAuthorizationError = 16, kAgentxNotWritable = 17,
  kAgentxInconsistentName = 18,
  kAgentxOpenFailed = 256, kAgentxNotOpen = 257, kAgentxIndexWrongType = 258,
  kAgentxIndexAlreadyAllocated = 259, kAgentxIndexNoneAvailable = 260,
  kAgentxIndexNotAllocated = 261, kAgentxUnsupportedContext = 262,
  kAgentxDuplicateRegistration = 263, kAgentxUnknownRegistration = 264,
  kAgentxUnknownAgentCaps = 265, kAgentxParseError = 266, kAgentxRequestDenied = 267,
  kAgentxProcessingError = 268,
};

// v.type of a binding.
enum : uint16_t {
  kAgentxInteger = 2, kAgentxOctetString = 4, kAgentxNull = 5, kAgentxObjectIdentifier = 6,
  kAgentxIpAddress = 64, kAgentxCounter32 = 65, kAgentxGauge32 = 66, kAgentxTimeTicks = 67,
  kAgentxOpaque = 68, kAgentxCounter64 = 70,
  kAgentxNoSuchObject = 128, kAgentxNoSuchInstance = 129, kAgentxEndOfMibView = 130,
};

// ---- values ------------------------------------------------------------------
// At most 128 sub-identifiers, as SNMP allows.
inline constexpr int kAgentxMaxSubids = 128;
// The prefix form stands for 1.3.6.1.<prefix>.
inline constexpr uint32_t kAgentxInternet[] = {1, 3, 6, 1};

struct AgentxOid {
  std::array<uint32_t, kAgentxMaxSubids> subids{};
  uint8_t len = 0;       // 0: the null identifier
  bool include = false;  // the include byte (start of a search range)
};

// Octet strings (values, descriptions, contexts) of at most this length.
inline constexpr std::size_t kAgentxMaxOctets = 1024;
struct AgentxOctets {
  std::array<uint8_t, kAgentxMaxOctets> bytes{};
  uint16_t len = 0;
};

struct AgentxValue {
  uint16_t type = kAgentxNull;
  // Integer (signed 32 bits), Counter32, Gauge32, TimeTicks (unsigned 32).
  int64_t integer = 0;
  uint64_t counter64 = 0;
  AgentxOctets octets;  // OctetString, Opaque, IpAddress (4 bytes)
  AgentxOid oid;        // ObjectIdentifier
};

struct AgentxVarBind {
  AgentxOid name;
  AgentxValue value;
};

// A search range: from start (start.include says whether start itself may be
// answered) to end, exclusive; a null end means no bound.
struct AgentxSearchRange {
  AgentxOid start;
  AgentxOid end;
};

// ---- PDUs --------------------------------------------------------------------
// Bindings or ranges of one PDU.
inline constexpr int kAgentxMaxBindings = 64;
// No PDU, header included, may be longer, either way.
inline constexpr std::size_t kAgentxMaxPduSize = 65536;

struct AgentxHeader {
  uint8_t version = kAgentxVersion;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t session_id = 0;
  uint32_t transaction_id = 0;
  uint32_t packet_id = 0;
  uint32_t payload_length = 0;
};

// Any AgentX PDU; which fields count depends on header.type.
struct AgentxPdu {
  AgentxHeader header;
  uint8_t timeout = 0;      // Open, Register (seconds; 0 = the master's default)
  AgentxOid id;             // Open o.id, AddAgentCaps / RemoveAgentCaps a.id
  AgentxOctets descr;       // Open o.descr, AddAgentCaps a.descr
  uint8_t reason = 0;       // Close
  uint8_t priority = 0;     // Register, Unregister
  uint8_t range_subid = 0;  // Register, Unregister: 0, or the sub-identifier upper_bound replaces
  AgentxOid subtree;        // Register, Unregister
  uint32_t upper_bound = 0;
  uint16_t non_repeaters = 0;    // GetBulk
  uint16_t max_repetitions = 0;  // GetBulk
  uint32_t sys_uptime = 0;       // Response
  uint16_t error = 0;            // Response
  uint16_t index = 0;            // Response
  // Get, GetNext, GetBulk.
  std::array<AgentxSearchRange, kAgentxMaxBindings> ranges;
  int range_count = 0;
  // TestSet, Notify, IndexAllocate, IndexDeallocate, Response.
  std::array<AgentxVarBind, kAgentxMaxBindings> bindings;
  int binding_count = 0;
};
