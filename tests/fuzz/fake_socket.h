// A connected stream socket in memory for the stream targets, so that a
// piece of input costs no system call: the library's recv() and send()
// are routed here at link time (-Wl,--wrap=recv,--wrap=send, see
// CMakeLists.txt). The descriptor handed to the library is a real socket
// (a duplicate of one end of a pair made once), so close(), setsockopt()
// and poll() on it behave as on any socket; only its data goes through
// memory. Reads follow a stream socket's rules: whatever has arrived, up to
// the room given; EAGAIN when nothing has; 0 once the peer has closed and
// everything is read.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

extern "C" ssize_t __real_recv(int fd, void* buf, size_t len, int flags);
extern "C" ssize_t __real_send(int fd, const void* buf, size_t len, int flags);

namespace fake_socket {

struct State {
  int fd = -1;               // the library's end, while the fake is open
  const uint8_t* arrived = nullptr;  // bytes sent by the peer, not yet read
  std::size_t left = 0;
  bool peer_closed = false;
  uint64_t sent = 0;         // bytes the library sent to the peer
};

inline State& Current() {
  static State s;
  return s;
}

// A new descriptor for the library's end; the library closes it.
inline int Open() {
  static const int base = [] {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    return sv[0];
  }();
  State& s = Current();
  s = State{};
  s.fd = dup(base);
  if (s.fd < 0) std::abort();
  return s.fd;
}

// The peer sends these bytes; they stay valid until read. Everything that
// arrived before must have been read.
inline void Arrive(const uint8_t* data, std::size_t n) {
  State& s = Current();
  if (s.left != 0) std::abort();
  s.arrived = data;
  s.left = n;
}

inline std::size_t Unread() { return Current().left; }

inline void ClosePeer() { Current().peer_closed = true; }

}  // namespace fake_socket

extern "C" ssize_t __wrap_recv(int fd, void* buf, size_t len, int flags) {
  fake_socket::State& s = fake_socket::Current();
  if (fd != s.fd || fd < 0) return __real_recv(fd, buf, len, flags);
  if (s.left == 0) {
    if (s.peer_closed) return 0;
    errno = EAGAIN;
    return -1;
  }
  const std::size_t n = len < s.left ? len : s.left;
  std::memcpy(buf, s.arrived, n);
  s.arrived += n;
  s.left -= n;
  return static_cast<ssize_t>(n);
}

extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t len, int flags) {
  fake_socket::State& s = fake_socket::Current();
  if (fd != s.fd || fd < 0) return __real_send(fd, buf, len, flags);
  if (s.peer_closed) {
    errno = EPIPE;
    return -1;
  }
  // As the sanitizer's own send(): every byte handed over must be readable.
  if (len > 0 && __asan_region_is_poisoned(const_cast<void*>(buf), len) != nullptr) std::abort();
  s.sent += len;
  return static_cast<ssize_t>(len);
}
