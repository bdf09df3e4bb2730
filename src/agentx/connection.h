// The connection to the AgentX master: a UNIX stream socket (the default
// /var/agentx/master) or TCP ("tcp:HOST:PORT"). Non-blocking throughout and
// without waits of its own: the owner watches agentx_descriptor() with the
// daemon's wait primitive and calls in when it is ready.
#pragma once
#include <cstddef>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "agentx/stream.h"

inline constexpr std::string_view kAgentxDefaultSocket = "/var/agentx/master";
inline constexpr std::size_t kAgentxMaxPath = 107;  // sun_path less its terminator
inline constexpr std::size_t kAgentxMaxHost = 255;

struct AgentxAddress {
  bool tcp = false;
  char path[kAgentxMaxPath + 1] = {};  // UNIX socket
  char host[kAgentxMaxHost + 1] = {};  // TCP: IPv4 name or address, or an IPv6 address (no brackets)
  uint16_t port = 0;
};
// "/path" or "unix:/path" (absolute), "tcp:HOST:PORT" (a name stands for
// its IPv4 address), "tcp:[V6ADDR]:PORT".
// False when the text is none of these.
bool agentx_parse_address(std::string_view text, AgentxAddress* out);

enum class AgentxIo : uint8_t {
  Ok,          // done (connected, sent, or *pdu holds a PDU)
  WouldBlock,  // not now: still connecting, nothing whole received, socket full
  Closed,      // the master closed the stream, or it failed: the descriptor is gone
  Broken,      // the master sent bytes that cannot be framed: the descriptor is gone
};

// What the socket did not take yet: room for two whole PDUs (an answer and
// a notification), so a master that reads late never costs the session.
inline constexpr std::size_t kAgentxOutCapacity = 2 * kAgentxMaxPduSize;

struct AgentxConnection {
  int fd = -1;
  bool connecting = false;  // waiting for the TCP handshake: watch for writable
  bool tcp = false;
  AgentxStream stream;
  AgentxError error = AgentxError::None;  // why the last receive was Broken
  uint64_t received = 0;  // bytes read, over every connection (moves whenever a read took some)
  uint64_t sent = 0;      // bytes the socket took, over every connection
  bool drained = false;   // the last read took less than it had room for: the socket held no more
  // Bytes queued for the socket, oldest first (out_fill of them).
  std::array<uint8_t, kAgentxOutCapacity> out;
  std::size_t out_fill = 0;
};

// Starts a connection (closing any held before). Ok when connected at once
// (UNIX sockets), WouldBlock while a TCP connection is under way, Closed when
// it failed (errno tells why).
AgentxIo agentx_connect(AgentxConnection& c, const AgentxAddress& address);
// After the descriptor turned writable while connecting: Ok or Closed.
AgentxIo agentx_finish_connect(AgentxConnection& c);
// Reads what the socket holds and hands out the next whole PDU (valid until
// the next receive). Several PDUs may be buffered: call again while
// agentx_receive_pending says more can come without waiting.
AgentxIo agentx_receive(AgentxConnection& c, std::span<const uint8_t>* pdu);
// Whether a receive now may give a PDU: one is buffered whole, or the last
// read filled its room (the socket may hold more). After a short read with
// nothing whole left, the next PDU is the wait's to notice.
bool agentx_receive_pending(AgentxConnection& c);
// One PDU, in one send() when the socket takes it whole; what it does not
// take now is queued behind anything queued before, in order. Ok when sent
// or queued, WouldBlock when the queue has no room for it (nothing of it
// went out), Closed when the socket failed.
AgentxIo agentx_send(AgentxConnection& c, std::span<const uint8_t> pdu);
// Sends what is queued: Ok once the queue is empty, WouldBlock while the
// socket takes no more (watch it for writable), Closed when it failed.
AgentxIo agentx_flush(AgentxConnection& c);
inline std::size_t agentx_queued(const AgentxConnection& c) { return c.out_fill; }
// Closes the descriptor and forgets the buffered bytes.
void agentx_disconnect(AgentxConnection& c);
// Takes an already connected descriptor (tests, fuzzing).
void agentx_attach(AgentxConnection& c, int fd);
inline int agentx_descriptor(const AgentxConnection& c) { return c.fd; }
