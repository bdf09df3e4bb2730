// The session's stream buffer: the input arrives through a socket pair in
// pieces whose sizes the input itself chooses; requests are answered as the
// daemon would. smux_wait must hand out whole PDUs or fail cleanly, and a
// failure other than "nothing more waiting" must leave no session behind.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "smux/codec/connection.h"

namespace {

void Drain(int fd) {
  uint8_t buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

// 1 go on, 0 the session is gone.
int ServeAll(int master) {
  SmuxPdu* pdu = nullptr;
  while (smux_wait(&pdu, 0) == 0) {
    if (pdu == nullptr || pdu->tag == 0) std::abort();
    if (pdu->tag >= kPduGet && pdu->tag <= kPduSet) {
      if (pdu->snmp.count > 0) o_longword(nullptr, &pdu->snmp.bindings[0], 1);
      smux_response(&pdu->snmp);
      Drain(master);
    }
  }
  if (smux_errno == kSmuxInProgress) return 1;
  if (smux_descriptor() != -1) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  smux_attach(sv[0]);
  int master = sv[1];
  size_t pos = 0;
  bool alive = true;
  while (alive && pos < size) {
    size_t piece = 1 + data[pos++] % 97;
    if (piece > size - pos) piece = size - pos;
    if (piece > 0 && write(master, data + pos, piece) != static_cast<ssize_t>(piece)) break;
    pos += piece;
    alive = ServeAll(master) == 1;
  }
  close(master);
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
