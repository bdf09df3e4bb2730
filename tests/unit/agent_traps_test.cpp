// Traps through the agent core: the binding list each UPS event carries,
// and the notification the core hands the installed trap sender.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/traps.h"
#include "agent_fixture.h"
#include "hostagent/scripts.h"
#include "monitor/ups_state.h"
#include "hostagent/hostagent_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

// A binding copied into storage of its own, because the core frees its list before send_ups_trap
// returns.
struct SentBinding {
  std::string name;
  uint8_t tag;
  int64_t integer;
  std::string octets;
};
// What the sender got, copied while the list is still the core's.
struct SentNotification {
  // All of it is a copy except list, which is kept only to compare addresses: once the sender has
  // returned, it may point to freed bindings.
  int calls = 0;
  std::string trapOid;
  bool hasEnterprise = false;
  std::string enterprise;
  bool ownIdentity = false;
  const VarBind* list = nullptr;
  std::vector<SentBinding> bindings;
};
SentNotification Sent;
// What the sender answers. With 0 the trap counts as sent and send_ups_trap returns 1; with -1 it
// is lost and send_ups_trap returns 0.
int SenderResult = 0;

int CaptureNotification(const AgentNotification& n) {
  ++Sent.calls;
  Sent.trapOid = OidText(n.trap_oid);
  Sent.hasEnterprise = n.has_enterprise;
  Sent.enterprise = n.has_enterprise ? OidText(n.enterprise) : "";
  Sent.ownIdentity = n.own_identity;
  Sent.list = n.bindings;
  Sent.bindings.clear();
  // The walk stops after 10 bindings, so a list linked into a ring fails a size check instead of
  // hanging the test.
  for (const VarBind* b = n.bindings; b != nullptr && Sent.bindings.size() < 10; b = b->next)
    Sent.bindings.push_back({OidText(b->name), b->value.tag, b->value.integer, OctetText(b->value)});
  return SenderResult;
}

// The test table stores these pointers and later compares them by address, so a row has to use the
// constant itself; the same text typed again might not match.
constexpr const char* kVxlUps = "1.3.6.1.4.1.646.12.2";
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kHostCondition = "1.3.6.1.4.1.646.11.2.11.1.0";
constexpr const char* kBattery = "1.3.6.1.4.1.646.12.2.2.3.0";
constexpr const char* kAlarm = "1.3.6.1.4.1.646.12.2.2.6.0";

class AgentTraps : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    // The agent's values are global, so they are cleared before the known ones are set and again
    // in TearDown.
    ResetAgentValues();
    std::strcpy(AgentValuesForTest().SysNameValue, "hostA");
    AgentValuesForTest().HostCondition = 4;
    Sent = SentNotification{};
    SenderResult = 0;
    SetAgentTrapSender(CaptureNotification);
  }
  void TearDown() override {
    ResetAgentValues();
    AgentCoreTest::TearDown();  // the sender too
  }
};

TEST_F(AgentTraps, EachCodeCarriesItsBindings) {
  std::strcpy(UpsStateForTest().AlarmText, "UPS on battery: 5 minutes left");
  UpsStateForTest().EstimatedBatteryLife = 42;
  struct Case {
    int code;
    const char* third;  // null: two bindings only
  };
  // 12009 is left out because it is no trap; BindingThatCannotBeMadeSendsNothing checks that it is
  // refused.
  const Case cases[] = {{12006, kBattery}, {12007, nullptr}, {12008, nullptr}, {12010, nullptr},
                        {12011, nullptr},  {12012, nullptr}, {12013, kAlarm},  {12014, kAlarm}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Only the counter needs clearing, since CaptureNotification overwrites every other field on
    // each call.
    Sent.calls = 0;
    EXPECT_EQ(send_ups_trap(c.code), 1);
    EXPECT_EQ(Sent.calls, 1);
    // vxlUps.0.N, from the daemon's own identity.
    EXPECT_EQ(Sent.trapOid, std::string(kVxlUps) + ".0." + std::to_string(c.code - 12000));
    EXPECT_TRUE(Sent.hasEnterprise);
    EXPECT_EQ(Sent.enterprise, kVxlUps);
    EXPECT_TRUE(Sent.ownIdentity);
    ASSERT_EQ(Sent.bindings.size(), c.third ? 3u : 2u);
    EXPECT_EQ(Sent.bindings[0].name, kSysName);
    EXPECT_EQ(Sent.bindings[0].tag, kTagOctetString);
    EXPECT_EQ(Sent.bindings[0].octets, "hostA");
    EXPECT_EQ(Sent.bindings[1].name, kHostCondition);
    EXPECT_EQ(Sent.bindings[1].tag, kTagInteger);
    EXPECT_EQ(Sent.bindings[1].integer, 4);
    if (c.third == kBattery) {
      EXPECT_EQ(Sent.bindings[2].name, kBattery);
      EXPECT_EQ(Sent.bindings[2].tag, kTagInteger);
      EXPECT_EQ(Sent.bindings[2].integer, 42);
    } else if (c.third == kAlarm) {
      EXPECT_EQ(Sent.bindings[2].name, kAlarm);
      EXPECT_EQ(Sent.bindings[2].tag, kTagOctetString);
      EXPECT_EQ(Sent.bindings[2].octets, "UPS on battery: 5 minutes left");
    }
    // Checked after every code, since a binding left behind by one trap would shrink the pool for
    // all later ones.
    EXPECT_EQ(varbind_pool_in_use(), 0);
  }
}

TEST_F(AgentTraps, UnknownValuesAndEmptyTexts) {
  AgentValuesForTest().SysNameValue[0] = '\0';
  EXPECT_EQ(send_ups_trap(12006), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  EXPECT_EQ(Sent.bindings[0].octets, "");
  EXPECT_EQ(Sent.bindings[2].integer, -1);  // battery life unknown

  // An empty alarm text still gets its binding, as a string of length zero; the receiver finds
  // three bindings whatever the text holds.
  EXPECT_EQ(send_ups_trap(12014), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  EXPECT_EQ(Sent.bindings[2].tag, kTagOctetString);
  EXPECT_EQ(Sent.bindings[2].octets, "");
}

TEST_F(AgentTraps, TextsFillingTheirStoreAreSentWhole) {
  // With the store full there is no zero byte to stop at, so the length has to be bounded by the
  // size of the store. A plain strlen would run on into whatever follows it.
  std::memset(AgentValuesForTest().SysNameValue, 's', sizeof AgentValuesForTest().SysNameValue);  // no terminator
  std::memset(UpsStateForTest().AlarmText, 'a', sizeof UpsStateForTest().AlarmText);
  EXPECT_EQ(send_ups_trap(12013), 1);
  ASSERT_EQ(Sent.bindings.size(), 3u);
  EXPECT_EQ(Sent.bindings[0].octets, std::string(sizeof AgentValues.SysNameValue, 's'));
  EXPECT_EQ(Sent.bindings[2].octets, std::string(sizeof UpsState.AlarmText, 'a'));
}

TEST_F(AgentTraps, RefusedTrapIsLostAndItsListFreed) {
  SenderResult = -1;
  // 0 means the trap was built but not delivered, unlike -1, where it could not be built. The list
  // has to be freed in either case.
  EXPECT_EQ(send_ups_trap(12007), 0);
  EXPECT_EQ(Sent.calls, 1);
  EXPECT_EQ(varbind_pool_in_use(), 0);

  // No session has installed a sender.
  SetAgentTrapSender(nullptr);
  EXPECT_EQ(send_ups_trap(12013), 0);
  // Still 1 from the trap before: without a sender the core has nothing to call.
  EXPECT_EQ(Sent.calls, 1);
  EXPECT_EQ(varbind_pool_in_use(), 0);
}

TEST_F(AgentTraps, BindingThatCannotBeMadeSendsNothing) {
  // Leave room for one binding only: the second one fails.
  const Oid filler = MakeOid({1, 3});
  std::vector<VarBind*> held;
  // Stops one short of a full pool. Code 12006 needs three bindings, so the system name takes the
  // last place and the host condition finds none.
  while (varbind_pool_in_use() < kVarBindPool - 1) {
    VarBind* b = make_varbind(filler, kTagInteger, 0, 0, nullptr, nullptr);
    ASSERT_NE(b, nullptr);
    held.push_back(b);
  }
  EXPECT_EQ(send_ups_trap(12006), -1);
  EXPECT_EQ(Sent.calls, 0);
  EXPECT_EQ(varbind_pool_in_use(), kVarBindPool - 1);  // the one it made was released
  for (VarBind* b : held) free_varbind_list(b);
  EXPECT_EQ(varbind_pool_in_use(), 0);

  // The pool is empty again by now, so this -1 comes from the code alone.
  EXPECT_EQ(send_ups_trap(12009), -1);  // no such trap
  EXPECT_EQ(Sent.calls, 0);
}

TEST_F(AgentTraps, AppendKeepsTheOrder) {
  VarBind a, b, c;
  // Left in place, this link would close the list into a ring, a to b and back to a, and a walk to
  // its end would never finish.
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

// Every kind of trap as RFC 2576 makes it a notification: snmpTrapOID.0's
// value, and snmpTrapEnterprise.0's except for a trap naming its own
// enterprise. The bindings go through as they are.
TEST_F(AgentTraps, NotificationOfEachKindOfTrap) {
  const Oid upsTraps = MakeOid({1, 3, 6, 1, 2, 1, 33, 2});
  const Oid other = MakeOid({1, 3, 6, 1, 4, 1, 99, 1});
  struct Case {
    const char* what;
    const Oid* enterprise;
    int32_t generic, specific;
    const char* trapOid;
    const char* enterpriseValue;  // null: no snmpTrapEnterprise.0
    bool own;
  };
  // Generic 6 is an enterprise-specific trap: the enterprise, a 0 and the specific number, so 7
  // gives vxlUps.0.7. The standard UPS trap has no 0 between them. Other generic traps ignore the
  // specific number and end in generic plus 1, so link down, 2, gives 1.3.6.1.6.3.1.1.5.3. A null
  // enterprise stands for the daemon's own and sets own_identity.
  const Case cases[] = {
      {"our own enterprise-specific trap", nullptr, 6, 7, "1.3.6.1.4.1.646.12.2.0.7", kVxlUps, true},
      {"our own cold start", nullptr, 0, 0, "1.3.6.1.6.3.1.1.5.1", kVxlUps, true},
      {"our own enterprise-specific trap 0", nullptr, 6, 0, "1.3.6.1.4.1.646.12.2.0.0", kVxlUps, true},
      {"a standard UPS trap", &upsTraps, 6, 3, "1.3.6.1.2.1.33.2.3", nullptr, false},
      {"another enterprise's link down", &other, 2, 0, "1.3.6.1.6.3.1.1.5.3", "1.3.6.1.4.1.99.1",
       false},
  };
  VarBind binding;
  binding.name = MakeOid({1, 3, 6, 1, 2, 1, 1, 5, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The trap holds only pointers to the enterprise and the binding, so both have to outlive it.
    const AgentTrap trap{c.enterprise, c.generic, c.specific, &binding};
    const AgentNotification n = AgentNotificationOf(trap);
    EXPECT_EQ(OidText(n.trap_oid), c.trapOid);
    EXPECT_EQ(n.has_enterprise, c.enterpriseValue != nullptr);
    if (c.enterpriseValue != nullptr) {
      EXPECT_EQ(OidText(n.enterprise), c.enterpriseValue);
    }
    EXPECT_EQ(n.own_identity, c.own);
    // The same address, not an equal copy: the caller keeps ownership of the bindings.
    EXPECT_EQ(n.bindings, &binding);

    // SendAgentTrap hands the installed sender that notification.
    Sent = SentNotification{};
    // Success is 0 here, whereas send_ups_trap reports a sent trap as 1.
    EXPECT_EQ(SendAgentTrap(trap), 0);
    EXPECT_EQ(Sent.calls, 1);
    EXPECT_EQ(Sent.trapOid, c.trapOid);
    EXPECT_EQ(Sent.list, &binding);
  }
}

}  // namespace
