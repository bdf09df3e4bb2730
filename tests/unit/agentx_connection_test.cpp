// The connection to the master over real sockets: addresses as an operator
// writes them, UNIX and TCP connects, PDUs in pieces, the end of the stream
// and framing errors, each leaving no descriptor behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "agentx/connection.h"
#include "agentx_wire.h"
#include "platform_temp_dir.h"

namespace {

using agentx_test::Bytes;
using agentx_test::Wire;

TEST(AgentxAddressParse, Forms) {
  struct Case {
    const char* text;
    bool ok;
    bool tcp;
    const char* where;  // path or host
    uint16_t port;
  } cases[] = {
      {"/var/agentx/master", true, false, "/var/agentx/master", 0},
      {"unix:/run/agentx.sock", true, false, "/run/agentx.sock", 0},
      {"tcp:localhost:705", true, true, "localhost", 705},
      {"tcp:127.0.0.1:1705", true, true, "127.0.0.1", 1705},
      {"tcp:[::1]:705", true, true, "::1", 705},
      {"tcp:::1:705", false, false, "", 0},
      {"tcp:localhost", false, false, "", 0},
      {"tcp::705", false, false, "", 0},
      {"tcp:localhost:0", false, false, "", 0},
      {"tcp:localhost:65536", false, false, "", 0},
      {"tcp:localhost:7x5", false, false, "", 0},
      {"relative/path", false, false, "", 0},
      {"unix:relative", false, false, "", 0},
      {"", false, false, "", 0},
      {"udp:localhost:705", false, false, "", 0},
  };
  for (const Case& c : cases) {
    AgentxAddress a;
    ASSERT_EQ(agentx_parse_address(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.tcp, c.tcp) << c.text;
    EXPECT_STREQ(c.tcp ? a.host : a.path, c.where) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
  }
  // sun_path holds 107 characters and its terminator; a longer path is refused.
  std::string path = "/" + std::string(kAgentxMaxPath - 1, 'p');
  AgentxAddress a;
  EXPECT_TRUE(agentx_parse_address(path, &a));
  EXPECT_FALSE(agentx_parse_address(path + "p", &a));
  EXPECT_FALSE(agentx_parse_address(std::string_view("/a\0b", 4), &a));
}

bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A master listening on a UNIX socket in a temporary directory.
struct AgentxConnectionTest : ::testing::Test {
  CoreTempDir dir;
  std::string path = dir.File("master");
  int listener = -1;
  int master = -1;
  std::unique_ptr<AgentxConnection> c = std::make_unique<AgentxConnection>();

  void SetUp() override {
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener, 4), 0);
  }
  void TearDown() override {
    agentx_disconnect(*c);
    if (master >= 0) close(master);
    close(listener);
  }
  void Connect() {
    AgentxAddress a;
    ASSERT_TRUE(agentx_parse_address(path, &a));
    ASSERT_EQ(agentx_connect(*c, a), AgentxIo::Ok);
    ASSERT_GE(agentx_descriptor(*c), 0);
    master = accept(listener, nullptr, nullptr);
    ASSERT_GE(master, 0);
  }
  void MasterSends(const Bytes& b, std::size_t from = 0, std::size_t n = SIZE_MAX) {
    n = std::min(n, b.size() - from);
    ASSERT_EQ(write(master, b.data() + from, n), static_cast<ssize_t>(n));
  }
  // Receives until a PDU comes (waiting for the descriptor in between).
  AgentxIo Receive(std::span<const uint8_t>* pdu) {
    for (int i = 0; i < 50; ++i) {
      const AgentxIo r = agentx_receive(*c, pdu);
      if (r != AgentxIo::WouldBlock) return r;
      Readable(agentx_descriptor(*c), 100);
    }
    return AgentxIo::WouldBlock;
  }
  uint32_t PacketOf(std::span<const uint8_t> pdu) {
    AgentxHeader h;
    EXPECT_EQ(agentx_decode_header(pdu, &h), AgentxError::None);
    return h.packet_id;
  }
};

Bytes Response(uint32_t packet, bool network = true) {
  return Wire{network}.header(kAgentxResponse, 0, 3, 0, packet).u32(100).u16(0).u16(0).done();
}

TEST_F(AgentxConnectionTest, ExchangesPdusWithTheMaster) {
  Connect();
  uint8_t out[256];
  AgentxOid id;
  agentx_oid_from_text("1.3.6.1.4.1.646.12.2", &id);
  AgentxHeader h;
  h.packet_id = 1;
  const std::size_t n = agentx_encode_open(out, h, 5, id, "test");
  ASSERT_EQ(agentx_send(*c, {out, n}), AgentxIo::Ok);
  uint8_t got[256];
  ASSERT_TRUE(Readable(master, 2000));
  ASSERT_EQ(read(master, got, sizeof got), static_cast<ssize_t>(n));  // one PDU, whole
  EXPECT_EQ(std::memcmp(got, out, n), 0);

  // Three answers: one in two pieces, two in one write, one little-endian.
  Bytes both = Response(2);
  const Bytes third = Response(3, false);
  both.insert(both.end(), third.begin(), third.end());
  const Bytes first = Response(1);
  MasterSends(first, 0, 7);
  std::span<const uint8_t> pdu;
  EXPECT_EQ(agentx_receive(*c, &pdu), AgentxIo::WouldBlock);
  MasterSends(first, 7);
  MasterSends(both);
  for (uint32_t packet : {1u, 2u, 3u}) {
    ASSERT_EQ(Receive(&pdu), AgentxIo::Ok);
    EXPECT_EQ(PacketOf(pdu), packet);
  }
  EXPECT_EQ(agentx_receive(*c, &pdu), AgentxIo::WouldBlock);
}

TEST_F(AgentxConnectionTest, EndOfStreamAfterTheBufferedPdus) {
  Connect();
  Bytes two = Response(1);
  const Bytes second = Response(2);
  two.insert(two.end(), second.begin(), second.end());
  MasterSends(two);
  MasterSends(Response(3), 0, 10);  // cut off by the close
  close(master);
  master = -1;
  std::span<const uint8_t> pdu;
  ASSERT_EQ(Receive(&pdu), AgentxIo::Ok);
  EXPECT_EQ(PacketOf(pdu), 1u);
  ASSERT_EQ(Receive(&pdu), AgentxIo::Ok);
  EXPECT_EQ(PacketOf(pdu), 2u);
  EXPECT_EQ(Receive(&pdu), AgentxIo::Closed);
  EXPECT_EQ(agentx_descriptor(*c), -1);
  EXPECT_EQ(agentx_receive(*c, &pdu), AgentxIo::Closed);
  uint8_t ping[kAgentxHeaderSize] = {};
  EXPECT_EQ(agentx_send(*c, ping), AgentxIo::Closed);
}

TEST_F(AgentxConnectionTest, UnframableBytesBreakTheConnection) {
  Connect();
  MasterSends(Response(1));
  MasterSends(agentx_test::Hex("01 12 10 00  00000000 00000000 00000000 00000006"));
  std::span<const uint8_t> pdu;
  ASSERT_EQ(Receive(&pdu), AgentxIo::Ok);
  EXPECT_EQ(Receive(&pdu), AgentxIo::Broken);
  EXPECT_EQ(c->error, AgentxError::BadLength);
  EXPECT_EQ(agentx_descriptor(*c), -1);
}

TEST_F(AgentxConnectionTest, SendAfterTheMasterWentAway) {
  Connect();
  close(master);
  master = -1;
  uint8_t out[64];
  AgentxHeader h;
  h.type = kAgentxPing;
  const std::size_t n = agentx_encode_empty(out, h);
  // No SIGPIPE; the first or second send sees the reset.
  AgentxIo r = agentx_send(*c, {out, n});
  if (r == AgentxIo::Ok) r = agentx_send(*c, {out, n});
  EXPECT_EQ(r, AgentxIo::Closed);
  EXPECT_EQ(agentx_descriptor(*c), -1);
}

TEST_F(AgentxConnectionTest, NoMasterThere) {
  AgentxAddress a;
  ASSERT_TRUE(agentx_parse_address(dir.File("none"), &a));
  EXPECT_EQ(agentx_connect(*c, a), AgentxIo::Closed);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(agentx_descriptor(*c), -1);
}

TEST_F(AgentxConnectionTest, ReconnectingLeavesNoDescriptorBehind) {
  const int before = dup(0);
  close(before);
  Connect();
  for (int i = 0; i < 5; ++i) {
    close(master);
    Connect();
  }
  agentx_disconnect(*c);
  close(master);
  master = -1;
  const int after = dup(0);
  close(after);
  EXPECT_EQ(after, before);
}

TEST(AgentxConnectionTcp, ConnectsWithoutWaiting) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string port = std::to_string(ntohs(sin.sin_port));

  // A name stands for its IPv4 address: "localhost" reaches 127.0.0.1.
  auto c = std::make_unique<AgentxConnection>();
  AgentxAddress a;
  AgentxIo r;
  for (const std::string& text : {"tcp:127.0.0.1:" + port, "tcp:localhost:" + port}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(agentx_parse_address(text, &a));
    r = agentx_connect(*c, a);
    ASSERT_NE(r, AgentxIo::Closed);
    if (r == AgentxIo::WouldBlock) {
      EXPECT_TRUE(c->connecting);
      pollfd p{agentx_descriptor(*c), POLLOUT, 0};
      ASSERT_EQ(poll(&p, 1, 2000), 1);
      EXPECT_EQ(agentx_finish_connect(*c), AgentxIo::Ok);
    }
    EXPECT_FALSE(c->connecting);
    const int master = accept(listener, nullptr, nullptr);
    ASSERT_GE(master, 0);
    const Bytes ping = Wire{}.header(kAgentxPing, 0, 1, 0, 1).done();
    ASSERT_EQ(agentx_send(*c, ping), AgentxIo::Ok);
    uint8_t got[64];
    EXPECT_EQ(read(master, got, sizeof got), static_cast<ssize_t>(ping.size()));
    agentx_disconnect(*c);
    close(master);
  }

  // Nobody listening: the failure shows by the time the socket is writable.
  close(listener);
  r = agentx_connect(*c, a);
  if (r == AgentxIo::WouldBlock) {
    pollfd p{agentx_descriptor(*c), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    r = agentx_finish_connect(*c);
  }
  EXPECT_EQ(r, AgentxIo::Closed);
  EXPECT_EQ(agentx_descriptor(*c), -1);
}

}  // namespace
