// The connection's stream buffer: the input arrives through a stream socket
// (in memory, fake_socket.h) in pieces whose sizes the input itself
// chooses; requests are answered as a session would. Every PDU handed out is whole; a failure leaves no
// descriptor behind; at the end of the stream the buffered PDUs come first.
#include <cstddef>
#include <cstdint>

#include "agentx/connection.h"
#include "fake_socket.h"
#include "fuzz_support.h"

namespace {

AgentxConnection gConn;
AgentxPdu gPdu;
uint8_t gOut[kAgentxMaxPduSize];

void CheckWhole(std::span<const uint8_t> pdu) {
  AgentxHeader h;
  const AgentxError e = agentx_decode_header(pdu, &h);
  Check(e == AgentxError::None || e == AgentxError::UnknownType);
  Check(pdu.size() == kAgentxHeaderSize + h.payload_length);
}

// Answers what decodes as a request; true while the connection lasts.
bool ServeAll() {
  std::span<const uint8_t> pdu;
  AgentxIo r;
  while ((r = agentx_receive(gConn, &pdu)) == AgentxIo::Ok) {
    CheckWhole(pdu);
    const AgentxError e = agentx_decode_pdu(pdu, &gPdu);
    const uint8_t type = gPdu.header.type;
    if (e == AgentxError::UnknownType || e == AgentxError::BadVersion) continue;
    if (type < kAgentxGet || type > kAgentxCleanupSet) continue;
    const uint16_t error = e == AgentxError::None ? kAgentxNoError : kAgentxParseError;
    const std::span<const AgentxVarBind> none;
    const std::size_t n = agentx_encode_response(gOut, agentx_response_header(gPdu.header), 0, error, 0,
                                                 type == kAgentxTestSet && e == AgentxError::None
                                                     ? std::span<const AgentxVarBind>(gPdu.bindings.data(),
                                                                                      gPdu.binding_count)
                                                     : none);
    Check(n != 0);
    if (agentx_send(gConn, {gOut, n}) == AgentxIo::Closed) return false;
  }
  if (r == AgentxIo::WouldBlock) {
    Check(fake_socket::Unread() == 0);  // a read stops only at an empty socket
    return true;
  }
  Check(agentx_descriptor(gConn) == -1);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agentx_attach(gConn, fake_socket::Open());
  size_t pos = 0;
  bool alive = true;
  while (alive && pos < size) {
    size_t piece = 1 + data[pos++] % 97;
    if (piece > size - pos) piece = size - pos;
    fake_socket::Arrive(data + pos, piece);
    pos += piece;
    alive = ServeAll();
  }
  fake_socket::ClosePeer();
  if (alive) {
    std::span<const uint8_t> pdu;
    AgentxIo r;
    int guard = 0;
    while ((r = agentx_receive(gConn, &pdu)) == AgentxIo::Ok) {
      CheckWhole(pdu);
      Check(++guard < 100000);
    }
    Check(r != AgentxIo::WouldBlock && agentx_descriptor(gConn) == -1);
  }
  agentx_disconnect(gConn);
  return 0;
}
