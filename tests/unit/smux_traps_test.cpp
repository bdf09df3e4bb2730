// The core's notifications as the SMUX session sends them: back into the
// SNMPv1 trap they stand for (RFC 2576), so what snmpd makes of them is
// what it always was.
#include <cstring>
#include <string>
#include <vector>

#include "agent/traps.h"
#include "agent_fixture.h"
#include "hostagent/scripts.h"
#include "smux/codec/smux_codec.h"
#include "smux/session.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

struct SentTrap {
  int calls = 0;
  bool ownIdentity = false;  // through smux_trap, the session's identity
  std::string enterprise;    // through smux_trap_from
  int generic = -1;
  int specific = -1;
  const VarBind* list = nullptr;
  std::vector<std::string> names;
};
SentTrap Sent;

void Record(int generic, int specific, VarBind* list) {
  ++Sent.calls;
  Sent.generic = generic;
  Sent.specific = specific;
  Sent.list = list;
  Sent.names.clear();
  for (const VarBind* b = list; b != nullptr; b = b->next) Sent.names.push_back(OidText(b->name));
}
int CaptureOwn(int generic, int specific, VarBind* list) {
  Sent.ownIdentity = true;
  Record(generic, specific, list);
  return 0;
}
int CaptureFrom(const Oid& enterprise, int generic, int specific, VarBind* list) {
  Sent.enterprise = OidText(enterprise);
  Record(generic, specific, list);
  return 0;
}

class SmuxTraps : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    ResetAgentValues();
    Sent = SentTrap{};
    SetAgentTrapSender(SendSmuxAgentTrap);  // as the session installs it
    send_smux_trap = CaptureOwn;
    send_smux_enterprise_trap = CaptureFrom;
  }
  void TearDown() override {
    send_smux_trap = smux_trap;
    send_smux_enterprise_trap = smux_trap_from;
    ResetAgentValues();
    AgentCoreTest::TearDown();
  }
};

// Each kind of trap comes out as the SNMPv1 trap it went in as: the
// daemon's own through the session's identity, another enterprise's by name.
TEST_F(SmuxTraps, EveryTrapLeavesAsItsSnmpV1Trap) {
  const Oid upsTraps = MakeOid({1, 3, 6, 1, 2, 1, 33, 2});
  const Oid other = MakeOid({1, 3, 6, 1, 4, 1, 99, 1});
  struct Case {
    const char* what;
    const Oid* enterprise;
    int32_t generic, specific;
  };
  const Case cases[] = {
      {"our own enterprise-specific trap", nullptr, 6, 7},
      {"our own enterprise-specific trap 0", nullptr, 6, 0},
      {"our own cold start", nullptr, 0, 0},
      {"a standard UPS trap", &upsTraps, 6, 3},
      {"another enterprise's specific trap", &other, 6, 12},
      {"another enterprise's link down", &other, 2, 0},
  };
  VarBind binding;
  binding.name = MakeOid({1, 3, 6, 1, 2, 1, 1, 5, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent = SentTrap{};
    EXPECT_EQ(SendAgentTrap(AgentTrap{c.enterprise, c.generic, c.specific, &binding}), 0);
    EXPECT_EQ(Sent.calls, 1);
    EXPECT_EQ(Sent.ownIdentity, c.enterprise == nullptr);
    EXPECT_EQ(Sent.enterprise, c.enterprise != nullptr ? OidText(*c.enterprise) : "");
    EXPECT_EQ(Sent.generic, c.generic);
    EXPECT_EQ(Sent.specific, c.specific);
    EXPECT_EQ(Sent.list, &binding);
  }
}

// A UPS event from the core: the session's enterprise-specific trap with
// the core's binding list.
TEST_F(SmuxTraps, UpsEventIsAnEnterpriseSpecificTrapOfThePeer) {
  std::strcpy(AgentValuesForTest().SysNameValue, "hostA");
  EXPECT_EQ(send_ups_trap(12006), 1);
  EXPECT_TRUE(Sent.ownIdentity);
  EXPECT_EQ(Sent.generic, 6);
  EXPECT_EQ(Sent.specific, 6);
  EXPECT_EQ(Sent.names, (std::vector<std::string>{"1.3.6.1.2.1.1.5.0", "1.3.6.1.4.1.646.11.2.11.1.0",
                                                  "1.3.6.1.4.1.646.12.2.2.3.0"}));
  EXPECT_EQ(varbind_pool_in_use(), 0);
}

// With no session the library refuses the trap: lost, and its list freed.
TEST_F(SmuxTraps, NoSessionRefusesTheTrap) {
  send_smux_trap = smux_trap;
  EXPECT_EQ(send_ups_trap(12013), 0);
  EXPECT_EQ(varbind_pool_in_use(), 0);
}

}  // namespace
