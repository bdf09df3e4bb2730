/*
 * Runs the module-table fetch and the startup fetch against a fake UDP service, then checks the
 * global tables they fill. A test sets flags in Nodes[0], hands Start a handler, calls the fetch,
 * and reads the globals and the service's request log. The flags must be set before the fetch,
 * because they decide which commands are sent at all, and the handler must be running by then,
 * since it gives the answers.
 */
#include <string>

#include "monitor/fetch.h"
#include "upslink/modules.h"
#include "link_fake_service.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

// A server whose answers are set per command: status and payload.
class IpcFetch : public IpcLinkTest {
 protected:
  void SetUp() override {
    IpcLinkTest::SetUp();
    ASSERT_TRUE(service_.Ready());
    // The seam holds the port in network byte order, so the fake's port is converted here.
    ServicePortForTest() = htons(service_.Port());
  }
  void TearDown() override {
    service_.Stop();
    IpcLinkTest::TearDown();
  }
  void Start(FakeService::Handler handler) { service_.Start(std::move(handler)); }
  // The comparison adds 1 or 0 per logged request. A result of 0 proves that a command was not
  // sent, which the capability tests rely on.
  int Requests(uint8_t command) {
    int n = 0;
    for (const auto& r : service_.Log()) n += r.command == command;
    return n;
  }
  // Reads up to the first NUL, so the field must be terminated.
  static std::string Text(const uint8_t* at) { return reinterpret_cast<const char*>(at); }

  FakeService service_{{"127.0.0.1"}};
};

// Module records answer with their index in the name; the count is given.
FakeService::Handler ModuleServer(uint16_t count, int failingIndex = -1) {
  // Captures by copy, because the handler runs long after ModuleServer has returned.
  return [=](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    Message reply = MakeMessage(request[kLinkCommand]);
    if (request[kLinkCommand] == CMD_MODULE_COUNT) {
      PutHostU16(reply.data() + kLinkPayload, count);
    } else if (request[kLinkCommand] == CMD_MODULE_RECORD) {
      // The index is the first thing in the request's payload; the record in the reply starts 2
      // bytes into its payload.
      int index = GetHostU16(request.data() + kLinkPayload);
      // Only the status marks the refusal. The name is still filled in below, so a fetch that
      // stored a refused record would be caught.
      if (index == failingIndex) reply[kLinkStatus] = 5;
      std::string name = "module " + std::to_string(index);
      PutText(reply.data() + kLinkPayload + 2 + kModuleName, name.c_str());
      PutText(reply.data() + kLinkPayload + 2 + kModuleDate, "01/02/03 04:05:06");
    }
    at.SendTo(from, reply);
  };
}

}  // namespace

TEST_F(IpcFetch, ModuleCountAboveTheTableIsClamped) {
  Nodes[0][kNodeHasModuleTable] = 1;
  // The server claims 12 modules but the table holds 10: the count is stored as 10 and only
  // indices 0 to 9 are asked for.
  Start(ModuleServer(12));
  EXPECT_TRUE(FetchModuleTable());
  EXPECT_EQ(ModuleCount, 10);
  EXPECT_EQ(Requests(CMD_MODULE_RECORD), 10);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(Text(ModuleTable[i].data() + kModuleName), "module " + std::to_string(i));
  EXPECT_EQ(Text(ModuleTable[9].data() + kModuleDate), "01/02/03 04:05:06");
}

TEST_F(IpcFetch, FailedModuleRecordEndsTheFetch) {
  Nodes[0][kNodeHasModuleTable] = 1;
  // Record 0 arrives, record 1 is refused and record 2 is not asked for, which makes 2 requests.
  // The count of 3 stays although the fetch failed.
  Start(ModuleServer(3, 1));
  EXPECT_FALSE(FetchModuleTable());
  EXPECT_EQ(ModuleCount, 3);
  EXPECT_EQ(Text(ModuleTable[0].data()), "module 0");
  for (int i = 1; i < 3; ++i)
    for (uint8_t b : ModuleTable[i]) ASSERT_EQ(b, 0) << "record " << i;
  EXPECT_EQ(Requests(CMD_MODULE_RECORD), 2);
}

TEST_F(IpcFetch, NoModulesOrNoModuleTable) {
  Start(ModuleServer(0));
  EXPECT_FALSE(FetchModuleTable());  // flag clear: nothing asked
  EXPECT_EQ(Requests(CMD_MODULE_COUNT), 0);
  Nodes[0][kNodeHasModuleTable] = 1;
  EXPECT_TRUE(FetchModuleTable());
  EXPECT_EQ(ModuleCount, 0);
  EXPECT_EQ(Requests(CMD_MODULE_RECORD), 0);
}

TEST_F(IpcFetch, StartupFetchFillsTheUpsState) {
  Nodes[0][kNodeHasBatteryData] = 1;
  Nodes[0][kNodeHasShutdownDelay] = 1;
  // A non-zero fill shows that a refused status vector is cleared and not left as it was.
  StatusVectorForTest().fill(0x77);
  Start([](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    Message reply = MakeMessage(request[kLinkCommand]);
    uint8_t* p = reply.data() + kLinkPayload;
    switch (request[kLinkCommand]) {
      case CMD_UPS_IDENTITY:
        p[66] = 1;
        PutText(p + 67, "Rack UPS");
        break;
      case CMD_STATUS_VECTOR:
        reply[kLinkStatus] = 5;  // refused
        break;
      case CMD_BATTERY_DATA:
        // Byte 6 marks the battery value at 124 as valid; 123456 / 100 is cut to 1234.
        p[6] = 1;
        PutWireI32(p + 124, 123456);
        break;
      case CMD_GET_SHUTDOWN_DELAY:
        p[0] = 0;  // no automatic delay
        PutWireU16(p + 2, 30);
        break;
    }
    at.SendTo(from, reply);
  });
  StartupFetch();
  EXPECT_STREQ(UpsState.UpsName, "Rack UPS");
  for (std::size_t i = 0; i < StatusVector.size(); ++i) {
    ASSERT_EQ(StatusVector[i], 0) << i;
    ASSERT_EQ(PreviousStatusVector[i], 0) << i;
  }
  EXPECT_EQ(UpsState.EstimatedBatteryLife, 1234);
  EXPECT_EQ(UpsState.AutoShutdownDelay, -1);
  EXPECT_EQ(Requests(CMD_MODULE_COUNT), 0);
}

TEST_F(IpcFetch, StartupFetchWithoutCapabilities) {
  // The preset 45 shows that the fetch itself sets -1 when the node has no shutdown delay.
  UpsStateForTest().AutoShutdownDelay = 45;
  Start([](const UdpSocket& at, const Message& request, const sockaddr_in& from) {
    Message reply = MakeMessage(request[kLinkCommand]);
    // This byte goes into whichever reply is sent. In the identity record it lies inside the name
    // field, but byte 66 is 0, so no name is taken.
    reply[kLinkPayload + 100] = 0x21;
    at.SendTo(from, reply);
  });
  StartupFetch();
  EXPECT_EQ(StatusVector[100], 0x21);
  EXPECT_EQ(PreviousStatusVector, StatusVector);
  EXPECT_EQ(UpsState.EstimatedBatteryLife, -1);
  EXPECT_EQ(UpsState.AutoShutdownDelay, -1);
  EXPECT_EQ(Requests(CMD_BATTERY_DATA), 0);
  EXPECT_EQ(Requests(CMD_GET_SHUTDOWN_DELAY), 0);
  EXPECT_EQ(UpsState.UpsNameKnown, 0);  // identity without the name flag
}
