// The connection's stream buffer: the input arrives through a socket pair
// in pieces whose sizes the input itself chooses; requests are answered as
// a session would. Every PDU handed out is whole; a failure leaves no
// descriptor behind; at the end of the stream the buffered PDUs come first.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "agentx/connection.h"
#include "fuzz_support.h"

namespace {

AgentxConnection gConn;
AgentxPdu gPdu;
uint8_t gOut[kAgentxMaxPduSize];

void Drain(int fd) {
  uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void CheckWhole(std::span<const uint8_t> pdu) {
  AgentxHeader h;
  const AgentxError e = agentx_decode_header(pdu, &h);
  Check(e == AgentxError::None || e == AgentxError::UnknownType);
  Check(pdu.size() == kAgentxHeaderSize + h.payload_length);
}

// Answers what decodes as a request; true while the connection lasts.
bool ServeAll(int master) {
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
    Drain(master);
  }
  if (r == AgentxIo::WouldBlock) return true;
  Check(agentx_descriptor(gConn) == -1);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  agentx_attach(gConn, sv[0]);
  const int master = sv[1];
  size_t pos = 0;
  bool alive = true;
  while (alive && pos < size) {
    size_t piece = 1 + data[pos++] % 97;
    if (piece > size - pos) piece = size - pos;
    if (piece > 0 && write(master, data + pos, piece) != static_cast<ssize_t>(piece)) break;
    pos += piece;
    alive = ServeAll(master);
  }
  close(master);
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
