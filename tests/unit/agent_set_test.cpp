// SET of the poll frequency and the automatic shutdown delay.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "upslink/endpoints.h"
#include "upslink/requests.h"
#include "upslink/message.h"
#include "agent/set.h"
#include "agent_mib_support.h"

namespace {

struct PostedRequest {
  int calls = 0;
  int node = -2;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  bool replyBuffer = true;
  int replySize = -1;
  int wait = -1;
};
PostedRequest Posted;
int PostResult = 0;

int FakePost(int node, uint8_t command, const uint8_t* data, int length, uint8_t* replyBuffer,
             int replySize, int wait) {
  ++Posted.calls;
  Posted.node = node;
  Posted.command = command;
  Posted.data.assign(data, data + length);
  Posted.replyBuffer = replyBuffer != nullptr;
  Posted.replySize = replySize;
  Posted.wait = wait;
  return PostResult;
}

Value Integer(int64_t n) {
  Value v;
  v.tag = kTagInteger;
  v.integer = n;
  return v;
}

class SmuxSetTest : public SmuxObjectsTest {
 protected:
  void SetUp() override {
    SmuxObjectsTest::SetUp();
    char dirTemplate[] = "/tmp/zelsetXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    std::memcpy(savedCfgPath_, AgentCfgPath, sizeof AgentCfgPath);
    std::snprintf(AgentCfgPath, sizeof AgentCfgPath, "%s/zelagent.cfg", dir_.c_str());
    PollCount = 10;
    CurrentServer = 0;
    NodeCount = 1;
    Nodes[0][kNodeCanSetShutdownDelay] = 1;
    UpsState.AutoShutdownDelay = 5;
    Posted = PostedRequest{};
    PostResult = 3;
    post_shutdown_delay_request = FakePost;
  }
  void TearDown() override {
    post_shutdown_delay_request = PostIPCRequest;
    std::memcpy(AgentCfgPath, savedCfgPath_, sizeof AgentCfgPath);
    std::filesystem::remove_all(dir_);
    SmuxObjectsTest::TearDown();
  }

  const SnmpPdu& Set(const std::vector<std::pair<Oid, Value>>& bindings) {
    auto pdu = std::make_unique<SnmpPdu>();
    pdu->type = kPduSet;
    pdu->request_id = 9;
    for (const auto& [name, value] : bindings) {
      pdu->bindings[pdu->count].name = name;
      pdu->bindings[pdu->count++].value = value;
    }
    sent_ = *pdu;
    AnswerPdu(pdu.get(), kPduSet);
    EXPECT_EQ(CapturedResponses::calls, 1);
    CapturedResponses::calls = 0;
    const SnmpPdu& r = *CapturedResponses::last;
    // The bindings go back as they came, whatever happened.
    EXPECT_EQ(r.count, sent_.count);
    for (int i = 0; i < r.count; ++i) {
      EXPECT_EQ(oid_cmp(r.bindings[i].name, sent_.bindings[i].name), 0);
      EXPECT_EQ(r.bindings[i].value.tag, sent_.bindings[i].value.tag);
      EXPECT_EQ(r.bindings[i].value.integer, sent_.bindings[i].value.integer);
    }
    return r;
  }

  std::vector<uint8_t> CfgBytes() const {
    std::ifstream in(AgentCfgPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_;
  char savedCfgPath_[kPathStore] = {};
  SnmpPdu sent_;
};

const Oid kPollFreq = UpsOid({4, 1, 0});
const Oid kDelay = UpsOid({2, 4, 0});

TEST_F(SmuxSetTest, PollFrequencyIsAppliedAndWritten) {
  const SnmpPdu& r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(r.error_index, 0);
  EXPECT_EQ(PollCount, 50);
  const std::vector<uint8_t> bytes = CfgBytes();
  ASSERT_EQ(bytes.size(), 4u);
  int32_t stored = 0;
  std::memcpy(&stored, bytes.data(), 4);
  EXPECT_EQ(stored, 50);
  EXPECT_EQ(Ask(kPduGet, {kPollFreq}).bindings[0].value.integer, 50);

  // Named without its instance it is set all the same.
  EXPECT_EQ(Set({{UpsOid({4, 1}), Integer(1)}}).error_status, 0);
  EXPECT_EQ(PollCount, 1);
}

TEST_F(SmuxSetTest, PollFrequencyBelowOneIsRefused) {
  for (int64_t value : {0, -5}) {
    SCOPED_TRACE(value);
    const SnmpPdu& r = Set({{kPollFreq, Integer(value)}});
    EXPECT_EQ(r.error_status, 3);
    EXPECT_EQ(r.error_index, 1);
    EXPECT_EQ(PollCount, 10);
    EXPECT_FALSE(std::filesystem::exists(AgentCfgPath));
  }
}

TEST_F(SmuxSetTest, UnwritableSettingsKeepTheOldPollFrequency) {
  std::snprintf(AgentCfgPath, sizeof AgentCfgPath, "%s/missing/zelagent.cfg", dir_.c_str());
  const SnmpPdu& r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.error_status, 5);
  EXPECT_EQ(r.error_index, 1);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(Ask(kPduGet, {kPollFreq}).bindings[0].value.integer, 10);
}

TEST_F(SmuxSetTest, ValueOfTheWrongTypeIsBadValue) {
  Value text;
  text.tag = kTagOctetString;
  text.octets.len = 2;
  text.octets.bytes[0] = '5';
  text.octets.bytes[1] = '0';
  EXPECT_EQ(Set({{kPollFreq, text}}).error_status, 3);
  EXPECT_EQ(Set({{kDelay, Value{}}}).error_status, 3);  // NULL
  EXPECT_EQ(Set({{kPollFreq, Integer(int64_t{1} << 32)}}).error_status, 3);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(Posted.calls, 0);
}

TEST_F(SmuxSetTest, ShutdownDelayIsPostedToTheCurrentServer) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> data;  // host order in bytes 2-3
  };
  const uint16_t sixteen = 16, one = 1;
  std::vector<uint8_t> d16 = {1, 0, 0, 0}, d1 = {1, 0, 0, 0};
  std::memcpy(d16.data() + 2, &sixteen, 2);
  std::memcpy(d1.data() + 2, &one, 2);
  const Case cases[] = {{16, d16}, {1, d1}, {-1, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Posted = PostedRequest{};
    const SnmpPdu& r = Set({{kDelay, Integer(c.value)}});
    EXPECT_EQ(r.error_status, 0);
    EXPECT_EQ(UpsState.AutoShutdownDelay, c.value);
    EXPECT_EQ(Ask(kPduGet, {kDelay}).bindings[0].value.integer, c.value);
    ASSERT_EQ(Posted.calls, 1);
    EXPECT_EQ(Posted.node, 0);
    EXPECT_EQ(Posted.command, CMD_SET_SHUTDOWN_DELAY);
    EXPECT_EQ(Posted.data, c.data);
    EXPECT_FALSE(Posted.replyBuffer);
    EXPECT_EQ(Posted.replySize, 0);
    EXPECT_EQ(Posted.wait, 0);
  }
  PostResult = 0;  // slot 0 is a slot
  EXPECT_EQ(Set({{kDelay, Integer(4)}}).error_status, 0);
}

TEST_F(SmuxSetTest, ShutdownDelayRefusals) {
  struct Case {
    const char* what;
    int64_t value;
    int server;
    uint8_t allowed;
    int postResult;
    int status;
  };
  const Case cases[] = {
      {"zero", 0, 0, 1, 3, 3},
      {"seventeen", 17, 0, 1, 3, 3},
      {"minus two", -2, 0, 1, 3, 3},
      {"no server yet", 10, -1, 1, 3, 3},
      {"server does not allow it", 10, 0, 0, 3, 3},
      {"no request slot", 10, 0, 1, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurrentServer = c.server;
    Nodes[0][kNodeCanSetShutdownDelay] = c.allowed;
    PostResult = c.postResult;
    UpsState.AutoShutdownDelay = 5;
    const SnmpPdu& r = Set({{kDelay, Integer(c.value)}});
    EXPECT_EQ(r.error_status, c.status);
    EXPECT_EQ(r.error_index, 1);
    EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  }
}

TEST_F(SmuxSetTest, RealRequestTableRefusesWhileTheLinkIsClosed) {
  const bool wasOpen = IPCInitialised;
  IPCInitialised = false;
  post_shutdown_delay_request = PostIPCRequest;
  EXPECT_EQ(Set({{kDelay, Integer(3)}}).error_status, 5);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  IPCInitialised = wasOpen;
}

TEST_F(SmuxSetTest, EarlierBindingsStayAppliedWhenALaterOneFails) {
  const SnmpPdu& r = Set({{kPollFreq, Integer(60)}, {kDelay, Integer(17)}, {kPollFreq, Integer(70)}});
  EXPECT_EQ(r.error_status, 3);
  EXPECT_EQ(r.error_index, 2);
  EXPECT_EQ(PollCount, 60);
}

TEST_F(SmuxSetTest, ObjectsThatCannotBeSetAreNoSuchName) {
  for (const Oid& name : {UpsOid({2, 2, 0}), UpsOid({1, 1, 0}), UpsOid({9, 0}), UpsOid(),
                          UpsOid({3, 1, 1, 1})}) {
    SCOPED_TRACE(OidText(name));
    NodeCount = 2;
    const SnmpPdu& r = Set({{kPollFreq, Integer(20)}, {name, Integer(1)}});
    EXPECT_EQ(r.error_status, 2);
    EXPECT_EQ(r.error_index, 2);
  }
  EXPECT_EQ(PollCount, 20);
}

TEST_F(SmuxSetTest, EmptySetAndFailedResponse) {
  const SnmpPdu& r = Set({});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(r.error_index, 0);
  EXPECT_EQ(SmuxDescriptor, 5);
  CapturedResponses::result = -1;
  Set({{kPollFreq, Integer(30)}});
  EXPECT_EQ(SmuxDescriptor, -1);
  EXPECT_EQ(PollCount, 30);
}

TEST_F(SmuxSetTest, SetMethodChecksOperationAndTag) {
  ObjectInstance* oi = name2inst(kPollFreq);
  ASSERT_NE(oi, nullptr);
  VarBind v;
  v.name = kPollFreq;
  v.value = Integer(40);
  EXPECT_EQ(set_ups_scalar(oi, &v, AgentOperation::Get), 5);
  EXPECT_EQ(PollCount, 10);
  ObjectInstance other = *name2inst(UpsOid({2, 2, 0}));
  EXPECT_EQ(set_ups_scalar(&other, &v, AgentOperation::SetApply), 2);  // a tag that cannot be set
}

}  // namespace
