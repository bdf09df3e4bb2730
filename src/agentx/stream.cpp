// The stream buffer: PDUs are handed out in place and dropped at the next
// call, so the bytes behind them move once per PDU.
#include "agentx/stream.h"

#include <cstring>

namespace {

void DropHanded(AgentxStream& s) {
  if (s.handed == 0) return;
  std::memmove(s.bytes.data(), s.bytes.data() + s.handed, s.fill - s.handed);
  s.fill -= s.handed;
  s.handed = 0;
}

}  // namespace

void agentx_stream_reset(AgentxStream& s) {
  s.fill = 0;
  s.handed = 0;
}

std::span<uint8_t> agentx_stream_space(AgentxStream& s) {
  DropHanded(s);
  return {s.bytes.data() + s.fill, s.bytes.size() - s.fill};
}

void agentx_stream_commit(AgentxStream& s, std::size_t n) {
  DropHanded(s);
  s.fill += n <= s.bytes.size() - s.fill ? n : s.bytes.size() - s.fill;
}

AgentxTake agentx_stream_take(AgentxStream& s, std::span<const uint8_t>* pdu, AgentxError* error) {
  DropHanded(s);
  if (error != nullptr) *error = AgentxError::None;
  if (s.fill < kAgentxHeaderSize) return AgentxTake::NeedMore;
  AgentxHeader h;
  const AgentxError e = agentx_decode_header({s.bytes.data(), s.fill}, &h);
  if (e != AgentxError::None && e != AgentxError::UnknownType) {
    if (error != nullptr) *error = e;
    return AgentxTake::Broken;
  }
  const std::size_t total = kAgentxHeaderSize + h.payload_length;
  if (total > s.fill) return AgentxTake::NeedMore;
  *pdu = {s.bytes.data(), total};
  s.handed = total;
  return AgentxTake::Pdu;
}

bool agentx_stream_whole(AgentxStream& s) {
  DropHanded(s);
  if (s.fill < kAgentxHeaderSize) return false;
  AgentxHeader h;
  const AgentxError e = agentx_decode_header({s.bytes.data(), s.fill}, &h);
  if (e != AgentxError::None && e != AgentxError::UnknownType) return true;  // Broken: taken at once
  return kAgentxHeaderSize + h.payload_length <= s.fill;
}
