#include <chrono>
#include <filesystem>
#include <string>

#include "upslink/logon.h"
#include "link_fake_service.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class IpcEndpoints : public IpcLinkTest {};

}  // namespace

TEST_F(IpcEndpoints, UdpEndpointsAndSenderCheck) {
  EXPECT_EQ(IPCTransport, LinkTransportKind::Udp);
  EXPECT_NE(RequestEndpoint, LogonEndpoint);
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(LogonEndpoint, SOL_SOCKET, SO_BROADCAST, &on, &len);
  EXPECT_EQ(on, 1);
  EXPECT_GT(std::strlen(HostAddress), 0u);
  EXPECT_GT(std::strlen(MachineName), 0u);

  // The service's socket: a reply from this host counts only from a bound one.
  UdpSocket service("127.0.0.1", 0);
  ASSERT_GE(service.fd, 0);
  ServicePortForTest() = htons(service.port);
  LinkSender s{};
  s.in = Ipv4("127.0.0.1", service.port);
  EXPECT_TRUE(SenderIs(s, "127.0.0.1"));
  EXPECT_FALSE(SenderIs(s, "127.0.0.2"));
  EXPECT_FALSE(SenderIs(s, "127.0.0.1x"));
  EXPECT_FALSE(SenderIs(s, ""));
  s.in = Ipv4("127.0.0.1", static_cast<uint16_t>(service.port + 1));
  EXPECT_FALSE(SenderIs(s, "127.0.0.1"));
}

TEST_F(IpcEndpoints, ReceivePausesOnlyWhileEmpty) {
  UdpSocket peer("127.0.0.1", 0);
  const sockaddr_in daemon = EndpointAddress(RequestEndpoint);
  Message buffer;
  buffer.fill(0xAA);
  LinkSender sender{};

  // A datagram shorter than a message is a message; nothing of the buffer's
  // earlier contents survives past its end.
  Message shortOne = MakeMessage(CMD_UPS_IDENTITY, 3);
  peer.SendTo(daemon, shortOne, 5);
  ASSERT_TRUE(peer.fd >= 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReceiveLinkMessageNow(RequestEndpoint, buffer.data(), &sender), 1);
  EXPECT_EQ(buffer[kLinkStatus], 3);
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(buffer[511], 0);
  EXPECT_EQ(ntohs(sender.in.sin_port), peer.port);

  LinkReceivePauseForTest() = 100000;
  auto start = Clock::now();
  EXPECT_EQ(ReceiveIPCMessage(RequestEndpoint, buffer.data(), &sender), 0);
  EXPECT_GE(SecondsSince(start), 0.09);

  // A datagram arriving during the pause ends it and is read.
  LinkReceivePauseForTest() = 2000000;
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer.SendTo(daemon, MakeMessage(CMD_STATUS_VECTOR));
  });
  start = Clock::now();
  EXPECT_EQ(ReceiveIPCMessage(RequestEndpoint, buffer.data(), &sender), 1);
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(buffer[kLinkCommand], CMD_STATUS_VECTOR);
  late.join();
}

// The UNIX transport: one socket at a fresh /tmp/ux7 name carries both
// kinds of exchange to the service socket, whatever address is given.
class IpcUnixTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseIPCModule();
    dir_ = std::filesystem::temp_directory_path() / ("ipc-unix-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    servicePath_ = (dir_ / "s.ux7").string();
    service_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", servicePath_.c_str());
    ASSERT_EQ(bind(service_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SetUnixServicePath(servicePath_.c_str());
    ForceUnixTransport(true);
    LinkReceivePauseForTest() = 20000;
    PollTickForTest() = 1000;
    MachineNameForTest()[0] = HostAddressForTest()[0] = 0;
    ASSERT_EQ(InitIPCModule(), 0);
    ASSERT_TRUE(AllocateNodes());
    for (auto* r : Nodes) std::memset(r, 0, kNodeRecordSize);
    PutText(Nodes[0] + kNodeAddress, "10.9.9.9");
    NodeCountForTest() = 1;
  }
  void TearDown() override {
    std::string own = UnixOwnPath();
    CloseIPCModule();
    if (!own.empty()) unlink(own.c_str());
    close(service_);
    std::filesystem::remove_all(dir_);
    ForceUnixTransport(false);
    SetUnixServicePath(kServiceSocketPath);
    LinkReceivePauseForTest() = 2000000;
    ResetPace();
  }
  // The next request at the service, and the daemon's address.
  bool Request(Message* m, sockaddr_un* from) {
    pollfd p{service_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    socklen_t len = sizeof *from;
    return recvfrom(service_, m->data(), m->size(), 0, reinterpret_cast<sockaddr*>(from), &len) > 0;
  }
  void Answer(const sockaddr_un& to, const Message& m) {
    sendto(service_, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  std::filesystem::path dir_;
  std::string servicePath_;
  int service_ = -1;
};

TEST_F(IpcUnixTransport, OneSocketToTheServicePath) {
  EXPECT_EQ(IPCTransport, LinkTransportKind::Unix);
  EXPECT_EQ(LogonEndpoint, RequestEndpoint);
  EXPECT_EQ(std::string(UnixOwnPath()).rfind("/tmp/ux7", 0), 0u);
  EXPECT_EQ(std::strlen(UnixOwnPath()), 14u);
  EXPECT_STREQ(HostAddress, "");
  EXPECT_STREQ(MachineName, "");

  uint8_t buffer[147] = {};
  int slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, buffer, sizeof buffer, 0);
  Message m{};
  sockaddr_un daemon{};
  ASSERT_TRUE(Request(&m, &daemon));
  EXPECT_EQ(m[kLinkCommand], CMD_UPS_IDENTITY);
  EXPECT_STREQ(daemon.sun_path, UnixOwnPath());

  // Another local socket is not the service.
  int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Message reply = MakeMessage(CMD_UPS_IDENTITY);
  reply[kLinkPayload] = 0x31;
  sendto(other, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&daemon), sizeof daemon);
  close(other);
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);

  Answer(daemon, reply);
  CollectIPCReplies();
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_DONE);
  EXPECT_EQ(buffer[0], 0x31);
}

// The collector reads the shared socket: a logon answer it meets is kept
// for the logon, and a table reply the logon meets goes to the table.
TEST_F(IpcUnixTransport, LogonAndTableShareTheSocket) {
  uint8_t identity[147] = {};
  int slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, identity, sizeof identity, 0);
  Message m{};
  sockaddr_un daemon{};
  ASSERT_TRUE(Request(&m, &daemon));

  Message logon = MakeMessage(CMD_LOGON);
  logon[kLinkPayload + kNodeRole] = 0;
  PutText(logon.data() + kLinkPayload + kNodeAddress, "10.9.9.9");
  Answer(daemon, logon);
  CollectIPCReplies();
  Message kept{};
  LinkSender from{};
  ASSERT_TRUE(TakeLogonStash(kept.data(), &from));
  EXPECT_EQ(kept[kLinkCommand], CMD_LOGON);
  EXPECT_TRUE(SenderIs(from, "any"));

  // A whole logon: the service sends the table reply first, then the answer.
  std::thread service([&] {
    Message request{};
    sockaddr_un to{};
    if (!Request(&request, &to)) return;
    Message reply = MakeMessage(CMD_UPS_IDENTITY);
    reply[kLinkPayload] = 0x44;
    Answer(to, reply);
    Answer(to, logon);
  });
  EXPECT_EQ(LogonToServer("192.0.2.1"), 0);
  service.join();
  EXPECT_EQ(NodeCount, 1);
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_DONE);
  EXPECT_EQ(identity[0], 0x44);
}
