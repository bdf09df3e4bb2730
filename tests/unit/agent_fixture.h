// The agent core alone, with no session: the shipped definitions file
// loaded and bound, the link's tables set directly, and requests handed to
// AnswerAgentRequest as a session would, their answers read in SNMPv2 terms
// (an outcome per binding, a SET status and index).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "hostagent/community.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "upslink/tables.h"
#include "hostagent/hostagent_test_seam.h"
#include "upslink/link_test_seam.h"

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

inline Value Integer(int64_t n) {
  Value v;
  v.tag = kTagInteger;
  v.integer = n;
  return v;
}

inline Value Text(const char* text) {
  Value v;
  v.tag = kTagOctetString;
  v.octets.len = static_cast<uint16_t>(std::strlen(text));
  std::memcpy(v.octets.bytes.data(), text, v.octets.len);
  return v;
}

// Outcomes by name in a failed expectation.
inline void PrintTo(AgentOutcome o, std::ostream* os) {
  switch (o) {
    case AgentOutcome::Value: *os << "Value"; return;
    case AgentOutcome::NoSuchObject: *os << "NoSuchObject"; return;
    case AgentOutcome::NoSuchInstance: *os << "NoSuchInstance"; return;
    case AgentOutcome::EndOfMibView: *os << "EndOfMibView"; return;
  }
  *os << "outcome " << static_cast<int>(o);
}

// What the core answered a request: the status and index, every binding
// as it came back, and (GET, GET-NEXT) each binding's outcome.
struct CoreReply {
  AgentAnswer answer;
  std::vector<VarBind> bindings;
  std::vector<AgentOutcome> outcomes;
};

class AgentCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentCore();
    const char* missing = "";
    ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing), AgentStart::Started);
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
  }
  void TearDown() override {
    NodesForTest() = savedNodes_;
    NodeCountForTest() = savedNodeCount_;
    ModuleCountForTest() = savedModuleCount_;
    CurrentServerForTest() = savedCurrentServer_;
    std::memcpy(AgentCommunityForTest(), savedCommunity_, sizeof AgentCommunityForTest());
    for (auto& m : ModuleTableForTest()) m.fill(0);
    ResetPace();
    ResetAgentCore();
    ResetStandardUpsView();
    ResetUpsState();
  }

  // The core started again with the standard UPS view beside vxlUps.
  static void StartWithStandardView() {
    ResetAgentCore();
    ASSERT_TRUE(EnableStandardUpsView());
    ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", nullptr), AgentStart::Started);
    ASSERT_EQ(AgentViewCount(), 2);
  }

  // One request through the core, the bindings named (and valued) as given.
  static CoreReply Ask(AgentOperation operation, std::vector<VarBind> bindings) {
    CoreReply r;
    r.bindings = std::move(bindings);
    r.outcomes.assign(r.bindings.size(), AgentOutcome::Value);
    r.answer = AnswerAgentRequest(AgentRequest{operation, r.bindings, r.outcomes});
    return r;
  }
  static CoreReply Get(const std::vector<Oid>& names) {
    return Ask(AgentOperation::Get, Named(names));
  }
  static CoreReply Next(const std::vector<Oid>& names) {
    return Ask(AgentOperation::GetNext, Named(names));
  }
  // A SET (applied unless told otherwise); the core never changes the
  // bindings of a SET, whatever it answers.
  static CoreReply Set(const std::vector<std::pair<Oid, Value>>& values,
                       AgentOperation operation = AgentOperation::SetApply) {
    std::vector<VarBind> bindings(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      bindings[i].name = values[i].first;
      bindings[i].value = values[i].second;
    }
    CoreReply r = Ask(operation, bindings);
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(OidText(r.bindings[i].name), OidText(values[i].first));
      EXPECT_EQ(r.bindings[i].value.tag, values[i].second.tag);
      EXPECT_EQ(r.bindings[i].value.integer, values[i].second.integer);
    }
    return r;
  }
  static void Commit() { AnswerAgentRequest(AgentRequest{AgentOperation::Commit, {}}); }
  static void Rollback() { AnswerAgentRequest(AgentRequest{AgentOperation::Rollback, {}}); }

  // The value a GET of one name answers (a failed expectation otherwise).
  static Value ValueOf(const Oid& name) {
    const CoreReply r = Get({name});
    EXPECT_EQ(r.answer.status, kNoError) << OidText(name);
    EXPECT_EQ(r.outcomes[0], AgentOutcome::Value) << OidText(name);
    return r.bindings[0].value;
  }
  static AgentOutcome OutcomeOfGet(const Oid& name) { return Get({name}).outcomes[0]; }

  // The names a GET-NEXT walk from vxlUps visits (below vxlUps), up to the
  // EndOfMibView that ends it.
  static std::vector<std::string> Walk() {
    std::vector<std::string> seen;
    VarBind v;
    v.name = UpsOid();
    const std::size_t prefix = OidText(UpsOid()).size() + 1;
    for (int step = 0; step < 200; ++step) {
      const Oid before = v.name;
      const AgentResult r = AgentNextOne(&v);
      EXPECT_EQ(r.status, kNoError);
      if (r.outcome == AgentOutcome::EndOfMibView) {
        EXPECT_EQ(OidText(v.name), OidText(before));  // left as it came
        return seen;
      }
      EXPECT_EQ(r.outcome, AgentOutcome::Value);
      EXPECT_GT(oid_cmp(v.name, before), 0);
      seen.push_back(OidText(v.name).substr(prefix));
    }
    ADD_FAILURE() << "walk does not end";
    return seen;
  }

  static void SetNodeAddress(int index, const char* text) {
    std::memcpy(Nodes[index] + kNodeAddress, text, std::min(std::strlen(text), static_cast<std::size_t>(kNodeAddressSize)));
  }
  static void SetModuleField(int row, int offset, const char* text, std::size_t size) {
    std::memcpy(ModuleTableForTest()[row - 1].data() + offset, text, std::min(std::strlen(text), size));
  }

 private:
  static std::vector<VarBind> Named(const std::vector<Oid>& names) {
    std::vector<VarBind> bindings(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) bindings[i].name = names[i];
    return bindings;
  }

  std::unique_ptr<std::array<std::array<uint8_t, kNodeRecordSize>, kMaxNodes>> records_;
  std::array<uint8_t*, kMaxNodes> savedNodes_{};
  int savedNodeCount_ = 0;
  int32_t savedModuleCount_ = 0;
  int savedCurrentServer_ = -1;
  char savedCommunity_[sizeof AgentCommunity] = {};
};
