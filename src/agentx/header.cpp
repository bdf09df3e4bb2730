// The 20-byte header: h.version, h.type, h.flags, reserved, then the four
// 32-bit fields in the byte order h.flags names.
#include "agentx/codec.h"
#include "agentx/wire.h"

AgentxError agentx_decode_header(std::span<const uint8_t> bytes, AgentxHeader* out) {
  if (bytes.size() < kAgentxHeaderSize) return AgentxError::Truncated;
  const uint8_t* p = bytes.data();
  AgentxHeader h;
  h.version = p[kAgentxOffVersion];
  h.type = p[kAgentxOffType];
  h.flags = p[kAgentxOffFlags];
  const bool network = (h.flags & kAgentxFlagNetworkByteOrder) != 0;
  h.session_id = agentx_get32(p + kAgentxOffSessionId, network);
  h.transaction_id = agentx_get32(p + kAgentxOffTransactionId, network);
  h.packet_id = agentx_get32(p + kAgentxOffPacketId, network);
  h.payload_length = agentx_get32(p + kAgentxOffPayloadLength, network);
  *out = h;
  if (h.version != kAgentxVersion) return AgentxError::BadVersion;
  if (h.payload_length % 4 != 0 || h.payload_length > kAgentxMaxPduSize - kAgentxHeaderSize) {
    return AgentxError::BadLength;
  }
  if (h.type < kAgentxFirstType || h.type > kAgentxLastType) return AgentxError::UnknownType;
  return AgentxError::None;
}

AgentxHeader agentx_response_header(const AgentxHeader& request) {
  AgentxHeader h;
  h.type = kAgentxResponse;
  h.flags = kAgentxFlagNetworkByteOrder;
  h.session_id = request.session_id;
  h.transaction_id = request.transaction_id;
  h.packet_id = request.packet_id;
  return h;
}
