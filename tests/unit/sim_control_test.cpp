#include "sim_test_support.h"

#include "upslink/message.h"

namespace {

using Datagram = std::array<uint8_t, 512>;

class SimControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = SimParseOrFail(
        "[host 127.0.0.2]\n"
        "role = 1\n"
        "delay = 5\n"
        "[host 127.0.0.3]\n");
  }
  // The reply of host 0 to `command`.
  Datagram Ask(uint8_t command, int host = 0) {
    Datagram reply;
    SimExchange(*config_, host, SimRequest(command), reply);
    return reply;
  }
  std::unique_ptr<SimConfig> config_;
};

TEST_F(SimControlTest, SettingsChangeTheAnswers) {
  EXPECT_EQ(SimRun(*config_, "set-byte 127.0.0.2 2 1"), "ok\n");
  EXPECT_EQ(SimRun(*config_, "set-word 127.0.0.2 100 -1"), "ok\n");
  Datagram reply = Ask(CMD_STATUS_VECTOR);
  EXPECT_EQ(reply[3 + 2], 1);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 500), -1);

  EXPECT_EQ(SimRun(*config_, "set-battery 127.0.0.2 999950"), "ok\n");  // valid by default
  reply = Ask(CMD_BATTERY_DATA);
  EXPECT_EQ(reply[3 + 6], 1);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 124), 999950);
  SimRun(*config_, "set-battery 127.0.0.2 -150 0");
  reply = Ask(CMD_BATTERY_DATA);
  EXPECT_EQ(reply[3 + 6], 0);
  EXPECT_EQ(SimWireI32(reply.data() + 3 + 124), -150);

  SimRun(*config_, "set-delay 127.0.0.2 off");
  EXPECT_EQ(Ask(CMD_GET_SHUTDOWN_DELAY)[3], 0);
  SimRun(*config_, "set-delay 127.0.0.2 12");
  reply = Ask(CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(reply[3], 1);
  EXPECT_EQ(SimWireU16(reply.data() + 3 + 2), 12);

  SimRun(*config_, "set-hostshutdown 127.0.0.2 9");
  EXPECT_EQ(SimWireU16(Ask(CMD_HOST_SHUTDOWN).data() + 3 + 2), 9);

  SimRun(*config_, "set-identity 127.0.0.2 Big UPS  2");
  reply = Ask(CMD_UPS_IDENTITY);
  EXPECT_EQ(reply[3 + 66], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 3 + 67), "Big UPS  2");
  SimRun(*config_, "set-identity 127.0.0.2 off");
  EXPECT_EQ(Ask(CMD_UPS_IDENTITY)[3 + 66], 0);
}

TEST_F(SimControlTest, AnswerSilentAndGarbageSwitches) {
  EXPECT_EQ(SimRun(*config_, "answer 127.0.0.2 status 7"), "ok\n");
  EXPECT_EQ(SimRun(*config_, "answer 127.0.0.2 U 12 1"), "ok\n");
  EXPECT_EQ(SimRun(*config_, "answer 127.0.0.2 0x54 3"), "ok\n");
  EXPECT_EQ(SimValue(SimRun(*config_, "show 127.0.0.2"), "answer"), "2:7,84:3,85:12:1");
  EXPECT_EQ(Ask(CMD_STATUS_VECTOR)[1], 7);
  EXPECT_EQ(Ask(CMD_STATUS_VECTOR)[1], 7);
  EXPECT_EQ(Ask(CMD_GET_SHUTDOWN_DELAY)[1], 12);
  EXPECT_EQ(Ask(CMD_GET_SHUTDOWN_DELAY)[1], 0);
  SimRun(*config_, "answer 127.0.0.2 status 0");
  EXPECT_EQ(Ask(CMD_STATUS_VECTOR)[1], 0);

  Datagram reply;
  SimRun(*config_, "silent all on");
  EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_LOGON), reply), -1);
  EXPECT_EQ(SimExchange(*config_, 1, SimRequest(CMD_LOGON), reply), -1);
  SimRun(*config_, "silent 127.0.0.3 off");
  EXPECT_EQ(SimExchange(*config_, 1, SimRequest(CMD_LOGON), reply), 512);
  SimRun(*config_, "silent all off");

  SimRun(*config_, "garbage 127.0.0.2 on");
  EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_STATUS_VECTOR), reply), 1);
  SimRun(*config_, "garbage 127.0.0.2 off");
  SimRun(*config_, "garbage 127.0.0.2 on");  // starts the cycle afresh
  EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_STATUS_VECTOR), reply), 1);
  SimRun(*config_, "garbage 127.0.0.2 off");
  EXPECT_EQ(SimExchange(*config_, 0, SimRequest(CMD_STATUS_VECTOR), reply), 512);
}

TEST_F(SimControlTest, ShowReportsCountsAndTheLastRequests) {
  SimHost& host = config_->hosts[0];
  Ask(CMD_STATUS_VECTOR);
  Ask(CMD_STATUS_VECTOR);
  Ask(0x77);
  const uint8_t set[4] = {1, 0, 0x0A, 0x00};
  Datagram reply;
  SimExchange(*config_, 0, SimRequest(CMD_SET_SHUTDOWN_DELAY, set, 4), reply);
  uint8_t short_datagram[4] = {0xFE};
  SimAnswerRequest(*config_, 0, short_datagram, sizeof short_datagram, reply.data());
  host.counters.logon_seen = true;  // a community with bytes that need escaping
  std::memcpy(host.counters.logon_community, "a\\b\nc\x7f", 7);

  const std::string shown = SimRun(*config_, "show 127.0.0.2");
  ASSERT_EQ(shown.compare(0, 3, "ok\n"), 0) << shown;
  struct Expect {
    const char* key;
    const char* value;
  } expected[] = {
      {"host", "127.0.0.2"},        {"role", "1"},           {"requests", "4"},
      {"malformed", "1"},           {"count.status", "2"},   {"count.setdelay", "1"},
      {"count.logon", "0"},         {"count.other", "1"},    {"setdelay_last", "01000a00"},
      {"delay_minutes", "10"},      {"logon_seen", "1"},     {"logon_community", "a\\\\b\\x0ac\\x7f"},
      {"group_index_last", "-1"},   {"status_bytes", ""},    {"silent", "0"},
  };
  for (const Expect& e : expected) EXPECT_EQ(SimValue(shown, e.key), e.value) << e.key;
  // Every line after the first is key=value.
  std::size_t start = shown.find('\n') + 1;
  while (start < shown.size()) {
    const std::size_t end = shown.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_NE(shown.substr(start, end - start).find('='), std::string::npos);
    start = end + 1;
  }

  EXPECT_EQ(SimRun(*config_, "reset-counts 127.0.0.3"), "ok\n");
  EXPECT_EQ(SimValue(SimRun(*config_, "show 127.0.0.2"), "requests"), "4");
  EXPECT_EQ(SimRun(*config_, "reset-counts"), "ok\n");
  const std::string after = SimRun(*config_, "show 127.0.0.2");
  EXPECT_EQ(SimValue(after, "requests"), "0");
  EXPECT_EQ(SimValue(after, "setdelay_last"), "");
  EXPECT_EQ(SimValue(after, "logon_seen"), "0");
  EXPECT_EQ(SimValue(after, "module_index_last"), "-1");
}

TEST_F(SimControlTest, HostsQuitAndErrors) {
  EXPECT_EQ(SimRun(*config_, "hosts"), "ok\ncount=2\nhosts=127.0.0.2 127.0.0.3\n");
  SimControlResult result;
  SimControl(*config_, "  quit  ", &result);
  EXPECT_TRUE(result.quit);
  SimControl(*config_, "hosts", &result);
  EXPECT_FALSE(result.quit);

  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"frobnicate", "error unknown command 'frobnicate' (try help)\n"},
      {"show", "error unknown host ''\n"},
      {"show all", "error unknown host 'all'\n"},
      {"show 127.0.0.9", "error unknown host '127.0.0.9'\n"},
      {"show 127.0.0.2 x", "error usage: show HOST\n"},
      {"set-byte", "error usage: set-byte HOST INDEX(0..99) VALUE(0..255)\n"},
      {"set-byte 127.0.0.2 100 1", "error usage: set-byte HOST INDEX(0..99) VALUE(0..255)\n"},
      {"set-byte 127.0.0.2 1 256", "error usage: set-byte HOST INDEX(0..99) VALUE(0..255)\n"},
      {"set-byte 127.0.0.2 1 1 1", "error usage: set-byte HOST INDEX(0..99) VALUE(0..255)\n"},
      {"set-word 127.0.0.2 101 1", "error usage: set-word HOST INDEX(0..100) VALUE\n"},
      {"set-battery 127.0.0.2 x", "error usage: set-battery HOST VALUE [VALID]\n"},
      {"set-delay 127.0.0.2 65536", "error usage: set-delay HOST MINUTES|off\n"},
      {"set-delay 127.0.0.2 5 6", "error usage: set-delay HOST MINUTES|off\n"},
      {"set-hostshutdown 127.0.0.2", "error usage: set-hostshutdown HOST MINUTES\n"},
      {"set-identity 127.0.0.2", "error usage: set-identity HOST off|TEXT\n"},
      {"answer 127.0.0.2 nosuch 7", "error usage: answer HOST COMMAND STATUS [COUNT]\n"},
      {"answer 127.0.0.2 2", "error usage: answer HOST COMMAND STATUS [COUNT]\n"},
      {"silent 127.0.0.2 maybe", "error usage: silent HOST on|off\n"},
      {"garbage nohost on", "error unknown host 'nohost'\n"},
      {"reset-counts 127.0.0.2 x", "error usage: reset-counts [HOST]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimRun(*config_, c.line), c.answer) << c.line;
  // Refused commands change nothing.
  EXPECT_EQ(config_->hosts[0].status_bytes[1], 0);
  EXPECT_TRUE(config_->hosts[0].delay_enabled);
  EXPECT_EQ(config_->hosts[0].delay_minutes, 5);

  const std::string long_identity = "set-identity 127.0.0.2 " + std::string(81, 'x');
  EXPECT_EQ(SimRun(*config_, long_identity.c_str()), "error identity longer than 80 characters\n");
}

}  // namespace
