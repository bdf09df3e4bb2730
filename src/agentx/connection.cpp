// The master's socket: non-blocking connect, buffered reads, one send() per
// PDU while the socket takes it and a bounded queue of what it has not
// taken. Whenever a call reports Closed or Broken the descriptor is closed
// and forgotten, so nothing is left behind on a reconnection.
#include "agentx/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

AgentxIo Lose(AgentxConnection& c, AgentxIo why) {
  const int saved = errno;
  agentx_disconnect(c);
  errno = saved;
  return why;
}

// After a PDU that gets no answer (CleanupSet, a Response to us) the master
// may send its next one at once; over TCP that small segment can wait for
// the acknowledgement of the one before (Nagle), which the kernel delays
// when no data carries it: acknowledge at once.
void AcknowledgeNow(const AgentxConnection& c, std::span<const uint8_t> pdu) {
  if (!c.tcp || pdu.size() <= kAgentxOffType) return;
  if (pdu[kAgentxOffType] != kAgentxCleanupSet && pdu[kAgentxOffType] != kAgentxResponse) return;
  int on = 1;
  (void)setsockopt(c.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

AgentxIo ConnectUnix(AgentxConnection& c, const AgentxAddress& a) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, a.path, std::strlen(a.path) + 1);
  c.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return Lose(c, AgentxIo::Closed);
  // A UNIX connect never waits: it succeeds or fails (EAGAIN: the master's
  // backlog is full, try again later).
  if (connect(c.fd, reinterpret_cast<const sockaddr*>(&sun), sizeof sun) != 0) {
    return Lose(c, AgentxIo::Closed);
  }
  return AgentxIo::Ok;
}

AgentxIo ConnectTcp(AgentxConnection& c, const AgentxAddress& a) {
  // A name means its IPv4 address, as in the master's own "tcp:" form (so
  // "localhost" is 127.0.0.1, never ::1); an IPv6 master is named by its
  // bracketed address. A numeric address needs no resolver; a name is looked
  // up (the hosts file first on a usual host).
  const bool v6 = std::strchr(a.host, ':') != nullptr;
  addrinfo hints{};
  hints.ai_family = v6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (v6 ? AI_NUMERICHOST : 0);
  char port[8];
  std::snprintf(port, sizeof port, "%u", a.port);
  addrinfo* list = nullptr;
  if (getaddrinfo(a.host, port, &hints, &list) != 0 || list == nullptr) {
    errno = EHOSTUNREACH;
    return AgentxIo::Closed;
  }
  c.fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.fd < 0) {
    freeaddrinfo(list);
    return Lose(c, AgentxIo::Closed);
  }
  const int r = connect(c.fd, list->ai_addr, list->ai_addrlen);
  const int err = errno;
  freeaddrinfo(list);
  // Each PDU is one send(): an answer must not wait for the master's
  // acknowledgement of the one before.
  int on = 1;
  (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (r == 0) return AgentxIo::Ok;
  if (err != EINPROGRESS) {
    errno = err;
    return Lose(c, AgentxIo::Closed);
  }
  c.connecting = true;
  return AgentxIo::WouldBlock;
}

}  // namespace

void agentx_disconnect(AgentxConnection& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
  c.connecting = false;
  c.drained = false;
  c.out_fill = 0;
  agentx_stream_reset(c.stream);
}

void agentx_attach(AgentxConnection& c, int fd) {
  agentx_disconnect(c);
  c.fd = fd;
  c.tcp = false;
  c.error = AgentxError::None;
}

AgentxIo agentx_connect(AgentxConnection& c, const AgentxAddress& address) {
  agentx_disconnect(c);
  c.error = AgentxError::None;
  c.tcp = address.tcp;
  return address.tcp ? ConnectTcp(c, address) : ConnectUnix(c, address);
}

AgentxIo agentx_finish_connect(AgentxConnection& c) {
  if (c.fd < 0) return AgentxIo::Closed;
  if (!c.connecting) return AgentxIo::Ok;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Lose(c, AgentxIo::Closed);
  if (err == EINPROGRESS || err == EALREADY) return AgentxIo::WouldBlock;
  if (err != 0) {
    errno = err;
    return Lose(c, AgentxIo::Closed);
  }
  c.connecting = false;
  return AgentxIo::Ok;
}

AgentxIo agentx_receive(AgentxConnection& c, std::span<const uint8_t>* pdu) {
  if (c.fd < 0) return AgentxIo::Closed;
  if (c.connecting) return AgentxIo::WouldBlock;
  while (true) {
    switch (agentx_stream_take(c.stream, pdu, &c.error)) {
      case AgentxTake::Pdu:
        AcknowledgeNow(c, *pdu);
        return AgentxIo::Ok;
      case AgentxTake::Broken:
        return Lose(c, AgentxIo::Broken);
      case AgentxTake::NeedMore:
        break;
    }
    const std::span<uint8_t> space = agentx_stream_space(c.stream);
    // Never empty: the buffer holds a whole PDU behind any partial one.
    const ssize_t r = recv(c.fd, space.data(), space.size(), MSG_DONTWAIT);
    if (r > 0) {
      c.received += static_cast<uint64_t>(r);
      c.drained = static_cast<std::size_t>(r) < space.size();
      agentx_stream_commit(c.stream, static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.drained = true;
      return AgentxIo::WouldBlock;
    }
    return Lose(c, AgentxIo::Closed);  // end of stream or a read error
  }
}

namespace {

// One send() of bytes; how many the socket took (0 when full), -1 on failure.
ssize_t SendSome(AgentxConnection& c, const uint8_t* bytes, std::size_t n) {
  ssize_t r;
  do {
    r = send(c.fd, bytes, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  c.sent += static_cast<uint64_t>(r);
  return r;
}

}  // namespace

AgentxIo agentx_flush(AgentxConnection& c) {
  if (c.fd < 0) return AgentxIo::Closed;
  if (c.out_fill == 0) return AgentxIo::Ok;
  if (c.connecting) return AgentxIo::WouldBlock;
  const ssize_t r = SendSome(c, c.out.data(), c.out_fill);
  if (r < 0) return Lose(c, AgentxIo::Closed);
  const auto taken = static_cast<std::size_t>(r);
  std::memmove(c.out.data(), c.out.data() + taken, c.out_fill - taken);
  c.out_fill -= taken;
  return c.out_fill == 0 ? AgentxIo::Ok : AgentxIo::WouldBlock;
}

bool agentx_receive_pending(AgentxConnection& c) {
  if (c.fd < 0 || c.connecting) return false;
  if (!c.drained) return true;
  return agentx_stream_whole(c.stream);
}

AgentxIo agentx_send(AgentxConnection& c, std::span<const uint8_t> pdu) {
  if (c.fd < 0) return AgentxIo::Closed;
  // Behind what is queued, never before it.
  if (c.out_fill > 0 && agentx_flush(c) == AgentxIo::Closed) return AgentxIo::Closed;
  std::size_t taken = 0;
  if (c.out_fill == 0 && !c.connecting) {
    const ssize_t r = SendSome(c, pdu.data(), pdu.size());
    if (r < 0) return Lose(c, AgentxIo::Closed);
    taken = static_cast<std::size_t>(r);
    if (taken == pdu.size()) return AgentxIo::Ok;
  }
  const std::size_t rest = pdu.size() - taken;
  // A PDU that went out in part must be finished, whatever the room.
  if (taken == 0 && rest > c.out.size() - c.out_fill) return AgentxIo::WouldBlock;
  if (rest > c.out.size() - c.out_fill) return Lose(c, AgentxIo::Closed);  // larger than any PDU
  std::memcpy(c.out.data() + c.out_fill, pdu.data() + taken, rest);
  c.out_fill += rest;
  return AgentxIo::Ok;
}
