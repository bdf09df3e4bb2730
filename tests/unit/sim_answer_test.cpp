#include "sim_test_support.h"

#include <random>

#include "platform/settings.h"
#include "upslink/logon.h"
#include "upslink/message.h"
#include "upslink/tables.h"
#include "platform/platform_test_seam.h"

namespace {

using Datagram = std::array<uint8_t, 512>;

constexpr const char* kHosts =
    "[host 127.0.0.2]\n"
    "role = 1\n"
    "name = server\n"
    "identity = UPS One\n"
    "battery_value = 123456\n"
    "battery_valid = 1\n"
    "delay = 5\n"
    "host_shutdown = 3\n"
    "status = 2 1\n"
    "status = 99 7\n"
    "word = 0 -2\n"
    "word = 100 0x01020304\n"
    "group = 0 server 127.0.0.2\n"
    "group = 64 far 127.0.1.64\n"
    "module = ups-monitor | 2.1 | 12/31/97 23:59:59 | watches\n"
    "module = notify | 1.4 | 01/02/03 04:05:06 | tells\n"
    "module_count = 3\n"
    "[host 127.0.0.3]\n"
    "role = 2\n"
    "server = 127.0.0.2\n"
    "record_address = 10.1.2.3\n"
    "battery = no\n"
    "get_delay = no\n"
    "set_delay = no\n"
    "modules = no\n";

class SimAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DaemonSettings;
    DaemonSettingsForTest().credential_index_key = 0x5C;
    DaemonSettingsForTest().credential_mask_key = 0xA3;
    config_ = SimParseOrFail(kHosts);
  }
  void TearDown() override { DaemonSettingsForTest() = saved_; }

  // The reply to `request` from host `host`, which must be a full 512-byte
  // message for the request's command.
  Datagram Ask(int host, const Datagram& request) {
    Datagram reply;
    EXPECT_EQ(SimExchange(*config_, host, request, reply), 512);
    EXPECT_EQ(reply[0], 0xFE);
    EXPECT_EQ(reply[2], request[2]);
    return reply;
  }
  Datagram Ask(int host, uint8_t command) { return Ask(host, SimRequest(command)); }

  Settings saved_;
  std::unique_ptr<SimConfig> config_;
};

std::string Text(const uint8_t* at, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(at), strnlen(reinterpret_cast<const char*>(at), size));
}

TEST_F(SimAnswer, LogonAnswersTheNodeRecordAndRecoversTheCommunity) {
  uint8_t credential[50] = {};
  std::memcpy(credential, "public", 6);
  ScrambleCredential(credential);
  const Datagram reply = Ask(0, SimRequest(CMD_LOGON, credential, sizeof credential));
  const uint8_t* record = reply.data() + 3;
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(record[kNodeRole], 1);
  EXPECT_EQ(Text(record + kNodeMemberName, 32), "server");
  EXPECT_EQ(Text(record + kNodeAddress, kNodeAddressSize), "127.0.0.2");
  EXPECT_EQ(Text(record + kNodeServerAddress, kNodeServerAddressSize), "127.0.0.2");
  EXPECT_EQ(record[kNodeHasBatteryData], 1);
  EXPECT_EQ(record[kNodeHasShutdownDelay], 1);
  EXPECT_EQ(record[kNodeCanSetShutdownDelay], 1);
  EXPECT_EQ(record[kNodeHasModuleTable], 1);
  // Nothing else of the record is set.
  for (int i = 0; i < kNodeRole; ++i) ASSERT_EQ(record[i], 0) << i;
  EXPECT_STREQ(config_->hosts[0].counters.logon_community, "public");
  EXPECT_TRUE(config_->hosts[0].counters.logon_seen);

  const Datagram member = Ask(1, SimRequest(CMD_LOGON, credential, sizeof credential));
  EXPECT_EQ(member[3 + kNodeRole], 2);
  EXPECT_EQ(Text(member.data() + 3 + kNodeAddress, kNodeAddressSize), "10.1.2.3");
  EXPECT_EQ(Text(member.data() + 3 + kNodeServerAddress, kNodeServerAddressSize), "127.0.0.2");
  EXPECT_EQ(member[3 + kNodeHasBatteryData] | member[3 + kNodeHasShutdownDelay] |
                member[3 + kNodeCanSetShutdownDelay] | member[3 + kNodeHasModuleTable],
            0);

  // The daemon's start-up credential: 50 zero bytes before the transform.
  uint8_t empty[50] = {};
  ScrambleCredential(empty);
  Ask(0, SimRequest(CMD_LOGON, empty, sizeof empty));
  EXPECT_STREQ(config_->hosts[0].counters.logon_community, "");
}

TEST_F(SimAnswer, GroupEntriesByIndex) {
  struct Case {
    uint16_t index;
    uint8_t present;
    const char* name;
    const char* address;
  } cases[] = {
      {0, 1, "server", "127.0.0.2"},
      {1, 0, "", ""},
      {64, 1, "far", "127.0.1.64"},  // indexes past 63 are served too
      {0xFFFF, 0, "", ""},
  };
  for (const Case& c : cases) {
    uint8_t entry[74] = {};
    entry[0] = static_cast<uint8_t>(c.index);
    entry[1] = static_cast<uint8_t>(c.index >> 8);
    const Datagram reply = Ask(0, SimRequest(CMD_GROUP_HOST, entry, sizeof entry));
    EXPECT_EQ(reply[1], 0);
    EXPECT_EQ(SimWireU16(reply.data() + 3), c.index);
    EXPECT_EQ(reply[3 + 2], c.present) << c.index;
    EXPECT_EQ(Text(reply.data() + 3 + 3, 32), c.name);
    EXPECT_EQ(Text(reply.data() + 3 + 35, 39), c.address);
    EXPECT_EQ(config_->hosts[0].counters.group_index_last, c.index);
  }
}

TEST_F(SimAnswer, DataCommandsInTheirWireLayout) {
  Datagram reply = Ask(0, CMD_UPS_IDENTITY);
  EXPECT_EQ(reply[3 + 66], 1);
  EXPECT_EQ(Text(reply.data() + 3 + 67, 80), "UPS One");

  reply = Ask(0, CMD_STATUS_VECTOR);
  EXPECT_EQ(reply[3 + 2], 1);
  EXPECT_EQ(reply[3 + 99], 7);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 100), -2);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 500), 0x01020304);
  EXPECT_EQ(reply[3 + 500], 0x04);  // little-endian on the wire

  reply = Ask(0, CMD_BATTERY_DATA);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[3 + 6], 1);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 124), 123456);

  reply = Ask(0, CMD_HOST_SHUTDOWN);
  EXPECT_EQ(SimWireU16(reply.data() + 3), 0);
  EXPECT_EQ(SimWireU16(reply.data() + 3 + 2), 3);

  reply = Ask(0, CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(reply[3], 1);
  EXPECT_EQ(SimWireU16(reply.data() + 3 + 2), 5);
}

TEST_F(SimAnswer, SetDelayIsAppliedAndSeenByTheNextGet) {
  const uint8_t disable[4] = {0, 0, 0x2C, 0x01};  // off, 300
  Datagram reply = Ask(0, SimRequest(CMD_SET_SHUTDOWN_DELAY, disable, 4));
  EXPECT_EQ(reply[1], 0);
  reply = Ask(0, CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(reply[3], 0);
  const uint8_t enable[4] = {1, 0, 0xFF, 0xFF};
  Ask(0, SimRequest(CMD_SET_SHUTDOWN_DELAY, enable, 4));
  reply = Ask(0, CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(reply[3], 1);
  EXPECT_EQ(SimWireU16(reply.data() + 3 + 2), 65535);
  const SimCounters& counters = config_->hosts[0].counters;
  EXPECT_TRUE(counters.setdelay_seen);
  EXPECT_EQ(std::memcmp(counters.setdelay_bytes, enable, 4), 0);
  EXPECT_EQ(counters.per_command[CMD_SET_SHUTDOWN_DELAY], 2u);
}

TEST_F(SimAnswer, ModuleCountAndRecords) {
  Datagram reply = Ask(0, CMD_MODULE_COUNT);
  EXPECT_EQ(reply[1], 0);
  uint16_t count;
  std::memcpy(&count, reply.data() + 3, 2);  // host order: no conversion row
  EXPECT_EQ(count, 3);

  auto record_request = [](uint16_t index) {
    uint8_t data[466] = {};
    std::memcpy(data, &index, 2);
    return SimRequest(CMD_MODULE_RECORD, data, sizeof data);
  };
  reply = Ask(0, record_request(1));
  EXPECT_EQ(reply[1], 0);
  const uint8_t* record = reply.data() + 3 + 2;
  EXPECT_EQ(Text(record + kModuleName, kModuleNameSize), "notify");
  EXPECT_EQ(Text(record + kModuleVersion, kModuleVersionSize), "1.4");
  EXPECT_EQ(Text(record + kModuleDate, kModuleDateSize), "01/02/03 04:05:06");
  EXPECT_EQ(Text(record + kModulePurpose, kModulePurposeSize), "tells");
  // The count names three, the file lists two: index 2 fails, as past the count.
  EXPECT_NE(Ask(0, record_request(2))[1], 0);
  EXPECT_NE(Ask(0, record_request(3))[1], 0);
  EXPECT_EQ(config_->hosts[0].counters.module_index_last, 3);
}

TEST_F(SimAnswer, RefusedCommandsCarryAStatusAndNoData) {
  const uint8_t set[4] = {1, 0, 9, 0};
  const Datagram requests[] = {SimRequest(CMD_BATTERY_DATA), SimRequest(CMD_GET_SHUTDOWN_DELAY),
                               SimRequest(CMD_SET_SHUTDOWN_DELAY, set, 4),
                               SimRequest(CMD_MODULE_COUNT), SimRequest(CMD_MODULE_RECORD)};
  for (const Datagram& request : requests) {
    const Datagram reply = Ask(1, request);  // the host without these capabilities
    EXPECT_EQ(reply[1], 1) << int(request[2]);
    for (int i = 3; i < 512; ++i) ASSERT_EQ(reply[i], 0) << int(request[2]) << " at " << i;
  }
  EXPECT_FALSE(config_->hosts[1].delay_enabled);  // the refused set changed nothing
  for (const uint8_t unknown : {0x00, 0x03, 0x40, 0x59, 0xFF})
    EXPECT_EQ(Ask(0, unknown)[1], 1) << int(unknown);
}

TEST_F(SimAnswer, DatagramsThatAreNoRequestGetNoAnswer) {
  const Datagram good = SimRequest(CMD_STATUS_VECTOR);
  uint8_t big[600] = {0xFE, 0, CMD_STATUS_VECTOR};
  uint8_t reply[512];
  const std::pair<const uint8_t*, std::size_t> bad[] = {
      {good.data(), 0}, {good.data(), 1}, {good.data(), 3}, {good.data(), 511}, {big, 513},
      {big, sizeof big}};
  for (const auto& [data, size] : bad)
    EXPECT_EQ(SimAnswerRequest(*config_, 0, data, size, reply), -1) << size;
  Datagram wrong_marker = good;
  wrong_marker[0] = 0xFD;
  EXPECT_EQ(SimAnswerRequest(*config_, 0, wrong_marker.data(), 512, reply), -1);
  EXPECT_EQ(SimAnswerRequest(*config_, 7, good.data(), 512, reply), -1);  // no such host
  EXPECT_EQ(config_->hosts[0].counters.malformed, 7u);
  EXPECT_EQ(config_->hosts[0].counters.requests, 0u);
}

TEST_F(SimAnswer, OverridesSilenceAndGarbage) {
  SimHost& host = config_->hosts[0];
  Datagram reply;
  host.answer_status[CMD_STATUS_VECTOR] = IPC_NOTREADY;
  host.answer_remaining[CMD_STATUS_VECTOR] = 2;
  EXPECT_EQ(Ask(0, CMD_STATUS_VECTOR)[1], IPC_NOTREADY);
  reply = Ask(0, CMD_STATUS_VECTOR);
  EXPECT_EQ(reply[1], IPC_NOTREADY);
  EXPECT_EQ(reply[3 + 2], 0);  // a failure carries no data
  reply = Ask(0, CMD_STATUS_VECTOR);  // the counted override has lapsed
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[3 + 2], 1);
  EXPECT_EQ(Ask(0, CMD_BATTERY_DATA)[1], 0);  // other commands were never touched

  host.silent = true;
  EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_LOGON), reply), -1);
  EXPECT_EQ(host.counters.per_command[CMD_LOGON], 1u);  // counted all the same
  host.silent = false;

  host.garbage = true;
  const int lengths[] = {1, 3, 200, 512, 512, 0, 1};
  for (const int length : lengths) {
    EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_STATUS_VECTOR), reply), length);
    if (length == 512) {
      EXPECT_TRUE(reply[2] == CMD_STATUS_VECTOR || reply[2] == (CMD_STATUS_VECTOR ^ 0x80));
    }
  }
}

TEST_F(SimAnswer, RandomDatagramsAreAnsweredOrDroppedNeverMore) {
  std::mt19937 random(1234);
  uint8_t datagram[600];
  uint8_t reply[512];
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = round % 3 == 0 ? 512 : random() % sizeof datagram;
    for (auto& byte : datagram) byte = static_cast<uint8_t>(random());
    if (round % 2 == 0) datagram[0] = 0xFE;
    const int host = static_cast<int>(random() % 2);
    const int answer = SimAnswerRequest(*config_, host, datagram, size, reply);
    if (size == 512 && datagram[0] == 0xFE) {
      ASSERT_EQ(answer, 512);
      ASSERT_EQ(reply[2], datagram[2]);
    } else {
      ASSERT_EQ(answer, -1);
    }
  }
}

}  // namespace
