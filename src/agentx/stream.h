// Reassembly of received bytes into whole AgentX PDUs: several PDUs may come
// in one read, one PDU may be split over reads. Pure: no descriptors here.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "agentx/codec.h"
#include "agentx/protocol.h"

// Room for one whole PDU behind the tail of another.
inline constexpr std::size_t kAgentxStreamCapacity = 2 * kAgentxMaxPduSize;

struct AgentxStream {
  std::array<uint8_t, kAgentxStreamCapacity> bytes;
  std::size_t fill = 0;
  std::size_t handed = 0;  // length of the PDU last handed out, dropped at the next call
};

enum class AgentxTake : uint8_t {
  Pdu,       // *pdu holds one whole PDU (valid until the next call on the stream)
  NeedMore,  // no whole PDU yet
  Broken,    // the bytes cannot be framed (bad version, length): the stream is lost
};

// Whether a whole PDU (or bytes that cannot be framed) waits to be taken.
bool agentx_stream_whole(AgentxStream& s);
// Forgets everything buffered.
void agentx_stream_reset(AgentxStream& s);
// Where the next received bytes go (empty when full), and how many came.
std::span<uint8_t> agentx_stream_space(AgentxStream& s);
void agentx_stream_commit(AgentxStream& s, std::size_t n);
// The next whole PDU. A header of an unknown type still frames its PDU; the
// decoder reports the type. *error says why the stream is Broken.
AgentxTake agentx_stream_take(AgentxStream& s, std::span<const uint8_t>* pdu,
                              AgentxError* error = nullptr);
