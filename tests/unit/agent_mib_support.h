// Fixture for the vxlUps object tests: the shipped definitions file loaded
// and bound, answers captured instead of sent, the tables set directly.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/mib.h"
#include "hostagent/community.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "smux/codec/smux_codec.h"
#include "smux/session.h"
#include "upslink/tables.h"
#include "upslink/link_test_seam.h"
#include "hostagent/hostagent_test_seam.h"
#include "smux/smux_test_seam.h"

inline Oid MakeOid(std::initializer_list<uint32_t> arcs) {
  Oid o;
  for (uint32_t a : arcs) o.arcs[o.len++] = a;
  return o;
}

// An identifier under vxlUps (1.3.6.1.4.1.646.12.2).
inline Oid UpsOid(std::initializer_list<uint32_t> arcs = {}) {
  Oid o = MakeOid({1, 3, 6, 1, 4, 1, 646, 12, 2});
  for (uint32_t a : arcs) o.arcs[o.len++] = a;
  return o;
}

inline std::string OidText(const Oid& o) {
  std::string s;
  for (int i = 0; i < o.len; ++i) s += (i ? "." : "") + std::to_string(o.arcs[i]);
  return s;
}

inline std::string OctetText(const Value& v) {
  return std::string(reinterpret_cast<const char*>(v.octets.bytes.data()), v.octets.len);
}

// A request PDU as the session hands it to the agent core and answers it.
inline void AnswerPdu(SnmpPdu* pdu, uint8_t type) {
  answer_smux_request(pdu, type == kPduGetNext ? AgentOperation::GetNext
                           : type == kPduSet   ? AgentOperation::SetApply
                                               : AgentOperation::Get);
}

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

class SmuxObjectsTest : public ::testing::Test {
 public:
  static std::unique_ptr<SnmpPdu> Request(uint8_t type, const std::vector<Oid>& names) {
    auto pdu = std::make_unique<SnmpPdu>();
    pdu->type = type;
    pdu->request_id = 77;
    for (const Oid& n : names) pdu->bindings[pdu->count++].name = n;
    return pdu;
  }

 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentCore();
    const char* missing = "";
    ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing), AgentStart::Started);
    CapturedResponses::last = std::make_unique<SnmpPdu>();
    CapturedResponses::calls = 0;
    CapturedResponses::result = 0;
    send_smux_response = CapturedResponses::Sink;
    savedNodes_ = Nodes;
    savedNodeCount_ = NodeCount;
    savedModuleCount_ = ModuleCount;
    savedCurrentServer_ = CurrentServer;
    std::memcpy(savedCommunity_, AgentCommunity, sizeof AgentCommunity);
    records_ = std::make_unique<std::array<std::array<uint8_t, kNodeRecordSize>, kMaxNodes>>();
    for (int i = 0; i < kMaxNodes; ++i) NodesForTest()[i] = (*records_)[i].data();
    NodeCountForTest() = 0;
    ModuleCountForTest() = 0;
    for (auto& m : ModuleTableForTest()) m.fill(0);
    SmuxDescriptorForTest() = 5;  // any open session: only a failed response changes it
  }
  void TearDown() override {
    send_smux_response = smux_response;
    NodesForTest() = savedNodes_;
    NodeCountForTest() = savedNodeCount_;
    ModuleCountForTest() = savedModuleCount_;
    ResetPace();
    CurrentServerForTest() = savedCurrentServer_;
    std::memcpy(AgentCommunityForTest(), savedCommunity_, sizeof AgentCommunityForTest());
    for (auto& m : ModuleTableForTest()) m.fill(0);
    SmuxDescriptorForTest() = -1;
    ResetUpsState();
  }

  // Runs the GET / GET-NEXT traversal and gives back what it sent.
  const SnmpPdu& Ask(uint8_t type, const std::vector<Oid>& names) {
    auto pdu = Request(type, names);
    AnswerPdu(pdu.get(), type);
    EXPECT_EQ(CapturedResponses::calls, 1);
    CapturedResponses::calls = 0;
    return *CapturedResponses::last;
  }

  void SetNodeAddress(int index, const char* text) {
    std::memcpy(Nodes[index] + kNodeAddress, text, std::min(std::strlen(text), std::size_t{69}));
  }
  static void SetModuleField(int row, int offset, const char* text, std::size_t size) {
    std::memcpy(ModuleTableForTest()[row - 1].data() + offset, text, std::min(std::strlen(text), size));
  }

  std::unique_ptr<std::array<std::array<uint8_t, kNodeRecordSize>, kMaxNodes>> records_;
  std::array<uint8_t*, kMaxNodes> savedNodes_{};
  int savedNodeCount_ = 0;
  int32_t savedModuleCount_ = 0;
  int savedCurrentServer_ = -1;
  char savedCommunity_[sizeof AgentCommunity] = {};
};
