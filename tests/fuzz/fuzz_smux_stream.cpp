// The session's stream buffer: the input arrives through a stream socket
// (in memory, fake_socket.h) in pieces whose sizes the input itself
// chooses; requests are answered as the daemon would. smux_wait must hand out whole PDUs or fail cleanly, and a
// failure other than "nothing more waiting" must leave no session behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fake_socket.h"
#include "smux/codec/connection.h"

namespace {

// 1 go on, 0 the session is gone.
int ServeAll() {
  SmuxPdu* pdu = nullptr;
  while (smux_wait(&pdu, 0) == 0) {
    if (pdu == nullptr || pdu->tag == 0) std::abort();
    if (pdu->tag >= kPduGet && pdu->tag <= kPduSet) {
      if (pdu->snmp.count > 0) o_longword(nullptr, &pdu->snmp.bindings[0], 1);
      smux_response(&pdu->snmp);
    }
  }
  if (smux_errno == kSmuxInProgress) {
    // Only a short read (all there was) or an empty socket ends a call.
    if (fake_socket::Unread() != 0) std::abort();
    return 1;
  }
  if (smux_descriptor() != -1) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  smux_attach(fake_socket::Open());
  size_t pos = 0;
  bool alive = true;
  while (alive && pos < size) {
    size_t piece = 1 + data[pos++] % 97;
    if (piece > size - pos) piece = size - pos;
    fake_socket::Arrive(data + pos, piece);
    pos += piece;
    alive = ServeAll() == 1;
  }
  fake_socket::ClosePeer();
  if (alive) {
    // The end of the stream: buffered PDUs first, then a failure.
    SmuxPdu* pdu = nullptr;
    int guard = 0;
    while (smux_wait(&pdu, 0) == 0) {
      if (++guard > 100000) std::abort();
    }
    if (smux_errno == kSmuxInProgress || smux_descriptor() != -1) std::abort();
  }
  smux_attach(-1);
  return 0;
}
