/*
 * Runs LogonToServer against a fake UDP service on loopback addresses and checks the node table,
 * LogonRole, ThisHostIndex and the log of requests. A logon test hands Serve a handler that plays
 * the server, answering with records from LogonAnswer and GroupHostAnswer. The fixture pins both
 * credential keys and restores the settings afterwards, because they are shared by the whole test
 * process. Tests that read the log stop the service first.
 */
#include <map>

#include "hostagent/community.h"
#include "platform/settings.h"
#include "upslink/logon.h"
#include "link_fake_service.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

// A NodeRecord answer to a logon.
Message LogonAnswer(int role, const char* address, const char* serverAddress = "") {
  Message m = MakeMessage(CMD_LOGON);
  uint8_t* record = m.data() + kLinkPayload;
  // Role 0 is a stand-alone server, 1 a group server, 2 one that names another server to log on
  // to. LogonRole uses other numbers: it becomes 1 after role 0 and 2 after role 1.
  record[kNodeRole] = static_cast<uint8_t>(role);
  PutText(record + kNodeAddress, address);
  PutText(record + kNodeServerAddress, serverAddress);
  record[kNodeHasBatteryData] = 1;
  return m;
}

Message GroupHostAnswer(int index, const char* host) {
  Message m = MakeMessage(CMD_GROUP_HOST);
  uint8_t* entry = m.data() + kLinkPayload;
  PutHostU16(entry, static_cast<uint16_t>(index));
  // An index without a host still gets an answer, carrying the index but leaving entry[2] without
  // its 1.
  if (host != nullptr) {
    entry[2] = 1;
    PutText(entry + 35, host);
  }
  return m;
}

class IpcLogon : public IpcLinkTest {
 protected:
  void SetUp() override {
    IpcLinkTest::SetUp();
    AgentCommunityForTest()[0] = 0;
    savedSettings_ = DaemonSettings;
    DaemonSettingsForTest().credential_index_key = 0x5A;
    DaemonSettingsForTest().credential_mask_key = 0xC3;
  }
  void TearDown() override {
    DaemonSettingsForTest() = savedSettings_;
    IpcLinkTest::TearDown();
  }
  // Starts the service and points the link at its port.
  void Serve(FakeService& service, FakeService::Handler handler) {
    ASSERT_TRUE(service.Ready()) << "cannot bind the loopback addresses";
    ServicePortForTest() = htons(service.Port());
    service.Start(std::move(handler));
  }
  std::string NodeAddress(int node) {
    char out[70];
    CopyField(Nodes[node], kNodeAddress, kNodeAddressSize, out, sizeof out);
    return out;
  }
  Settings savedSettings_{};
};

}  // namespace

TEST(IpcCredential, ScrambleMatchesTheServiceInverse) {
  const Settings saved = DaemonSettings;
  DaemonSettingsForTest().credential_index_key = 0x5A;
  DaemonSettingsForTest().credential_mask_key = 0xC3;
  uint8_t field[50] = {};
  ScrambleCredential(field);
  // Byte arithmetic wraps: 0 - 0x5A is 0xA6, and 0xA6 ^ 0xC3 is 0x65. For the next byte, 1 ^ 0x5A
  // is 0x5B, which gives 0xA5 and then 0x66.
  EXPECT_EQ(field[0], 0x65);  // (0 - (0 ^ 0x5A)) ^ 0xC3
  EXPECT_EQ(field[1], 0x66);  // (0 - (1 ^ 0x5A)) ^ 0xC3
  UnscrambleCredential(field);
  for (uint8_t b : field) ASSERT_EQ(b, 0);

  // Keys from both ends of the byte range. With both keys zero the byte's position still takes
  // part, so that pair is not a plain copy.
  for (auto [index, mask] : {std::pair{0, 0}, std::pair{0xFF, 0x01}, std::pair{0x37, 0xFF}}) {
    DaemonSettingsForTest().credential_index_key = static_cast<uint8_t>(index);
    DaemonSettingsForTest().credential_mask_key = static_cast<uint8_t>(mask);
    uint8_t text[50];
    // Values wrap past 255 (200, 237, then 274 becomes 18), so the subtraction also has to borrow.
    for (int i = 0; i < 50; ++i) text[i] = static_cast<uint8_t>(i * 37 + 200);
    uint8_t copy[50];
    std::memcpy(copy, text, 50);
    ScrambleCredential(copy);
    UnscrambleCredential(copy);
    EXPECT_EQ(0, std::memcmp(copy, text, 50)) << index << "/" << mask;
  }
  DaemonSettingsForTest() = saved;
}

TEST_F(IpcLogon, StandAloneServer) {
  FakeService service({"127.0.0.1"});
  std::array<uint8_t, 50> credential{};
  Serve(service, [&](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    std::memcpy(credential.data(), request.data() + kLinkPayload, 50);
    at.SendTo(from, LogonAnswer(0, "127.0.0.1"));
  });
  EXPECT_EQ(LogonToServer("127.0.0.1"), 0);
  service.Stop();
  EXPECT_EQ(NodeCount, 1);
  EXPECT_EQ(LogonRole, 1);
  EXPECT_EQ(ThisHostIndex, 0);
  EXPECT_EQ(NodeAddress(0), "127.0.0.1");
  EXPECT_EQ(Nodes[0][kNodeHasBatteryData], 1);
  EXPECT_EQ(RoundTrip[0], 0);
  // The start-up credential: the transform of 50 zero bytes.
  UnscrambleCredential(credential.data());
  for (uint8_t b : credential) EXPECT_EQ(b, 0);
  // A role 0 answer ends the logon: no second logon and no group enumeration follow.
  EXPECT_EQ(service.Log().size(), 1u);
}

TEST_F(IpcLogon, RedirectionFollowsTheNamedServer) {
  FakeService service({"127.0.0.1", "127.0.0.2"});
  Serve(service, [](const UdpSocket& at, const Message&, const sockaddr_in& from) {
    if (at.ip == "127.0.0.1")
      at.SendTo(from, LogonAnswer(2, "127.0.0.1", "127.0.0.2"));
    else
      at.SendTo(from, LogonAnswer(0, "127.0.0.2"));
  });
  EXPECT_EQ(LogonToServer("127.0.0.1"), 0);
  service.Stop();
  EXPECT_EQ(NodeCount, 1);
  EXPECT_EQ(NodeAddress(0), "127.0.0.2");
  // The node entry moves to the second server, while ThisHostAddress holds the first one's
  // address.
  EXPECT_STREQ(ThisHostAddress, "127.0.0.1");
  EXPECT_EQ(LogonRole, 1);
  auto log = service.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].host, "127.0.0.2");
}

// Silence, a refusal, and answers that are not from the service (another
// port) or not logon answers all end in no server.
TEST_F(IpcLogon, NoServerWithoutAProperAnswer) {
  UseTestClock(true);
  FakeService service({"127.0.0.1"});
  // Same address as the service but a port chosen by the kernel, so only the port tells the two
  // apart.
  UdpSocket impostor("127.0.0.1", 0);
  enum Mode { kSilent, kRefusal, kOtherPort, kOtherCommand };
  // Atomic because the handler reads it while the test body changes it between logons.
  std::atomic<int> mode{kSilent};
  Serve(service, [&](const UdpSocket& at, const Message&, const sockaddr_in& from) {
    Message answer = LogonAnswer(0, "127.0.0.1");
    switch (mode) {
      case kRefusal:
        answer[kLinkStatus] = 5;
        at.SendTo(from, answer);
        break;
      case kOtherPort:
        impostor.SendTo(from, answer);
        break;
      case kOtherCommand:
        at.SendTo(from, GroupHostAnswer(0, "127.0.0.1"));
        break;
    }
  });
  for (int m : {kSilent, kRefusal, kOtherPort, kOtherCommand}) {
    mode = m;
    EXPECT_EQ(LogonToServer("127.0.0.1"), IPC_NOSERVER) << "mode " << m;
    EXPECT_EQ(NodeCount, 0);
  }
}

// A group server: its own entry is not added twice, a member of another
// server is left out, a stale answer for another index or with another
// command never becomes an entry, and this host's record sets ThisHostIndex.
TEST_F(IpcLogon, GroupEnumerationTakesOnlyMatchingAnswers) {
  // The host ending in .9 is served on purpose. It appears only in the bad answers for index 1 and
  // would answer a logon, so a client that believed such an answer would gain a visible extra
  // node.
  FakeService service({"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.9"});
  const std::map<int, const char*> members = {
      {0, "127.0.0.1"}, {1, "127.0.0.2"}, {2, "127.0.0.3"}, {3, "127.0.0.4"}};
  Serve(service, [&](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    if (request[kLinkCommand] == CMD_LOGON) {
      if (at.ip == "127.0.0.1") at.SendTo(from, LogonAnswer(1, "127.0.0.1", "127.0.0.1"));
      if (at.ip == "127.0.0.2") at.SendTo(from, LogonAnswer(0, "127.0.0.2", "127.0.0.1"));
      if (at.ip == "127.0.0.3") at.SendTo(from, LogonAnswer(0, "127.0.0.3", "127.0.0.7"));
      if (at.ip == "127.0.0.4") at.SendTo(from, LogonAnswer(0, "127.0.0.4", "127.0.0.1"));
      if (at.ip == "127.0.0.9") at.SendTo(from, LogonAnswer(0, "127.0.0.9", "127.0.0.1"));
      return;
    }
    int index = GetHostU16(request.data() + kLinkPayload);
    // Both bad answers go out before the proper one, so the client has to discard them and go on
    // reading to find the second host.
    if (index == 1) {
      at.SendTo(from, GroupHostAnswer(9, "127.0.0.9"));  // stale: another index
      Message wrongCommand = GroupHostAnswer(1, "127.0.0.9");
      wrongCommand[kLinkCommand] = CMD_LOGON;
      at.SendTo(from, wrongCommand);
    }
    auto found = members.find(index);
    // Indexes 4 to 63 get an answer without a host, which the enumeration must pass over rather
    // than stop at.
    at.SendTo(from, GroupHostAnswer(index, found != members.end() ? found->second : nullptr));
  });
  std::snprintf(ThisHostAddressForTest(), sizeof ThisHostAddressForTest(), "%s", "127.0.0.4");

  EXPECT_EQ(LogonToServer("127.0.0.1"), 0);
  service.Stop();
  EXPECT_EQ(LogonRole, 2);
  ASSERT_EQ(NodeCount, 3);
  EXPECT_EQ(NodeAddress(0), "127.0.0.1");
  EXPECT_EQ(NodeAddress(1), "127.0.0.2");
  // Index 3 lands in node 2, because the host at index 2 named another server and took no place.
  EXPECT_EQ(NodeAddress(2), "127.0.0.4");
  EXPECT_EQ(ThisHostIndex, 2);

  int indexRequests = 0;
  for (const auto& r : service.Log()) {
    EXPECT_NE(r.host, "127.0.0.9");
    if (r.command == CMD_GROUP_HOST) {
      EXPECT_EQ(r.host, "127.0.0.1");
      // Indexes are asked in rising order from 0, once each.
      EXPECT_EQ(r.index, indexRequests);
      ++indexRequests;
    }
  }
  EXPECT_EQ(indexRequests, 64);
}

TEST_F(IpcLogon, GroupEnumerationStopsWhenTheTableIsFull) {
  std::vector<std::string> hosts = {"127.0.0.1"};
  // Index n is answered with hosts[n + 1], since hosts[0] is the group server itself. That offers
  // 64 members for the 63 places left.
  for (int i = 0; i < 64; ++i) hosts.push_back("127.0.1." + std::to_string(i + 1));
  FakeService service(hosts);
  Serve(service, [&](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    if (request[kLinkCommand] == CMD_LOGON) {
      at.SendTo(from, LogonAnswer(at.ip == "127.0.0.1" ? 1 : 0, at.ip.c_str(), "127.0.0.1"));
      return;
    }
    int index = GetHostU16(request.data() + kLinkPayload);
    at.SendTo(from, GroupHostAnswer(index, hosts[static_cast<std::size_t>(index) + 1].c_str()));
  });
  EXPECT_EQ(LogonToServer("127.0.0.1"), 0);
  service.Stop();
  EXPECT_EQ(NodeCount, 64);
  EXPECT_EQ(NodeAddress(63), "127.0.1.63");
  int indexRequests = 0;
  for (const auto& r : service.Log()) indexRequests += r.command == CMD_GROUP_HOST;
  // The server takes node 0 and indexes 0 to 62 fill nodes 1 to 63, so index 63 is not asked.
  EXPECT_EQ(indexRequests, 63);
}
