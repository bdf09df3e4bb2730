// GET and GET-NEXT of the vxlUps objects.
#include "agent_mib_support.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

constexpr uint8_t kGet = kPduGet;
constexpr uint8_t kNext = kPduGetNext;

class SmuxMibTest : public SmuxObjectsTest {};

TEST_F(SmuxMibTest, EveryScalarAnswersItsInstanceZero) {
  UpsStateForTest().MibCondition = 3;
  UpsStateForTest().LineStatus = 4;
  std::strcpy(UpsStateForTest().UpsName, "Rack UPS");
  UpsStateForTest().AutoShutdownDelay = 7;
  std::strcpy(UpsStateForTest().LaunchCommand, "VXLZEL");
  std::strcpy(UpsStateForTest().AlarmText, "Power failure on host");
  PollCountForTest() = 25;

  struct Case {
    std::initializer_list<uint32_t> arcs;
    int32_t integer;
    const char* text;  // null for integers
  };
  const Case cases[] = {
      {{1, 1, 0}, 1, nullptr},         {{1, 2, 0}, 3, nullptr},
      {{1, 3, 0}, 3, nullptr},         {{2, 1, 0}, 4, nullptr},
      {{2, 2, 0}, 0, "Rack UPS"},      {{2, 3, 0}, -1, nullptr},  // battery life unknown
      {{2, 4, 0}, 7, nullptr},         {{2, 5, 0}, 0, "VXLZEL"},
      {{2, 6, 0}, 0, "Power failure on host"},
      {{4, 1, 0}, 25, nullptr},
  };
  for (const Case& c : cases) {
    const Oid name = UpsOid(c.arcs);
    SCOPED_TRACE(OidText(name));
    const SnmpPdu& r = Ask(kGet, {name});
    EXPECT_EQ(r.error_status, 0);
    EXPECT_EQ(r.error_index, 0);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(OidText(r.bindings[0].name), OidText(name));
    if (c.text == nullptr) {
      EXPECT_EQ(r.bindings[0].value.tag, kTagInteger);
      EXPECT_EQ(r.bindings[0].value.integer, c.integer);
    } else {
      EXPECT_EQ(r.bindings[0].value.tag, kTagOctetString);
      EXPECT_EQ(OctetText(r.bindings[0].value), c.text);
    }
  }
}

TEST_F(SmuxMibTest, ScalarWithoutInstanceZeroIsNoSuchName) {
  for (const Oid& name : {UpsOid({2, 2}), UpsOid({2, 2, 1}), UpsOid({2, 2, 0, 0})}) {
    SCOPED_TRACE(OidText(name));
    const SnmpPdu& r = Ask(kGet, {UpsOid({1, 1, 0}), name});
    EXPECT_EQ(r.error_status, 2);
    EXPECT_EQ(r.error_index, 2);
    EXPECT_EQ(OidText(r.bindings[1].name), OidText(name));
    EXPECT_EQ(r.bindings[1].value.tag, kTagNull);
  }
}

TEST_F(SmuxMibTest, UnknownSecondBindingStopsTheGet) {
  const SnmpPdu& r = Ask(kGet, {UpsOid({1, 1, 0}), UpsOid({9, 0}), UpsOid({2, 1, 0})});
  EXPECT_EQ(r.error_status, 2);
  EXPECT_EQ(r.error_index, 2);
  EXPECT_EQ(r.bindings[0].value.tag, kTagInteger);
  EXPECT_EQ(r.bindings[0].value.integer, 1);
  EXPECT_EQ(r.bindings[1].value.tag, kTagNull);
  EXPECT_EQ(r.bindings[2].value.tag, kTagNull);  // not reached
}

TEST_F(SmuxMibTest, NodesWithoutValueAreNotAnswered) {
  // The subtree root, a group, a table and an entry have no value of their own.
  for (const Oid& name : {UpsOid(), UpsOid({2}), UpsOid({3, 0}), UpsOid({3, 1, 0})}) {
    SCOPED_TRACE(OidText(name));
    NodeCountForTest() = 3;
    const SnmpPdu& r = Ask(kGet, {name});
    EXPECT_EQ(r.error_status, 2);
    EXPECT_EQ(r.error_index, 1);
  }
}

TEST_F(SmuxMibTest, EmptyRequestIsAnsweredWithoutError) {
  const SnmpPdu& r = Ask(kGet, {});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(r.error_index, 0);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.request_id, 77);
}

TEST_F(SmuxMibTest, FailedResponseForgetsTheSession) {
  CapturedResponses::result = -1;
  Ask(kGet, {UpsOid({1, 1, 0})});
  EXPECT_EQ(SmuxDescriptor, -1);
}

// The names a GET-NEXT walk from vxlUps visits, up to the end of the subtree.
std::vector<std::string> Walk(int* lastStatus) {
  std::vector<std::string> seen;
  Oid name = UpsOid();
  for (int step = 0; step < 200; ++step) {
    auto pdu = SmuxObjectsTest::Request(kNext, {name});
    CapturedResponses::calls = 0;
    AnswerPdu(pdu.get(), kNext);
    EXPECT_EQ(CapturedResponses::calls, 1);
    CapturedResponses::calls = 0;
    const SnmpPdu& r = *CapturedResponses::last;
    if (r.error_status != 0) {
      *lastStatus = r.error_status;
      EXPECT_EQ(r.error_index, 1);
      EXPECT_EQ(OidText(r.bindings[0].name), OidText(name));  // as it came
      return seen;
    }
    EXPECT_GT(oid_cmp(r.bindings[0].name, name), 0);
    name = r.bindings[0].name;
    seen.push_back(OidText(name).substr(OidText(UpsOid()).size() + 1));
  }
  ADD_FAILURE() << "walk does not end";
  return seen;
}

TEST_F(SmuxMibTest, WalkVisitsEveryObjectInMibOrder) {
  NodeCountForTest() = 3;
  ModuleCountForTest() = 2;
  int last = 0;
  const std::vector<std::string> expected = {
      "1.1.0",     "1.2.0",     "1.3.0",     "2.1.0",     "2.2.0",     "2.3.0",
      "2.4.0",     "2.5.0",     "2.6.0",     "3.1.1.1",   "3.1.1.2",   "3.1.1.3",
      "3.1.2.1",   "3.1.2.2",   "3.1.2.3",   "3.1.3.1",   "3.1.3.2",   "3.1.3.3",
      "4.1.0",     "4.2.1.1.1", "4.2.1.1.2", "4.2.1.2.1", "4.2.1.2.2", "4.2.1.3.1",
      "4.2.1.3.2", "4.2.1.4.1", "4.2.1.4.2", "4.2.1.5.1", "4.2.1.5.2",
  };
  EXPECT_EQ(Walk(&last), expected);
  EXPECT_EQ(last, 2);
}

TEST_F(SmuxMibTest, WalkPassesOverHiddenTables) {
  NodeCountForTest() = 1;  // a lone server: no member rows
  ModuleCountForTest() = 0;
  int last = 0;
  const std::vector<std::string> expected = {"1.1.0", "1.2.0", "1.3.0", "2.1.0", "2.2.0",
                                             "2.3.0", "2.4.0", "2.5.0", "2.6.0", "4.1.0"};
  EXPECT_EQ(Walk(&last), expected);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(Ask(kGet, {UpsOid({3, 1, 2, 1})}).error_status, 2);
  EXPECT_EQ(Ask(kGet, {UpsOid({4, 2, 1, 1, 1})}).error_status, 2);
}

TEST_F(SmuxMibTest, GetNextFindsTheFollowingInstance) {
  NodeCountForTest() = 3;
  ModuleCountForTest() = 1;
  struct Case {
    Oid asked;
    Oid answered;
  };
  const Case cases[] = {
      {UpsOid({2, 2}), UpsOid({2, 2, 0})},                    // scalar without instance
      {UpsOid({2, 2, 0}), UpsOid({2, 3, 0})},                 // next scalar
      {UpsOid({2, 6, 0}), UpsOid({3, 1, 1, 1})},              // into the member table
      {UpsOid({3, 1, 1, 2, 7}), UpsOid({3, 1, 1, 3})},        // row 2 with more arcs
      {UpsOid({3, 1, 1, 3}), UpsOid({3, 1, 2, 1})},           // last row: next column
      {UpsOid({4, 2, 1, 2, 4294967295u}), UpsOid({4, 2, 1, 3, 1})},
      {UpsOid({1}), UpsOid({1, 1, 0})},                       // a group
      {MakeOid({1, 3, 6, 1, 4, 1, 646, 12}), UpsOid({1, 1, 0})},  // before the subtree
      // Names inside a group or table but on no object: the next object after them.
      {UpsOid({2, 7}), UpsOid({3, 1, 1, 1})},
      {UpsOid({3, 1, 4}), UpsOid({4, 1, 0})},
      {UpsOid({1, 9, 9}), UpsOid({2, 1, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OidText(c.asked));
    const SnmpPdu& r = Ask(kNext, {c.asked});
    EXPECT_EQ(r.error_status, 0);
    EXPECT_EQ(OidText(r.bindings[0].name), OidText(c.answered));
  }
}

TEST_F(SmuxMibTest, GetNextAfterTheLastObjectIsNoSuchName) {
  ModuleCountForTest() = 2;
  const Oid last = UpsOid({4, 2, 1, 5, 2});
  const SnmpPdu& r = Ask(kNext, {UpsOid({1, 1, 0}), last});
  EXPECT_EQ(r.error_status, 2);
  EXPECT_EQ(r.error_index, 2);
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({1, 2, 0})));  // first answered
  EXPECT_EQ(OidText(r.bindings[1].name), OidText(last));
  EXPECT_EQ(Ask(kNext, {UpsOid({5})}).error_status, 2);
}

TEST_F(SmuxMibTest, MemberRows) {
  NodeCountForTest() = 3;
  SetNodeAddress(0, "10.0.0.1");
  SetNodeAddress(1, "10.0.0.2");
  SetNodeAddress(2, "host-three.example");
  std::strcpy(AgentCommunityForTest(), "private7");

  // Row 2 with trailing arcs answers row 2 under the requested name.
  const SnmpPdu& r = Ask(kGet, {UpsOid({3, 1, 1, 2, 7})});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({3, 1, 1, 2, 7})));
  EXPECT_EQ(r.bindings[0].value.integer, 2);

  for (uint32_t row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    const SnmpPdu& a = Ask(kGet, {UpsOid({3, 1, 2, row}), UpsOid({3, 1, 3, row})});
    ASSERT_EQ(a.error_status, 0);
    EXPECT_EQ(OctetText(a.bindings[0].value),
              reinterpret_cast<const char*>(Nodes[row - 1] + kNodeAddress));
    EXPECT_EQ(OctetText(a.bindings[1].value), "private7");
  }
  for (uint32_t row : {0u, 4u, 4294967295u}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(Ask(kGet, {UpsOid({3, 1, 1, row})}).error_status, 2);
  }
  EXPECT_EQ(Ask(kGet, {UpsOid({3, 1, 1})}).error_status, 2);  // column without a row
}

TEST_F(SmuxMibTest, TextsAreAnsweredWholeAndBoundedByTheirStore) {
  // 300 characters of alarm text: all of them.
  std::memset(UpsStateForTest().AlarmText, 'a', 300);
  UpsStateForTest().AlarmText[300] = '\0';
  const SnmpPdu& alarm = Ask(kGet, {UpsOid({2, 6, 0})});
  EXPECT_EQ(alarm.bindings[0].value.octets.len, 300);

  // An address filling its 69 bytes: the bytes after the field are not read.
  NodeCountForTest() = 2;
  std::memset(Nodes[1] + kNodeAddress, 'x', kNodeAddressSize);
  std::memset(Nodes[1] + kNodeAddress + kNodeAddressSize, 'y', 20);
  const SnmpPdu& member = Ask(kGet, {UpsOid({3, 1, 2, 2})});
  EXPECT_EQ(OctetText(member.bindings[0].value), std::string(69, 'x'));

  // A module name filling its field stops at the version.
  ModuleCountForTest() = 1;
  std::memset(ModuleTableForTest()[0].data() + kModuleName, 'n', kModuleNameSize);
  SetModuleField(1, kModuleVersion, "2.01", kModuleVersionSize);
  const SnmpPdu& module = Ask(kGet, {UpsOid({4, 2, 1, 2, 1}), UpsOid({4, 2, 1, 3, 1})});
  EXPECT_EQ(OctetText(module.bindings[0].value), std::string(220, 'n'));
  EXPECT_EQ(OctetText(module.bindings[1].value), "2.01");
}

TEST_F(SmuxMibTest, ModuleRowsAreLimitedToTheTable) {
  ModuleCountForTest() = 12;  // more than the table holds
  SetModuleField(10, kModuleName, "last", kModuleNameSize);
  EXPECT_EQ(OctetText(Ask(kGet, {UpsOid({4, 2, 1, 2, 10})}).bindings[0].value), "last");
  EXPECT_EQ(Ask(kGet, {UpsOid({4, 2, 1, 2, 11})}).error_status, 2);
  const SnmpPdu& r = Ask(kNext, {UpsOid({4, 2, 1, 1, 10})});
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({4, 2, 1, 2, 1})));
}

TEST_F(SmuxMibTest, ModuleRowAnswersEveryColumn) {
  ModuleCountForTest() = 2;
  SetModuleField(2, kModuleName, "Shutdown agent", kModuleNameSize);
  SetModuleField(2, kModuleVersion, "1.3", kModuleVersionSize);
  SetModuleField(2, kModuleDate, "12/31/97 23:59:59", kModuleDateSize);
  SetModuleField(2, kModulePurpose, "Shuts the host down", kModulePurposeSize);
  const SnmpPdu& r = Ask(kGet, {UpsOid({4, 2, 1, 1, 2}), UpsOid({4, 2, 1, 2, 2}),
                                UpsOid({4, 2, 1, 3, 2}), UpsOid({4, 2, 1, 4, 2}),
                                UpsOid({4, 2, 1, 5, 2})});
  ASSERT_EQ(r.error_status, 0);
  EXPECT_EQ(r.bindings[0].value.integer, 2);
  EXPECT_EQ(OctetText(r.bindings[1].value), "Shutdown agent");
  EXPECT_EQ(OctetText(r.bindings[2].value), "1.3");
  EXPECT_EQ(OctetText(r.bindings[3].value), std::string("\x07\xCD\x0C\x1F\x17\x3B\x3B", 7));
  EXPECT_EQ(OctetText(r.bindings[4].value), "Shuts the host down");
}

TEST(SmuxMibDate, SevenOctetsFromTheDateText) {
  struct Case {
    const char* text;
    std::size_t size;
    std::array<uint8_t, 7> octets;
  };
  const Case cases[] = {
      {"12/31/97 23:59:59", 18, {0x07, 0xCD, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}},
      {"01/02/03 04:05:06", 18, {0x07, 0xD3, 0x01, 0x02, 0x04, 0x05, 0x06}},
      {"01/01/95 00:00:00", 18, {0x07, 0xCB, 1, 1, 0, 0, 0}},
      {"01/01/94 00:00:00", 18, {0x08, 0x2E, 1, 1, 0, 0, 0}},
      {"12-31-97T23.59.59", 18, {0x07, 0xCD, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}},  // any separators
      {" 7/ 4/ 9  1: 2: 3", 18, {0x07, 0xD9, 7, 4, 1, 2, 3}},  // leading blanks as atoi
      {"12/31", 18, {0x07, 0xD0, 12, 31, 0, 0, 0}},             // short text: the rest 0
      {"", 18, {0x07, 0xD0, 0, 0, 0, 0, 0}},
      {"xx/yy/zz", 18, {0x07, 0xD0, 0, 0, 0, 0, 0}},            // no digits
      {"300/31/97", 18, {0x07, 0xD0, 300 & 0xFF, 0, 0, 0, 0}},  // low 8 bits; '/' at 3 and 6
      // Nothing past the field's size is read.
      {"12/31/97 23:59:59999", 17, {0x07, 0xCD, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<uint8_t, 7> out{};
    make_module_date(c.text, c.size, out.data());
    EXPECT_EQ(out, c.octets);
  }
}

}  // namespace
