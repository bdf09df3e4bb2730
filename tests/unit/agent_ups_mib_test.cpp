// The standard UPS-MIB view: the state each object is read from (named
// cases, values written out as RFC 1628 numbers), GET / GET-NEXT over the
// view and its edges, nothing writable, and the alarm table with its traps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "monitor/monitor_test_seam.h"

namespace {

std::string Text(const Oid& o) {
  std::string s;
  for (int i = 0; i < o.len; ++i) s += (i ? "." : "") + std::to_string(o.arcs[i]);
  return s;
}

Oid Parse(const std::string& text) {
  Oid o;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t dot = text.find('.', at);
    o.arcs[o.len++] = static_cast<uint32_t>(std::stoul(text.substr(at, dot - at)));
    at = dot == std::string::npos ? text.size() : dot + 1;
  }
  return o;
}

const std::string kMib = "1.3.6.1.2.1.33.1.";
// The instances of the scalars, by name.
const std::map<std::string, std::string> kScalar = {
    {"manufacturer", "1.1.0"}, {"model", "1.2.0"}, {"agentVersion", "1.4.0"},
    {"batteryStatus", "2.1.0"}, {"secondsOnBattery", "2.2.0"}, {"minutesRemaining", "2.3.0"},
    {"lineBads", "3.1.0"}, {"numLines", "3.2.0"}, {"outputSource", "4.1.0"},
    {"alarmsPresent", "6.1.0"}, {"lowBattTime", "9.7.0"},
};

int64_t FakeNow = 1000;
int64_t FakeClock() { return FakeNow; }
uint32_t FakeUptime() { return 4242; }

struct SentTrap {
  std::string enterprise;
  int generic, specific;
  std::vector<std::pair<std::string, std::string>> bindings;  // name, value as text
};
std::vector<SentTrap> Sent;

std::string ValueText(const Value& v) {
  if (v.tag == kTagOid) return Text(v.oid);
  if (v.tag == kTagOctetString)
    return std::string(reinterpret_cast<const char*>(v.octets.bytes.data()), v.octets.len);
  return std::to_string(v.integer);
}

// The standard traps arrive as notifications upsTraps.N, without
// snmpTrapEnterprise.0; recorded as the enterprise-specific trap N.
int CaptureTrap(const AgentNotification& n) {
  Oid enterprise = n.trap_oid;
  --enterprise.len;
  SentTrap t{Text(enterprise), n.has_enterprise ? -1 : 6,
             static_cast<int>(n.trap_oid.arcs[n.trap_oid.len - 1]), {}};
  for (const VarBind* b = n.bindings; b != nullptr; b = b->next)
    t.bindings.emplace_back(Text(b->name), ValueText(b->value));
  Sent.push_back(t);
  return 0;
}

class AgentUpsMib : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAnalysisState();
    ResetAgentCore();
    ResetStandardUpsView();
    ResetContactWatch();
    ContactClock = FakeClock;
    FakeNow = 1000;
    StartContactWatch();
    StandardUptime = FakeUptime;
    SetAgentTrapSender(CaptureTrap);
    ASSERT_TRUE(EnableStandardUpsView());
    Sent.clear();
  }
  void TearDown() override {
    ResetAgentCore();
    ResetStandardUpsView();
    ResetContactWatch();
    ResetUpsState();
    ResetAnalysisState();
  }
  // GET of one instance: the value as text, or "error N".
  static std::string Get(const std::string& suffix) {
    VarBind v;
    v.name = Parse(kMib + suffix);
    const int r = AnswerStandardUpsBinding(AgentOperation::Get, &v);
    if (r == kNoSuchInstanceHere) return "no instance";
    return r == kNoError ? ValueText(v.value) : "error " + std::to_string(r);
  }
  static uint8_t Tag(const std::string& suffix) {
    VarBind v;
    v.name = Parse(kMib + suffix);
    EXPECT_EQ(AnswerStandardUpsBinding(AgentOperation::Get, &v), kNoError) << suffix;
    return v.value.tag;
  }
};

// ---- the mapping ---------------------------------------------------------------

struct MappingCase {
  const char* what;
  void (*stage)();
  std::map<std::string, std::string> expected;  // object name -> value text
};

void OnLine() {
  StatusVectorTakenForTest() = true;
  UpsStateForTest().EstimatedBatteryLife = 36;
  UpsStateForTest().AutoShutdownDelay = 5;
  std::strcpy(UpsStateForTest().UpsName, "Test UPS");
}
void PowerFailure() {
  OnLine();
  StatusVectorForTest()[kStatusOnBatteryByte] = 1;
  UpsStateForTest().LineStatus = kLinePowerFailure;
  CountdownStateForTest() = 0;
  UpsStateForTest().ShutdownMinutes = 31;
}
void LastMinuteByCountdown() {
  PowerFailure();
  LastMinuteReportedForTest() = true;
  LastMinuteHeldForTest() = true;
  UpsStateForTest().ShutdownMinutes = 0;
}
void CountdownOver() {  // a minute after the last step, still on battery
  LastMinuteByCountdown();
  CountdownStateForTest() = -1;
}
void LastMinuteByStatus() {
  PowerFailure();
  StatusVectorForTest()[kStatusOnBatteryByte] = kStatusLastMinute;
}
void PowerBack() {
  LastMinuteByCountdown();
  // as the analysis leaves it: line normal, countdown stopped, the hold gone
  StatusVectorForTest()[kStatusOnBatteryByte] = 0;
  UpsStateForTest().LineStatus = kLineNormal;
  CountdownStateForTest() = -1;
  LastMinuteHeldForTest() = false;
}
void ContactLost() {
  PowerFailure();
  FakeNow += ContactWindowSeconds();
}
void NoStatusYet() {}
void NoBatteryEstimate() {
  OnLine();
  UpsStateForTest().EstimatedBatteryLife = -1;
  UpsStateForTest().AutoShutdownDelay = -1;
}

const MappingCase kMappingCases[] = {
    {"before the first status", NoStatusYet,
     {{"batteryStatus", "1"}, {"outputSource", "1"}, {"minutesRemaining", "no instance"},
      {"secondsOnBattery", "0"}, {"alarmsPresent", "0"}}},
    {"on line", OnLine,
     {{"manufacturer", "Vexlor"}, {"model", "Test UPS"}, {"batteryStatus", "2"},
      {"outputSource", "3"}, {"minutesRemaining", "36"}, {"secondsOnBattery", "0"},
      {"numLines", "1"}, {"lowBattTime", "6"}}},
    {"power failure", PowerFailure,
     {{"batteryStatus", "2"}, {"outputSource", "5"}, {"minutesRemaining", "36"}}},
    {"last minute of the countdown", LastMinuteByCountdown,
     {{"batteryStatus", "3"}, {"outputSource", "5"}}},
    {"countdown over, still on battery", CountdownOver,
     {{"batteryStatus", "3"}, {"outputSource", "5"}}},
    {"last minute by the status byte", LastMinuteByStatus,
     {{"batteryStatus", "3"}, {"outputSource", "5"}}},
    {"power back after a last minute", PowerBack,
     {{"batteryStatus", "2"}, {"outputSource", "3"}}},
    {"contact lost during a failure", ContactLost,
     {{"batteryStatus", "1"}, {"outputSource", "1"}}},
    {"no battery estimate, no delay", NoBatteryEstimate,
     {{"minutesRemaining", "no instance"}, {"lowBattTime", "1"}}},
};

TEST_F(AgentUpsMib, ObjectsFollowTheState) {
  for (const MappingCase& c : kMappingCases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.stage();
    for (const auto& [name, value] : c.expected) EXPECT_EQ(Get(kScalar.at(name)), value) << name;
    ResetUpsState();
    ResetAnalysisState();
  }
}

TEST_F(AgentUpsMib, SyntaxesOfTheObjects) {
  OnLine();
  const std::pair<const char*, uint8_t> cases[] = {
      {"manufacturer", kTagOctetString}, {"batteryStatus", kTagInteger},
      {"lineBads", kTagCounter},         {"alarmsPresent", kTagGauge},
      {"outputSource", kTagInteger},     {"lowBattTime", kTagInteger},
  };
  for (const auto& [name, tag] : cases) EXPECT_EQ(Tag(kScalar.at(name)), tag) << name;
  EXPECT_EQ(Get("1.4.0").rfind("zelagent ", 0), 0u);
}

// ---- the alarm table and its traps ----------------------------------------------

const std::string kAlarmId = "1.3.6.1.2.1.33.1.6.2.1.1.";
const std::string kAlarmDescr = "1.3.6.1.2.1.33.1.6.2.1.2.";
const std::string kWellKnown = "1.3.6.1.2.1.33.1.6.3.";

TEST_F(AgentUpsMib, AlarmRowsComeAndGoWithTheirTraps) {
  OnLine();
  UpdateStandardAlarms();
  EXPECT_TRUE(Sent.empty());

  PowerFailure();
  FakeNow += 7;
  UpdateStandardAlarms();
  // upsTrapOnBattery, then a row for on battery and one for the countdown.
  ASSERT_EQ(Sent.size(), 3u);
  EXPECT_EQ(Sent[0].enterprise, "1.3.6.1.2.1.33.2");
  EXPECT_EQ(Sent[0].generic, 6);
  EXPECT_EQ(Sent[0].specific, 1);
  EXPECT_EQ(Sent[0].bindings,
            (std::vector<std::pair<std::string, std::string>>{
                {kMib + "2.3.0", "36"}, {kMib + "2.2.0", "0"}, {kMib + "9.7.0", "6"}}));
  EXPECT_EQ(Sent[1].specific, 3);
  EXPECT_EQ(Sent[1].bindings, (std::vector<std::pair<std::string, std::string>>{
                                  {kAlarmId + "1", "1"}, {kAlarmDescr + "1", kWellKnown + "2"}}));
  EXPECT_EQ(Sent[2].bindings[1].second, kWellKnown + "22");
  EXPECT_EQ(Get("6.1.0"), "2");
  EXPECT_EQ(Get("6.2.1.3.1"), "4242");
  EXPECT_EQ(Get("6.2.1.1.1"), "error 2");  // upsAlarmId is not-accessible
  EXPECT_EQ(Get("3.1.0"), "1");
  FakeNow += 12;
  EXPECT_EQ(Get("2.2.0"), "12");

  // The last minute adds low battery and shutdown imminent.
  Sent.clear();
  LastMinuteByCountdown();
  UpdateStandardAlarms();
  ASSERT_EQ(Sent.size(), 2u);
  EXPECT_EQ(Sent[0].bindings[1].second, kWellKnown + "3");
  EXPECT_EQ(Sent[1].bindings[1].second, kWellKnown + "23");
  EXPECT_EQ(Get("6.1.0"), "4");

  // Contact lost: one more row; at the first answer it goes again.
  Sent.clear();
  FakeNow += ContactWindowSeconds();
  UpdateStandardAlarms();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].specific, 3);
  EXPECT_EQ(Sent[0].bindings, (std::vector<std::pair<std::string, std::string>>{
                                  {kAlarmId + "5", "5"}, {kAlarmDescr + "5", kWellKnown + "20"}}));
  Sent.clear();
  NoteServiceAnswer();
  UpdateStandardAlarms();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].specific, 4);
  EXPECT_EQ(Sent[0].bindings[0], std::make_pair(kAlarmId + "5", std::string("5")));
  EXPECT_EQ(Get("6.2.1.1.5"), "error 2");  // upsAlarmId is the index, not an object

  // The power returns: every row leaves, each with its trap; ids are not reused.
  Sent.clear();
  PowerBack();
  UpdateStandardAlarms();
  EXPECT_EQ(Sent.size(), 4u);
  for (const SentTrap& t : Sent) EXPECT_EQ(t.specific, 4);
  EXPECT_EQ(Get("6.1.0"), "0");
  EXPECT_EQ(Get("2.2.0"), "0");
  PowerFailure();
  UpdateStandardAlarms();
  EXPECT_EQ(Get("6.2.1.2.6"), kWellKnown + "2");
  EXPECT_EQ(Get("3.1.0"), "2");
}

TEST_F(AgentUpsMib, FaultBytesRaiseTheGeneralFault) {
  struct Case {
    int byte;
    uint8_t value;
    bool fault;
  };
  const Case cases[] = {{14, 1, true}, {25, 1, true}, {7, 2, true}, {7, 1, false},
                        {1, 3, true},  {0, 1, false}, {2, 1, false}, {4, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    StatusVectorForTest().fill(0);
    StatusVectorForTest()[c.byte] = c.value;
    EXPECT_EQ(AlarmHolds(UpsAlarm::GeneralFault, ReadStandardUpsStatus()), c.fault);
  }
  StatusVectorForTest().fill(0);
  StatusVectorForTest()[kStatusShutdownNowByte] = 1;
  EXPECT_TRUE(AlarmHolds(UpsAlarm::ShutdownImminent, ReadStandardUpsStatus()));
}

// ---- traversal and bad requests ------------------------------------------------

TEST_F(AgentUpsMib, GetNextWalksInOrderAndEndsAtTheViewsEnd) {
  PowerFailure();
  UpdateStandardAlarms();
  VarBind v;
  v.name = Parse("1.3.6.1.2.1.33");
  std::vector<std::string> walked;
  for (int guard = 0; guard < 100; ++guard) {
    const Oid before = v.name;
    const int r = AnswerStandardUpsBinding(AgentOperation::GetNext, &v);
    if (r != kNoError) {
      EXPECT_EQ(r, kNotHere);
      break;
    }
    EXPECT_GT(oid_cmp(v.name, before), 0) << Text(v.name);
    walked.push_back(Text(v.name).substr(kMib.size()));
  }
  const std::vector<std::string> expected = {
      "1.1.0", "1.2.0", "1.4.0", "1.5.0", "1.6.0", "2.1.0", "2.2.0", "2.3.0", "3.1.0", "3.2.0",
      "4.1.0", "6.1.0", "6.2.1.2.1", "6.2.1.2.2", "6.2.1.3.1",  // no upsAlarmId: the index
      "6.2.1.3.2", "9.7.0"};
  EXPECT_EQ(walked, expected);
}

TEST_F(AgentUpsMib, NamesBetweenAndPastTheObjects) {
  OnLine();
  struct Case {
    const char* name;
    const char* next;  // "" when the view ends
  };
  const Case cases[] = {
      {"1.3.6.1.2.1.33.1.1.1", "1.3.6.1.2.1.33.1.1.1.0"},
      {"1.3.6.1.2.1.33.1.1.3", "1.3.6.1.2.1.33.1.1.4.0"},   // upsIdentUPSSoftwareVersion absent
      {"1.3.6.1.2.1.33.1.1.1.0.5", "1.3.6.1.2.1.33.1.1.2.0"},
      {"1.3.6.1.2.1.33.1.5", "1.3.6.1.2.1.33.1.6.1.0"},     // upsBypass absent
      {"1.3.6.1.2.1.33.1.6.2", "1.3.6.1.2.1.33.1.9.7.0"},   // no alarm rows
      {"1.3.6.1.2.1.33.1.8.2.0", "1.3.6.1.2.1.33.1.9.7.0"}, // upsControl absent
      {"1.3.6.1.2.1.33.1.9.7.0", ""},
      {"1.3.6.1.2.1.33.2", ""},
      {"1.3.6.1.2.1.33.4294967295", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VarBind v;
    v.name = Parse(c.name);
    const int r = AnswerStandardUpsBinding(AgentOperation::GetNext, &v);
    if (*c.next == '\0') {
      EXPECT_EQ(r, kNotHere);
    } else {
      EXPECT_EQ(r, kNoError);
      EXPECT_EQ(Text(v.name), c.next);
    }
  }
  // GET: only the instances themselves; a name under an object is a wrong
  // instance of it, one under none names no object.
  const struct {
    const char* name;
    int answer;
  } noSuch[] = {{"1.1", kNoSuchName}, {"1.1.1", kNoSuchInstanceHere},
                {"1.1.1.1", kNoSuchInstanceHere}, {"1.1.1.0.0", kNoSuchInstanceHere},
                {"1.1.3.0", kNoSuchInstanceHere}, {"1.8.2.0", kNoSuchName},
                {"1.6.2.1.1.1", kNoSuchName}, {"1.6.2.1.4.1", kNoSuchName},
                {"2", kNoSuchName}, {"1.9.1.0", kNoSuchInstanceHere}};
  for (const auto& c : noSuch) {
    VarBind v;
    v.name = Parse("1.3.6.1.2.1.33." + std::string(c.name));
    EXPECT_EQ(AnswerStandardUpsBinding(AgentOperation::Get, &v), c.answer) << c.name;
  }
}

TEST_F(AgentUpsMib, NothingIsWritable) {
  OnLine();
  for (AgentOperation op : {AgentOperation::SetTest, AgentOperation::SetApply}) {
    for (const char* name : {"1.1.5.0", "1.9.7.0", "1.8.2.0", "1.8.1.0", "1.2.1.0"}) {
      VarBind v;
      v.name = Parse("1.3.6.1.2.1.33." + std::string(name));
      v.value.tag = kTagInteger;
      v.value.integer = 1;
      EXPECT_EQ(AnswerStandardUpsBinding(op, &v), kNoSuchName) << name;
    }
  }
}

// Through the agent core, beside vxlUps from the definitions file: each
// name's exact outcome in either view, a GET-NEXT across the views in MIB
// order, and the SET statuses.
TEST_F(AgentUpsMib, CoreAnswersEachNameWithItsOutcome) {
  OnLine();
  ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", nullptr), AgentStart::Started);
  ASSERT_EQ(AgentViewCount(), 2);
  using O = AgentOutcome;
  struct Case {
    AgentOperation op;
    const char* name;
    O outcome;
    const char* answered;  // the name answered, for a value
    int status = kNoError;  // of a SET
  };
  const Case cases[] = {
      {AgentOperation::Get, "1.3.6.1.2.1.33.1.4.1.0", O::Value, "1.3.6.1.2.1.33.1.4.1.0"},
      {AgentOperation::Get, "1.3.6.1.2.1.33.1.4.1.7", O::NoSuchInstance, ""},
      {AgentOperation::Get, "1.3.6.1.2.1.33.1.8.2.0", O::NoSuchObject, ""},
      {AgentOperation::Get, "1.3.6.1.4.1.646.12.2.1.1.0", O::Value, "1.3.6.1.4.1.646.12.2.1.1.0"},
      {AgentOperation::Get, "1.3.6.1.4.1.646.12.2.1.1.5", O::NoSuchInstance, ""},
      {AgentOperation::Get, "1.3.6.1.4.1.646.12.2.9.9.0", O::NoSuchObject, ""},
      {AgentOperation::Get, "1.3.6.1.4.1.646.12.3.0", O::NoSuchObject, ""},
      {AgentOperation::GetNext, "1.3.6.1.2.1", O::Value, "1.3.6.1.2.1.33.1.1.1.0"},
      // Past the standard view's last object: vxlUps's first.
      {AgentOperation::GetNext, "1.3.6.1.2.1.33.1.9.7.0", O::Value, "1.3.6.1.4.1.646.12.2.1.1.0"},
      {AgentOperation::GetNext, "1.3.6.1.2.1.34", O::Value, "1.3.6.1.4.1.646.12.2.1.1.0"},
      {AgentOperation::GetNext, "1.3.6.1.4.1.646.12.2.9", O::EndOfMibView, ""},
      {AgentOperation::SetApply, "1.3.6.1.2.1.33.1.9.7.0", O::Value, "", kNotWritable},
      {AgentOperation::SetApply, "1.3.6.1.4.1.646.12.2.2.2.0", O::Value, "", kNotWritable},
      {AgentOperation::SetTest, "1.3.6.1.4.1.646.12.2.9.9.0", O::Value, "", kNoCreation},
      {AgentOperation::SetTest, "1.3.6.1.4.1.646.12.2.4.1.0", O::Value, "", kWrongValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<VarBind, 1> bindings{};
    bindings[0].name = Parse(c.name);
    bindings[0].value.tag = kTagInteger;  // 0: no poll count takes it
    std::array<AgentOutcome, 1> outcomes{};
    const AgentAnswer answer = AnswerAgentRequest(AgentRequest{c.op, bindings, outcomes});
    EXPECT_EQ(answer.status, c.status);
    if (c.op != AgentOperation::Get && c.op != AgentOperation::GetNext) {
      EXPECT_EQ(answer.index, 1);
      continue;
    }
    EXPECT_EQ(outcomes[0], c.outcome);
    // An exception leaves the binding as it came.
    EXPECT_EQ(Text(bindings[0].name), c.outcome == O::Value ? c.answered : c.name);
  }
  // A search range's end bounds the GET-NEXT; `include` takes the name itself.
  VarBind v;
  v.name = Parse("1.3.6.1.2.1.33.1.9.7.0");
  const Oid end = Parse("1.3.6.1.2.1.34");
  EXPECT_EQ(AgentNextOne(&v, false, &end).outcome, O::EndOfMibView);
  v.name = Parse("1.3.6.1.2.1.33.1.4.1.0");
  EXPECT_EQ(AgentNextOne(&v, true, &end).outcome, O::Value);
  EXPECT_EQ(Text(v.name), "1.3.6.1.2.1.33.1.4.1.0");
}

}  // namespace
