// Enterprise traps: the binding list each trap code carries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostagent/scripts.h"
#include "monitor/ups_state.h"
#include "smux/codec/smux_codec.h"
#include "agent/agent.h"
#include "agent/traps.h"
#include "smux/session.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

// A copy of one binding. The sender gives its list back to the pool before the test can look, so
// pointers into the list would be of no use.
struct SentBinding {
  std::string name;
  uint8_t tag;
  int64_t integer;
  std::string octets;
};
struct SentTrap {
  int calls = 0;
  int generic = -1;
  int specific = -1;
  std::vector<SentBinding> bindings;
};
SentTrap Sent;
// What CaptureTrap returns; a test sets -1 to have the trap refused.
int TrapResult = 0;

std::string OidText(const Oid& o) {
  std::string s;
  for (int i = 0; i < o.len; ++i) s += (i ? "." : "") + std::to_string(o.arcs[i]);
  return s;
}

// Takes the place of smux_trap. Calls add up, while the bindings are those of the latest trap
// only.
int CaptureTrap(int generic, int specific, VarBind* list) {
  ++Sent.calls;
  Sent.generic = generic;
  Sent.specific = specific;
  Sent.bindings.clear();
  // The limit of ten ends the walk if the list is ever linked into a loop, so the test fails on
  // the size instead of hanging. Texts are copied by their length, since they need not be
  // terminated.
  for (VarBind* b = list; b != nullptr && Sent.bindings.size() < 10; b = b->next)
    Sent.bindings.push_back({OidText(b->name), b->value.tag, b->value.integer,
                             std::string(reinterpret_cast<const char*>(b->value.octets.bytes.data()),
                                         b->value.octets.len)});
  return TrapResult;
}

constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kHostCondition = "1.3.6.1.4.1.646.11.2.11.1.0";
constexpr const char* kBattery = "1.3.6.1.4.1.646.12.2.2.3.0";
constexpr const char* kAlarm = "1.3.6.1.4.1.646.12.2.2.6.0";

// Starts each test with a known name and condition, and clears the shared state again afterwards.
class SmuxTrapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentValues();
    std::strcpy(AgentValuesForTest().SysNameValue, "hostA");
    AgentValuesForTest().HostCondition = 4;
    Sent = SentTrap{};
    TrapResult = 0;
    SetAgentTrapSender(SendSmuxAgentTrap);  // as the session installs it
    // Only this last hop is faked, so the code that builds and frees the binding list is the real
    // one.
    send_smux_trap = CaptureTrap;
  }
  void TearDown() override {
    send_smux_trap = smux_trap;
    SetAgentTrapSender(nullptr);
    ResetUpsState();
    ResetAgentValues();
  }
};

TEST_F(SmuxTrapsTest, EachCodeCarriesItsBindings) {
  std::strcpy(UpsStateForTest().AlarmText, "UPS on battery: 5 minutes left");
  UpsStateForTest().EstimatedBatteryLife = 42;
  struct Case {
    int code;
    const char* third;  // null: two bindings only
  };
  // Each code carries the system name and the host condition; 12006 adds the battery life, and
  // 12013 and 12014 add the alarm text.
  const Case cases[] = {{12006, kBattery}, {12007, nullptr}, {12008, nullptr}, {12010, nullptr},
                        {12011, nullptr},  {12012, nullptr}, {12013, kAlarm},  {12014, kAlarm}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(send_ups_trap(c.code), 1);
    // Generic type 6 is SNMP's enterpriseSpecific, which leaves the meaning to the specific
    // number: code 12006 is sent as 6.
    EXPECT_EQ(Sent.generic, 6);
    EXPECT_EQ(Sent.specific, c.code - 12000);
    ASSERT_EQ(Sent.bindings.size(), c.third ? 3u : 2u);
    EXPECT_EQ(Sent.bindings[0].name, kSysName);
    EXPECT_EQ(Sent.bindings[0].tag, kTagOctetString);
    EXPECT_EQ(Sent.bindings[0].octets, "hostA");
    EXPECT_EQ(Sent.bindings[1].name, kHostCondition);
    EXPECT_EQ(Sent.bindings[1].tag, kTagInteger);
    EXPECT_EQ(Sent.bindings[1].integer, 4);
    // This compares pointers, not text. It works because the table uses these same constants; a
    // literal written into the table would need a string comparison.
    if (c.third == kBattery) {
      EXPECT_EQ(Sent.bindings[2].name, kBattery);
      EXPECT_EQ(Sent.bindings[2].tag, kTagInteger);
      EXPECT_EQ(Sent.bindings[2].integer, 42);
    } else if (c.third == kAlarm) {
      EXPECT_EQ(Sent.bindings[2].name, kAlarm);
      EXPECT_EQ(Sent.bindings[2].tag, kTagOctetString);
      EXPECT_EQ(Sent.bindings[2].octets, "UPS on battery: 5 minutes left");
    }
    // Checked after each code, so a list that is not freed shows up at the code that leaked it.
    EXPECT_EQ(varbind_pool_in_use(), 0);
  }
}

TEST_F(SmuxTrapsTest, UnknownValuesAndEmptyTexts) {
  AgentValuesForTest().SysNameValue[0] = '\0';
  EXPECT_EQ(send_ups_trap(12006), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  // An empty text is still sent as a binding of length 0, so the receiver finds the others in
  // their usual places.
  EXPECT_EQ(Sent.bindings[0].octets, "");
  EXPECT_EQ(Sent.bindings[2].integer, -1);  // battery life unknown

  EXPECT_EQ(send_ups_trap(12014), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  EXPECT_EQ(Sent.bindings[2].tag, kTagOctetString);
  EXPECT_EQ(Sent.bindings[2].octets, "");
}

TEST_F(SmuxTrapsTest, TextsFillingTheirStoreAreSentWhole) {
  std::memset(AgentValuesForTest().SysNameValue, 's', sizeof AgentValuesForTest().SysNameValue);  // no terminator
  std::memset(UpsStateForTest().AlarmText, 'a', sizeof UpsStateForTest().AlarmText);
  EXPECT_EQ(send_ups_trap(12013), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  // With no terminator in the store, the length has to stop at the store's size; a plain strlen
  // would read past its end.
  EXPECT_EQ(Sent.bindings[0].octets, std::string(sizeof AgentValues.SysNameValue, 's'));
  EXPECT_EQ(Sent.bindings[2].octets, std::string(sizeof UpsState.AlarmText, 'a'));
}

TEST_F(SmuxTrapsTest, RefusedTrapIsLostAndItsListFreed) {
  TrapResult = -1;
  // The results differ: 1 is sent, 0 is built but refused, and -1, tested below, means that
  // nothing was handed to the sender.
  EXPECT_EQ(send_ups_trap(12007), 0);
  EXPECT_EQ(Sent.calls, 1);
  EXPECT_EQ(varbind_pool_in_use(), 0);

  // The library itself refuses while there is no session.
  send_smux_trap = smux_trap;
  EXPECT_EQ(send_ups_trap(12013), 0);
  EXPECT_EQ(varbind_pool_in_use(), 0);
}

TEST_F(SmuxTrapsTest, BindingThatCannotBeMadeSendsNothing) {
  // Leave room for one binding only: the second one fails.
  Oid filler;
  filler.len = 2;
  filler.arcs[0] = 1;
  filler.arcs[1] = 3;
  std::vector<VarBind*> held;
  // Trap 12006 needs three bindings. With one place left, the first is made and the second fails,
  // which tests the release of a half-built list.
  while (varbind_pool_in_use() < kVarBindPool - 1) {
    VarBind* b = make_varbind(filler, kTagInteger, 0, 0, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    held.push_back(b);
  }
  EXPECT_EQ(send_ups_trap(12006), -1);
  EXPECT_EQ(Sent.calls, 0);
  EXPECT_EQ(varbind_pool_in_use(), kVarBindPool - 1);  // the one it made was released
  // Each was made by itself and never linked to another, so each is freed as a list of one.
  for (VarBind* b : held) free_varbind_list(b);
  EXPECT_EQ(varbind_pool_in_use(), 0);

  // The pool is empty again by now, so this -1 comes from the code and not from a lack of room.
  EXPECT_EQ(send_ups_trap(12009), -1);  // no such trap
  EXPECT_EQ(Sent.calls, 0);
}

TEST_F(SmuxTrapsTest, AppendKeepsTheOrder) {
  VarBind a, b, c;
  // If it were kept, this link would close a loop as soon as b is appended after a.
  b.next = &a;  // a stale link is cleared
  VarBind* list = nullptr;
  EXPECT_EQ(append_varbind(&list, &a), &a);
  EXPECT_EQ(list, &a);
  append_varbind(&list, &b);
  append_varbind(&list, &c);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.next, nullptr);
}

}  // namespace
