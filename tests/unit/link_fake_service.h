// Test doubles for the UPS service: datagram sockets on loopback addresses
// that answer the daemon's requests from a thread, and a fixture that brings
// the link up against them with short pauses.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/main_loop.h"
#include "upslink/endpoints.h"
#include "upslink/message.h"
#include "upslink/requests.h"
#include "upslink/tables.h"
#include "monitor/ups_state.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"

using Message = std::array<uint8_t, 512>;

inline Message MakeMessage(uint8_t command, uint8_t status = 0) {
  Message m{};
  m[kLinkMarker] = kLinkMarkerByte;
  m[kLinkStatus] = status;
  m[kLinkCommand] = command;
  return m;
}

inline void PutText(uint8_t* at, const char* text) { std::memcpy(at, text, std::strlen(text) + 1); }

inline sockaddr_in Ipv4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A UDP socket bound to ip:port (port 0: any); fd -1 when the bind failed.
struct UdpSocket {
  int fd = -1;
  uint16_t port = 0;  // host order
  std::string ip;
  UdpSocket(const char* address, uint16_t wantedPort) : ip(address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Ipv4(address, wantedPort);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      fd = -1;
      return;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpSocket() {
    if (fd >= 0) close(fd);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void SendTo(const sockaddr_in& to, const Message& m, std::size_t size = 512) const {
    sendto(fd, m.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // One datagram within timeoutMs; false when none came.
  bool Receive(Message* m, sockaddr_in* from, int timeoutMs = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    m->fill(0);
    if (recvfrom(fd, m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(&a), &len) <= 0) return false;
    if (from != nullptr) *from = a;
    return true;
  }
};

// The address the daemon's endpoint is reachable at on loopback.
inline sockaddr_in EndpointAddress(int endpoint) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(endpoint, reinterpret_cast<sockaddr*>(&a), &len);
  return Ipv4("127.0.0.1", ntohs(a.sin_port));
}

// Sockets on several loopback addresses, all at one port, answered by a
// handler on a thread of their own. Every request is logged.
class FakeService {
 public:
  struct Request {
    std::string host;   // the address the request was sent to
    uint8_t command;
    uint16_t index;     // first two payload bytes, host order
  };
  using Handler = std::function<void(const UdpSocket& at, const Message& request, const sockaddr_in& from)>;

  explicit FakeService(const std::vector<std::string>& hosts) {
    for (const auto& host : hosts) {
      uint16_t port = sockets_.empty() ? 0 : sockets_.front()->port;
      sockets_.push_back(std::make_unique<UdpSocket>(host.c_str(), port));
    }
  }
  ~FakeService() { Stop(); }

  bool Ready() const {
    for (const auto& s : sockets_)
      if (s->fd < 0) return false;
    return !sockets_.empty();
  }
  uint16_t Port() const { return sockets_.front()->port; }
  const UdpSocket& Socket(std::size_t i) const { return *sockets_[i]; }

  void Start(Handler handler) {
    handler_ = std::move(handler);
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Request> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (const auto& s : sockets_) fds.push_back(pollfd{s->fd, POLLIN, 0});
    while (running_) {
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Message m{};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (recvfrom(fds[i].fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0)
          continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          log_.push_back(Request{sockets_[i]->ip, m[kLinkCommand], GetHostU16(m.data() + kLinkPayload)});
        }
        if (handler_) handler_(*sockets_[i], m, from);
      }
    }
  }

  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  Handler handler_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Request> log_;
};

// A clock the tests move by hand, or that moves one second per reading.
struct TestClock {
  static inline time_t now = 1000;
  static inline bool ticking = false;
  static time_t Read() { return ticking ? now++ : now; }
};

// The link brought up over UDP on loopback, with Nodes[0] at 127.0.0.1 and
// pauses shortened. ServicePort is left for the test to point at its fake.
class IpcLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedClock_ = LinkRealClock;
    CloseIPCModule();
    ForceUnixTransport(false);
    LinkReceivePauseForTest() = 20000;
    PollTickForTest() = 1000;
    CycleStampForTest() = 0;
    ASSERT_EQ(InitIPCModule(), 0);
    ASSERT_TRUE(AllocateNodes());
    for (auto* record : Nodes) std::memset(record, 0, kNodeRecordSize);
    PutText(Nodes[0] + kNodeAddress, "127.0.0.1");
    NodeCountForTest() = 1;
    CurrentServerForTest() = 0;
    ThisHostIndexForTest() = 0;
    ThisHostAddressForTest()[0] = 0;
    RoundTripForTest().fill(0);
    ModuleCountForTest() = 0;
    for (auto& m : ModuleTableForTest()) m.fill(0);
    ResetUpsState();
    TestClock::now = 1000;
    TestClock::ticking = false;
  }
  void TearDown() override {
    CloseIPCModule();
    LinkRealClock = savedClock_;
    LinkReceivePauseForTest() = 2000000;
    ResetPace();
  }
  void UseTestClock(bool ticking) {
    TestClock::ticking = ticking;
    LinkRealClock = TestClock::Read;
  }

  time_t (*savedClock_)() = nullptr;
};
