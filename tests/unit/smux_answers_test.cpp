// The SMUX session's answers in SNMPv1 terms (RFC 2576) over the agent
// core's SNMPv2 outcomes: an exception fails the request at its binding
// with noSuchName, SET statuses map down, a GET-NEXT ends with the view it
// was asked of, and a response that cannot be sent forgets the session.
#include <cstdio>
#include <filesystem>

#include "agent_fixture.h"
#include "platform/paths.h"
#include "smux/codec/smux_codec.h"
#include "smux/session.h"
#include "platform/platform_test_seam.h"
#include "smux/smux_test_seam.h"

namespace {

struct CapturedResponses {
  static inline std::unique_ptr<SnmpPdu> last;
  static inline int calls = 0;
  static inline int result = 0;
  static int Sink(SnmpPdu* pdu) {
    ++calls;
    *last = *pdu;
    return result;
  }
};

class SmuxAnswers : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    CapturedResponses::last = std::make_unique<SnmpPdu>();
    CapturedResponses::calls = 0;
    CapturedResponses::result = 0;
    send_smux_response = CapturedResponses::Sink;
    SmuxDescriptorForTest() = 5;  // any open session: only a failed response changes it
    char dirTemplate[] = "/tmp/zelsmuxXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    std::memcpy(savedCfgPath_, AgentCfgPath, sizeof AgentCfgPath);
    std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/zelagent.cfg", dir_.c_str());
    PollCountForTest() = 10;
  }
  void TearDown() override {
    send_smux_response = smux_response;
    SmuxDescriptorForTest() = -1;
    std::memcpy(AgentCfgPathForTest(), savedCfgPath_, sizeof AgentCfgPathForTest());
    std::filesystem::remove_all(dir_);
    AgentCoreTest::TearDown();
  }

  // A request PDU as the session decodes it, answered; what was sent back.
  static const SnmpPdu& Answer(uint8_t type, const std::vector<std::pair<Oid, Value>>& bindings) {
    auto pdu = std::make_unique<SnmpPdu>();
    pdu->type = type;
    pdu->request_id = 77;
    for (const auto& [name, value] : bindings) {
      pdu->bindings[pdu->count].name = name;
      pdu->bindings[pdu->count++].value = value;
    }
    CapturedResponses::calls = 0;
    answer_smux_request(pdu.get(), type == kPduGetNext ? AgentOperation::GetNext
                                   : type == kPduSet   ? AgentOperation::SetApply
                                                       : AgentOperation::Get);
    EXPECT_EQ(CapturedResponses::calls, 1);
    const SnmpPdu& r = *CapturedResponses::last;
    EXPECT_EQ(r.request_id, 77);
    EXPECT_EQ(r.count, pdu->count);
    return r;
  }
  static const SnmpPdu& Ask(uint8_t type, const std::vector<Oid>& names) {
    std::vector<std::pair<Oid, Value>> bindings;
    for (const Oid& n : names) bindings.emplace_back(n, Value{});
    return Answer(type, bindings);
  }

  std::string dir_;
  char savedCfgPath_[kPathStore] = {};
};

// The first binding that is not a value fails the request: noSuchName, its
// index, that binding as it came; the bindings after it are not answered.
TEST_F(SmuxAnswers, AnExceptionFailsTheRequestAtItsBinding) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<Oid> names;
    int index;
    const char* firstAnswered;  // the first binding's name in the answer
  };
  const Case cases[] = {
      {"no such instance", kPduGet, {UpsOid({1, 1, 0}), UpsOid({2, 2}), UpsOid({2, 1, 0})}, 2,
       "1.3.6.1.4.1.646.12.2.1.1.0"},
      {"no such object", kPduGet, {UpsOid({1, 1, 0}), UpsOid({9, 0}), UpsOid({2, 1, 0})}, 2,
       "1.3.6.1.4.1.646.12.2.1.1.0"},
      {"a node without a value", kPduGet, {UpsOid({2}), UpsOid({1, 1, 0})}, 1,
       "1.3.6.1.4.1.646.12.2.2"},
      {"end of the view", kPduGetNext,
       {UpsOid({1, 1, 0}), UpsOid({4, 2, 1, 5, 2}), UpsOid({2, 1, 0})}, 2,
       "1.3.6.1.4.1.646.12.2.1.2.0"},
      {"past the view", kPduGetNext, {UpsOid({5}), UpsOid({1, 1, 0})}, 1, "1.3.6.1.4.1.646.12.2.5"},
  };
  ModuleCountForTest() = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SnmpPdu& r = Ask(c.type, c.names);
    EXPECT_EQ(r.error_status, kNoSuchName);
    EXPECT_EQ(r.error_index, c.index);
    EXPECT_EQ(OidText(r.bindings[0].name), c.firstAnswered);
    const VarBind& failed = r.bindings[c.index - 1];
    EXPECT_EQ(OidText(failed.name), OidText(c.names[c.index - 1]));
    EXPECT_EQ(failed.value.tag, kTagNull);
    for (std::size_t after = c.index; after < c.names.size(); ++after) {
      EXPECT_EQ(OidText(r.bindings[after].name), OidText(c.names[after]));
      EXPECT_EQ(r.bindings[after].value.tag, kTagNull);  // not reached
    }
  }
}

// snmpd asks a peer one registration at a time and goes on to the next
// itself: a GET-NEXT ends with the view the name lies in, or the first one
// after it.
TEST_F(SmuxAnswers, GetNextEndsWithTheViewItIsAskedOf) {
  StartWithStandardView();
  const Oid lastStandard = MakeOid({1, 3, 6, 1, 2, 1, 33, 1, 9, 7, 0});
  const SnmpPdu& last = Ask(kPduGetNext, {lastStandard});
  EXPECT_EQ(last.error_status, kNoSuchName);
  EXPECT_EQ(last.error_index, 1);
  EXPECT_EQ(OidText(last.bindings[0].name), OidText(lastStandard));

  const SnmpPdu& between = Ask(kPduGetNext, {MakeOid({1, 3, 6, 1, 2, 1, 34})});
  EXPECT_EQ(between.error_status, kNoError);
  EXPECT_EQ(OidText(between.bindings[0].name), OidText(UpsOid({1, 1, 0})));
}

// The core's SET statuses as an SNMPv1 peer answers them; the bindings go
// back as they came, whatever happened.
TEST_F(SmuxAnswers, SetStatusesMapDownToSnmpV1) {
  struct Case {
    const char* what;
    Oid name;
    Value value;
    void (*stage)();
    int coreStatus;
    int v1Status;
  };
  const auto noStage = [] {};
  const Case cases[] = {
      {"applied", UpsOid({4, 1, 0}), Integer(30), noStage, kNoError, kNoError},
      {"wrongValue", UpsOid({4, 1, 0}), Integer(0), noStage, kWrongValue, kBadValue},
      {"wrongType", UpsOid({4, 1, 0}), Text("30"), noStage, kWrongType, kBadValue},
      {"inconsistentValue", UpsOid({2, 4, 0}), Integer(10), [] { CurrentServerForTest() = -1; },
       kInconsistentValue, kBadValue},
      {"notWritable", UpsOid({2, 2, 0}), Integer(1), noStage, kNotWritable, kNoSuchName},
      {"noCreation", UpsOid({9, 0}), Integer(1), noStage, kNoCreation, kNoSuchName},
      {"genErr", UpsOid({4, 1, 0}), Integer(30),
       [] { std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "/nonexistent/zelagent.cfg"); },
       kGenErr, kGenErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.stage();
    EXPECT_EQ(Set({{c.name, c.value}}).answer.status, c.coreStatus);
    Rollback();
    const SnmpPdu& r = Answer(kPduSet, {{c.name, c.value}});
    EXPECT_EQ(r.error_status, c.v1Status);
    EXPECT_EQ(r.error_index, c.v1Status == kNoError ? 0 : 1);
    EXPECT_EQ(OidText(r.bindings[0].name), OidText(c.name));
    EXPECT_EQ(r.bindings[0].value.tag, c.value.tag);
    EXPECT_EQ(r.bindings[0].value.integer, c.value.integer);
    EXPECT_EQ(OctetText(r.bindings[0].value), OctetText(c.value));
    Rollback();
    std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/zelagent.cfg", dir_.c_str());
  }
}

TEST_F(SmuxAnswers, EmptyRequestIsAnsweredWithoutError) {
  for (uint8_t type : {kPduGet, kPduGetNext, kPduSet}) {
    SCOPED_TRACE(static_cast<int>(type));
    const SnmpPdu& r = Ask(type, {});
    EXPECT_EQ(r.error_status, kNoError);
    EXPECT_EQ(r.error_index, 0);
    EXPECT_EQ(r.count, 0);
  }
  EXPECT_EQ(SmuxDescriptor, 5);
}

// The next serve starts a new session; a SET is applied all the same.
TEST_F(SmuxAnswers, FailedResponseForgetsTheSession) {
  CapturedResponses::result = -1;
  Ask(kPduGet, {UpsOid({1, 1, 0})});
  EXPECT_EQ(SmuxDescriptor, -1);

  SmuxDescriptorForTest() = 5;
  Answer(kPduSet, {{UpsOid({4, 1, 0}), Integer(30)}});
  EXPECT_EQ(SmuxDescriptor, -1);
  EXPECT_EQ(PollCount, 30);
}

}  // namespace
