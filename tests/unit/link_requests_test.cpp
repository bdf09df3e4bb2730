#include <chrono>

#include "link_fake_service.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A silent service: requests land on its socket and are never answered
// unless the test does so.
class IpcRequests : public IpcLinkTest {
 protected:
  void SetUp() override {
    IpcLinkTest::SetUp();
    ASSERT_GE(service_.fd, 0);
    ServicePortForTest() = htons(service_.port);
  }
  // The next request the service got, with the daemon's address.
  Message Request(sockaddr_in* from = nullptr) {
    Message m{};
    EXPECT_TRUE(service_.Receive(&m, from)) << "no request reached the service";
    return m;
  }
  UdpSocket service_{"127.0.0.1", 0};
};

}  // namespace

TEST_F(IpcRequests, SlotsAreTakenInTurnFromSlotOne) {
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 1);
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 2);
  for (int expected = 3; expected <= 29; ++expected)
    ASSERT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), expected);
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 0);  // wraps
  // Full: no slot, nothing sent.
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), -1);
  int sent = 0;
  Message m;
  while (service_.Receive(&m, nullptr, 100)) ++sent;
  EXPECT_EQ(sent, 30);

  // The search goes on after the slot taken last (0), skipping slots in use.
  RequestTableForTest()[5].InUse = false;
  RequestTableForTest()[17].InUse = false;
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 5);
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 17);
  RequestTableForTest()[3].InUse = false;
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), 3);
}

TEST_F(IpcRequests, PostBuildsTheMessageAndSendsItToTheNode) {
  const uint8_t data[4] = {1, 0, 0x2C, 0x01};
  int slot = PostIPCRequest(0, CMD_SET_SHUTDOWN_DELAY, data, 4, nullptr, 0, 0);
  ASSERT_GE(slot, 0);
  Message m = Request();
  EXPECT_EQ(m[kLinkMarker], 0xFE);
  EXPECT_EQ(m[kLinkStatus], 0);
  EXPECT_EQ(m[kLinkCommand], CMD_SET_SHUTDOWN_DELAY);
  EXPECT_EQ(0, std::memcmp(m.data() + kLinkPayload, data, 4));
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_PENDING);
  EXPECT_EQ(GetIPCRequestStatus(-1), IPC_TIMEOUT);
  EXPECT_EQ(GetIPCRequestStatus(30), IPC_TIMEOUT);
}

TEST_F(IpcRequests, SendFailureAndClosedModule) {
  PutText(Nodes[1] + kNodeAddress, "not-an-address");  // the broadcast address, refused
  int slot = PostIPCRequest(1, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_SENDFAIL);
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_TIMEOUT);  // delivered once
  EXPECT_EQ(PostIPCRequest(-1, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), -1);

  slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0);
  sockaddr_in daemon{};
  Request(&daemon);
  CloseIPCModule();
  EXPECT_EQ(PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), -1);
  CollectIPCReplies();  // does nothing, touches no descriptor
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);
}

// Replies are matched by command and by sender (address and service port);
// of two pending slots the lower one takes the reply.
TEST_F(IpcRequests, RepliesMatchCommandSenderAndLowestSlot) {
  std::array<uint8_t, 504> first{}, second{};
  int a = PostIPCRequest(0, CMD_STATUS_VECTOR, nullptr, 0, first.data(), 504, 0);
  int b = PostIPCRequest(0, CMD_STATUS_VECTOR, nullptr, 0, second.data(), 504, 0);
  sockaddr_in daemon{};
  Request(&daemon);
  Request();

  Message reply = MakeMessage(CMD_STATUS_VECTOR);
  reply[kLinkPayload] = 0x42;
  reply[kLinkPayload + 503] = 0x43;
  UdpSocket otherPort("127.0.0.1", 0);
  otherPort.SendTo(daemon, reply);                                // right address, wrong port
  service_.SendTo(daemon, MakeMessage(CMD_BATTERY_DATA));        // nobody asked
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[a].Status, IPC_PENDING);
  EXPECT_EQ(RequestTable[b].Status, IPC_PENDING);
  EXPECT_EQ(first[0], 0);

  service_.SendTo(daemon, reply);
  CollectIPCReplies();
  EXPECT_EQ(GetIPCRequestStatus(a), IPC_DONE);
  EXPECT_EQ(first[0], 0x42);
  EXPECT_EQ(first[503], 0x43);
  EXPECT_EQ(GetIPCRequestStatus(b), IPC_PENDING);
  EXPECT_EQ(second[0], 0);
  EXPECT_EQ(GetIPCRequestStatus(a), IPC_TIMEOUT);  // freed by the first query
}

TEST_F(IpcRequests, ReplyStatusBecomesTheSlotStatus) {
  struct Case {
    uint8_t replyStatus;
    int slotStatus;
  };
  for (const Case c : {Case{0, IPC_DONE}, Case{7, IPC_NOTREADY}, Case{12, IPC_TIMEOUT},
                       Case{13, IPC_SENDFAIL}, Case{99, 99}}) {
    uint8_t buffer[4] = {9, 9, 9, 9};
    int slot = PostIPCRequest(0, CMD_GET_SHUTDOWN_DELAY, nullptr, 0, buffer, 4, 0);
    sockaddr_in daemon{};
    Request(&daemon);
    Message reply = MakeMessage(CMD_GET_SHUTDOWN_DELAY, c.replyStatus);
    reply[kLinkPayload] = 1;
    service_.SendTo(daemon, reply);
    CollectIPCReplies();
    EXPECT_EQ(GetIPCRequestStatus(slot), c.slotStatus) << int(c.replyStatus);
    EXPECT_EQ(buffer[0], c.replyStatus == 0 ? 1 : 9) << "copied only on success";
  }
  // No reply buffer (a SET): done, nothing copied.
  int slot = PostIPCRequest(0, CMD_SET_SHUTDOWN_DELAY, nullptr, 0, nullptr, 0, 0);
  sockaddr_in daemon{};
  Request(&daemon);
  service_.SendTo(daemon, MakeMessage(CMD_SET_SHUTDOWN_DELAY));
  CollectIPCReplies();
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_DONE);
}

TEST_F(IpcRequests, DeadlineAndExpiryFollowTheCycleStamp) {
  CycleStampForTest() = 1000;
  RoundTripForTest()[0] = 3;
  int slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 2500);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(RequestTable[slot].Deadline, 1000 + 3 + 2 + 10);
  EXPECT_EQ(RequestTable[slot].Expiry, 1015 + 60);

  CycleStampForTest() = 1015;
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);
  CycleStampForTest() = 1016;
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[slot].Status, IPC_TIMEOUT);
  EXPECT_TRUE(RequestTable[slot].InUse);  // freed only by a later sweep
  CycleStampForTest() = 1075;
  CollectIPCReplies();
  EXPECT_TRUE(RequestTable[slot].InUse);
  CycleStampForTest() = 1076;
  CollectIPCReplies();
  EXPECT_FALSE(RequestTable[slot].InUse);
}

// The last, empty read pauses only while something is pending, and one
// collection pauses no longer than one receive pause even while stray
// datagrams keep arriving.
TEST_F(IpcRequests, CollectionPausesOnlyWhilePending) {
  LinkReceivePauseForTest() = 2000000;
  auto start = Clock::now();
  CollectIPCReplies();
  EXPECT_LT(SecondsSince(start), 0.5);

  LinkReceivePauseForTest() = 300000;
  int slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0);
  sockaddr_in daemon{};
  Request(&daemon);
  start = Clock::now();
  CollectIPCReplies();
  EXPECT_GE(SecondsSince(start), 0.25);
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);

  std::atomic<bool> flooding{true};
  std::thread stray([&] {
    UdpSocket other("127.0.0.1", 0);
    for (int i = 0; i < 100 && flooding; ++i) {
      other.SendTo(daemon, MakeMessage(CMD_UPS_IDENTITY));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  start = Clock::now();
  CollectIPCReplies();
  double took = SecondsSince(start);
  flooding = false;
  stray.join();
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);
}

// Before the first poll cycle the table's clock stands at 0; a start-up
// request ends by its real-time deadline.
TEST_F(IpcRequests, StartUpRequestsTimeOutOnTheRealClock) {
  UseTestClock(false);
  RoundTripForTest()[0] = 1;
  int slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 1000);
  EXPECT_EQ(RequestTable[slot].RealDeadline, 1000 + 1 + 1 + 10);
  TestClock::now = 1012;
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);
  TestClock::now = 1013;
  CollectIPCReplies();
  EXPECT_EQ(GetIPCRequestStatus(slot), IPC_TIMEOUT);

  // Once the main loop runs, only the cycle stamp counts.
  CycleStampForTest() = 5000;
  TestClock::now = 1000;
  slot = PostIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0);
  TestClock::now = 100000;
  CollectIPCReplies();
  EXPECT_EQ(RequestTable[slot].Status, IPC_PENDING);
}

TEST_F(IpcRequests, ExchangesEndWithTheirFinalStatus) {
  // A silent service: both exchanges give up by the real clock.
  UseTestClock(true);
  uint8_t buffer[147] = {};
  EXPECT_FALSE(RequestIPCData(0, CMD_UPS_IDENTITY, buffer, sizeof buffer));
  EXPECT_EQ(TransactIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, buffer, sizeof buffer, 0), IPC_TIMEOUT);
  for (const auto& s : RequestTable) EXPECT_FALSE(s.InUse);

  // No slot: one pass, then a time-out; RequestIPCData gives up as well.
  for (auto& s : RequestTableForTest()) s = RequestSlot{true, IPC_PENDING, 1 << 30, 1 << 30, 0, 0, nullptr, nullptr, 0, 1 << 30};
  EXPECT_EQ(TransactIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, nullptr, 0, 0), IPC_TIMEOUT);
  EXPECT_FALSE(RequestIPCData(0, CMD_UPS_IDENTITY, buffer, sizeof buffer));
  ResetRequestTable();

  // An answering service: data copied, not-ready is a failure.
  LinkRealClock = savedClock_;
  Message stale;
  while (service_.Receive(&stale, nullptr, 0)) {
  }
  std::atomic<uint8_t> answerStatus{0};
  std::thread answer([&] {
    for (int i = 0; i < 3; ++i) {
      sockaddr_in daemon{};
      Message m{};
      if (!service_.Receive(&m, &daemon, 5000)) return;
      Message reply = MakeMessage(m[kLinkCommand], answerStatus);
      PutText(reply.data() + kLinkPayload + 67, "UPS-7");
      service_.SendTo(daemon, reply);
      answerStatus = 7;
    }
  });
  EXPECT_TRUE(RequestIPCData(0, CMD_UPS_IDENTITY, buffer, sizeof buffer));
  EXPECT_STREQ(reinterpret_cast<char*>(buffer + 67), "UPS-7");
  EXPECT_FALSE(RequestIPCData(0, CMD_UPS_IDENTITY, buffer, sizeof buffer));
  EXPECT_EQ(TransactIPCRequest(0, CMD_UPS_IDENTITY, nullptr, 0, buffer, sizeof buffer, 0), IPC_NOTREADY);
  answer.join();
}
