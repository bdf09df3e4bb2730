// GET and GET-NEXT of the vxlUps objects through the agent core, with the
// SNMPv2 outcome of every binding.
#include "agent/mib.h"
#include "agent_fixture.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

using O = AgentOutcome;

class AgentMib : public AgentCoreTest {};

TEST_F(AgentMib, EveryScalarAnswersItsInstanceZero) {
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
    const CoreReply r = Get({name});
    EXPECT_EQ(r.answer.status, kNoError);
    EXPECT_EQ(r.answer.index, 0);
    EXPECT_EQ(r.outcomes[0], O::Value);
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

// Every GET of a name without a value: noSuchInstance under an object of
// the view (a scalar's wrong instance, a row that is not there),
// noSuchObject under none (the root, a group, a table or its entry hold
// objects but are none). The binding comes back as it came.
TEST_F(AgentMib, NamesWithoutAValueAnswerTheirException) {
  struct Case {
    const char* what;
    Oid name;
    int nodes;    // member rows (one: a lone server, the table hidden)
    int modules;  // module rows
    O outcome;
  };
  const Case cases[] = {
      {"scalar without its instance", UpsOid({2, 2}), 3, 2, O::NoSuchInstance},
      {"scalar, instance 1", UpsOid({2, 2, 1}), 3, 2, O::NoSuchInstance},
      {"scalar, an arc past instance 0", UpsOid({2, 2, 0, 0}), 3, 2, O::NoSuchInstance},
      {"member column without a row", UpsOid({3, 1, 1}), 3, 2, O::NoSuchInstance},
      {"member row 0", UpsOid({3, 1, 1, 0}), 3, 2, O::NoSuchInstance},
      {"member row past the last", UpsOid({3, 1, 1, 4}), 3, 2, O::NoSuchInstance},
      {"member row 2^32 - 1", UpsOid({3, 1, 1, 4294967295u}), 3, 2, O::NoSuchInstance},
      {"member row of a lone server", UpsOid({3, 1, 2, 1}), 1, 2, O::NoSuchInstance},
      {"module row with no modules", UpsOid({4, 2, 1, 1, 1}), 3, 0, O::NoSuchInstance},
      {"module row past the rows", UpsOid({4, 2, 1, 2, 3}), 3, 2, O::NoSuchInstance},
      {"the subtree root", UpsOid(), 3, 2, O::NoSuchObject},
      {"a group", UpsOid({2}), 3, 2, O::NoSuchObject},
      {"under the member table", UpsOid({3, 0}), 3, 2, O::NoSuchObject},
      {"under the member entry", UpsOid({3, 1, 0}), 3, 2, O::NoSuchObject},
      {"no object of the view", UpsOid({9, 0}), 3, 2, O::NoSuchObject},
      {"past the view's last group", UpsOid({5}), 3, 2, O::NoSuchObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeCountForTest() = c.nodes;
    ModuleCountForTest() = c.modules;
    const CoreReply r = Get({UpsOid({1, 1, 0}), c.name});
    EXPECT_EQ(r.answer.status, kNoError);
    EXPECT_EQ(r.answer.index, 0);
    EXPECT_EQ(r.outcomes[0], O::Value);
    EXPECT_EQ(r.outcomes[1], c.outcome);
    EXPECT_EQ(OidText(r.bindings[1].name), OidText(c.name));
    EXPECT_EQ(r.bindings[1].value.tag, kTagNull);
  }
}

// An exception is that binding's alone: the ones after it are answered.
TEST_F(AgentMib, GetAnswersEveryBinding) {
  const CoreReply r = Get({UpsOid({1, 1, 0}), UpsOid({9, 0}), UpsOid({2, 2}), UpsOid({2, 1, 0})});
  EXPECT_EQ(r.answer.status, kNoError);
  EXPECT_EQ(r.answer.index, 0);
  EXPECT_EQ(r.outcomes, (std::vector<O>{O::Value, O::NoSuchObject, O::NoSuchInstance, O::Value}));
  EXPECT_EQ(r.bindings[0].value.integer, 1);
  EXPECT_EQ(r.bindings[3].value.tag, kTagInteger);
  EXPECT_EQ(r.bindings[3].value.integer, 2);  // line status, as ResetUpsState leaves it
}

TEST_F(AgentMib, EmptyRequestIsAnsweredWithoutError) {
  for (AgentOperation op : {AgentOperation::Get, AgentOperation::GetNext}) {
    const CoreReply r = Ask(op, {});
    EXPECT_EQ(r.answer.status, kNoError);
    EXPECT_EQ(r.answer.index, 0);
  }
}

TEST_F(AgentMib, WalkVisitsEveryObjectInMibOrder) {
  NodeCountForTest() = 3;
  ModuleCountForTest() = 2;
  const std::vector<std::string> expected = {
      "1.1.0",     "1.2.0",     "1.3.0",     "2.1.0",     "2.2.0",     "2.3.0",
      "2.4.0",     "2.5.0",     "2.6.0",     "3.1.1.1",   "3.1.1.2",   "3.1.1.3",
      "3.1.2.1",   "3.1.2.2",   "3.1.2.3",   "3.1.3.1",   "3.1.3.2",   "3.1.3.3",
      "4.1.0",     "4.2.1.1.1", "4.2.1.1.2", "4.2.1.2.1", "4.2.1.2.2", "4.2.1.3.1",
      "4.2.1.3.2", "4.2.1.4.1", "4.2.1.4.2", "4.2.1.5.1", "4.2.1.5.2",
  };
  EXPECT_EQ(Walk(), expected);
}

TEST_F(AgentMib, WalkPassesOverHiddenTables) {
  NodeCountForTest() = 1;  // a lone server: no member rows
  ModuleCountForTest() = 0;
  const std::vector<std::string> expected = {"1.1.0", "1.2.0", "1.3.0", "2.1.0", "2.2.0",
                                             "2.3.0", "2.4.0", "2.5.0", "2.6.0", "4.1.0"};
  EXPECT_EQ(Walk(), expected);
}

TEST_F(AgentMib, GetNextFindsTheFollowingInstance) {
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
    const CoreReply r = Next({c.asked});
    EXPECT_EQ(r.answer.status, kNoError);
    EXPECT_EQ(r.outcomes[0], O::Value);
    EXPECT_EQ(OidText(r.bindings[0].name), OidText(c.answered));
  }
}

TEST_F(AgentMib, GetNextAfterTheLastObjectIsEndOfMibView) {
  ModuleCountForTest() = 2;
  const Oid last = UpsOid({4, 2, 1, 5, 2});
  const CoreReply r = Next({UpsOid({1, 1, 0}), last, UpsOid({2, 1, 0})});
  EXPECT_EQ(r.answer.status, kNoError);
  EXPECT_EQ(r.answer.index, 0);
  EXPECT_EQ(r.outcomes, (std::vector<O>{O::Value, O::EndOfMibView, O::Value}));
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({1, 2, 0})));
  EXPECT_EQ(OidText(r.bindings[1].name), OidText(last));  // as it came
  EXPECT_EQ(r.bindings[1].value.tag, kTagNull);
  EXPECT_EQ(OidText(r.bindings[2].name), OidText(UpsOid({2, 2, 0})));
  EXPECT_EQ(Next({UpsOid({5})}).outcomes[0], O::EndOfMibView);
}

TEST_F(AgentMib, MemberRows) {
  NodeCountForTest() = 3;
  SetNodeAddress(0, "10.0.0.1");
  SetNodeAddress(1, "10.0.0.2");
  SetNodeAddress(2, "host-three.example");
  std::strcpy(AgentCommunityForTest(), "private7");

  // Row 2 with trailing arcs answers row 2 under the requested name.
  const CoreReply r = Get({UpsOid({3, 1, 1, 2, 7})});
  EXPECT_EQ(r.outcomes[0], O::Value);
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({3, 1, 1, 2, 7})));
  EXPECT_EQ(r.bindings[0].value.integer, 2);

  for (uint32_t row = 1; row <= 3; ++row) {
    SCOPED_TRACE(row);
    const CoreReply a = Get({UpsOid({3, 1, 2, row}), UpsOid({3, 1, 3, row})});
    ASSERT_EQ(a.outcomes, (std::vector<O>{O::Value, O::Value}));
    EXPECT_EQ(OctetText(a.bindings[0].value),
              reinterpret_cast<const char*>(Nodes[row - 1] + kNodeAddress));
    EXPECT_EQ(OctetText(a.bindings[1].value), "private7");
  }
}

TEST_F(AgentMib, TextsAreAnsweredWholeAndBoundedByTheirStore) {
  // 300 characters of alarm text: all of them.
  std::memset(UpsStateForTest().AlarmText, 'a', 300);
  UpsStateForTest().AlarmText[300] = '\0';
  EXPECT_EQ(ValueOf(UpsOid({2, 6, 0})).octets.len, 300);

  // An address filling its 69 bytes: the bytes after the field are not read.
  NodeCountForTest() = 2;
  std::memset(Nodes[1] + kNodeAddress, 'x', kNodeAddressSize);
  std::memset(Nodes[1] + kNodeAddress + kNodeAddressSize, 'y', 20);
  EXPECT_EQ(OctetText(ValueOf(UpsOid({3, 1, 2, 2}))), std::string(69, 'x'));

  // A module name filling its field stops at the version.
  ModuleCountForTest() = 1;
  std::memset(ModuleTableForTest()[0].data() + kModuleName, 'n', kModuleNameSize);
  SetModuleField(1, kModuleVersion, "2.01", kModuleVersionSize);
  EXPECT_EQ(OctetText(ValueOf(UpsOid({4, 2, 1, 2, 1}))), std::string(220, 'n'));
  EXPECT_EQ(OctetText(ValueOf(UpsOid({4, 2, 1, 3, 1}))), "2.01");
}

TEST_F(AgentMib, ModuleRowsAreLimitedToTheTable) {
  ModuleCountForTest() = 12;  // more than the table holds
  SetModuleField(10, kModuleName, "last", kModuleNameSize);
  EXPECT_EQ(OctetText(ValueOf(UpsOid({4, 2, 1, 2, 10}))), "last");
  EXPECT_EQ(OutcomeOfGet(UpsOid({4, 2, 1, 2, 11})), O::NoSuchInstance);
  const CoreReply r = Next({UpsOid({4, 2, 1, 1, 10})});
  EXPECT_EQ(OidText(r.bindings[0].name), OidText(UpsOid({4, 2, 1, 2, 1})));
}

TEST_F(AgentMib, ModuleRowAnswersEveryColumn) {
  ModuleCountForTest() = 2;
  SetModuleField(2, kModuleName, "Shutdown agent", kModuleNameSize);
  SetModuleField(2, kModuleVersion, "1.3", kModuleVersionSize);
  SetModuleField(2, kModuleDate, "12/31/97 23:59:59", kModuleDateSize);
  SetModuleField(2, kModulePurpose, "Shuts the host down", kModulePurposeSize);
  const CoreReply r = Get({UpsOid({4, 2, 1, 1, 2}), UpsOid({4, 2, 1, 2, 2}), UpsOid({4, 2, 1, 3, 2}),
                           UpsOid({4, 2, 1, 4, 2}), UpsOid({4, 2, 1, 5, 2})});
  ASSERT_EQ(r.answer.status, kNoError);
  ASSERT_EQ(r.outcomes, std::vector<O>(5, O::Value));
  EXPECT_EQ(r.bindings[0].value.integer, 2);
  EXPECT_EQ(OctetText(r.bindings[1].value), "Shutdown agent");
  EXPECT_EQ(OctetText(r.bindings[2].value), "1.3");
  EXPECT_EQ(OctetText(r.bindings[3].value), std::string("\x07\xCD\x0C\x1F\x17\x3B\x3B", 7));
  EXPECT_EQ(OctetText(r.bindings[4].value), "Shuts the host down");
}

TEST(AgentMibDate, SevenOctetsFromTheDateText) {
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
