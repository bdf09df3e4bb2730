// The standard view from a NUT source's variables: units, ranges, absent
// variables, the output source and the alarms of the status tokens.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/nut_source.h"
#include "monitor/ups_state.h"
#include "platform/settings.h"
#include "platform/platform_test_seam.h"

namespace {

// The time that the contact watch sees. A test moves it by assignment, so losing contact takes no
// real waiting.
int64_t Now = 5000;
int64_t Clock() { return Now; }

// Reads dotted numbers into arcs. After the last dot, find returns npos: substr then takes the
// rest of the text, and setting the position to the size ends the loop.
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

// Asks for one object below the standard UPS subtree and returns it as text, whether it is a
// string or a number. Any error status becomes "absent", so a test can tell a missing object from
// one whose value is 0.
std::string Get(const std::string& suffix) {
  VarBind v;
  v.name = Parse("1.3.6.1.2.1.33.1." + suffix);
  if (AnswerStandardUpsBinding(AgentOperation::Get, &v) != kNoError) return "absent";
  if (v.value.tag == kTagOctetString)
    return std::string(reinterpret_cast<const char*>(v.value.octets.bytes.data()), v.value.octets.len);
  return std::to_string(v.value.integer);
}

// Sets up a NUT source named ups1 with a contact window of 10 on a fake clock.
class AgentUpsMibNut : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAnalysisState();
    ResetStandardUpsView();
    ResetContactWatch();
    ResetNutSource();
    // Saved before the defaults overwrite it, because the settings are global and TearDown has to
    // put them back.
    saved = DaemonSettings;
    DaemonSettingsForTest() = Settings{};
    DaemonSettingsForTest().ups_source = UpsSource::Nut;
    std::strcpy(DaemonSettingsForTest().nut_ups, "ups1");
    // The fake clock goes in before the watch starts, so that whatever the watch reads from it is
    // already test time.
    ContactClock = Clock;
    StartContactWatch();
    SetContactWindow(10, "ups1");
  }
  void TearDown() override {
    DaemonSettingsForTest() = saved;
    ResetNutSource();
    ResetContactWatch();
    ResetStandardUpsView();
    ResetUpsState();
    ResetAnalysisState();
  }
  // Hands in the variables as one complete reading and then polls, so that a Get straight
  // afterwards sees them. A variable left out of the list counts as absent.
  void Reading(std::vector<NutTestVariable> vars) {
    TakeNutReadingForTest(vars.data(), static_cast<int>(vars.size()));
    PollNutSource();
  }
  Settings saved;
};

TEST_F(AgentUpsMibNut, UnitsRangesAndAbsentVariables) {
  // Most variables here test one rule each: the load of 250 is out of range, "x230" is not a
  // number, and several others fall between two units to show the rounding.
  Reading({{"ups.status", "OL"}, {"ups.mfr", "Acme"}, {"device.model", "M1"},
           {"battery.charge", "99.6"}, {"battery.voltage", "13.65"}, {"battery.current", "-1.25"},
           {"input.frequency", "49.96"}, {"input.voltage", "229.5"}, {"ups.load", "250"},
           {"output.voltage", "x230"}, {"battery.runtime.low", "61"}, {"input.bypass.voltage", "231"}});
  EXPECT_EQ(Get("1.1.0"), "Acme");
  EXPECT_EQ(Get("1.2.0"), "M1");          // the other variable when the first is absent
  EXPECT_EQ(Get("1.3.0"), "absent");      // no ups.firmware
  EXPECT_EQ(Get("1.5.0"), "ups1");
  EXPECT_EQ(Get("2.4.0"), "100");         // rounded
  EXPECT_EQ(Get("2.5.0"), "137");         // 0.1 V (136.5 rounds away from zero)
  // -1.25 A is -12.5 tenths, and a half rounds away from zero here too, giving -13 and not -12.
  EXPECT_EQ(Get("2.6.0"), "-13");         // 0.1 A, signed
  // 49.96 Hz is 499.6 tenths, which rounds to 500.
  EXPECT_EQ(Get("3.3.1.2.1"), "500");     // 0.1 Hz
  EXPECT_EQ(Get("3.3.1.3.1"), "230");
  EXPECT_EQ(Get("3.3.1.3.2"), "absent");  // one line
  EXPECT_EQ(Get("3.3.1.3.0"), "absent");
  EXPECT_EQ(Get("4.4.1.5.1"), "absent");  // a load over 200 % is out of range
  EXPECT_EQ(Get("4.4.1.2.1"), "absent");  // not a number
  EXPECT_EQ(Get("4.3.0"), "absent");      // no output line variable
  EXPECT_EQ(Get("5.2.0"), "1");           // a bypass line
  EXPECT_EQ(Get("5.3.1.2.1"), "231");
  EXPECT_EQ(Get("9.7.0"), "2");           // 61 s rounded up to minutes
  EXPECT_EQ(Get("9.1.0"), "absent");
  // Contact lost: the measured objects are absent, the source is other(1).
  Now += 11;
  EXPECT_EQ(Get("2.4.0"), "absent");
  EXPECT_EQ(Get("4.1.0"), "1");
  EXPECT_EQ(Get("2.1.0"), "1");
}

TEST_F(AgentUpsMibNut, OutputSourceAndAlarmsOfTheTokens) {
  ASSERT_TRUE(EnableStandardUpsView());
  struct Case {
    const char* status;
    const char* source;
    std::vector<UpsAlarm> alarms;
  };
  // The rows run one after another on the same state, so each also checks that the alarms of the
  // row before are gone: the output-off alarm of "OFF" must not be there at "OL RB CAL". Where a
  // row has two alarms, their order counts as well.
  const Case cases[] = {
      {"OL", "3", {}},
      {"OL TRIM", "7", {}},
      {"OL BOOST", "6", {}},
      {"OL BYPASS", "4", {UpsAlarm::OnBypass}},
      {"OFF", "2", {UpsAlarm::UpsOutputOff}},
      {"OL RB CAL", "3", {UpsAlarm::BatteryBad, UpsAlarm::TestInProgress}},
      {"OL OVER", "3", {UpsAlarm::OutputOverload}},
      {"OL LB", "3", {UpsAlarm::LowBattery}},
      {"OL ALARM", "3", {UpsAlarm::GeneralFault}},
  };
  for (const Case& c : cases) {
    Reading({{"ups.status", c.status}});
    // The order matters: the status is analysed once the reading is in, and the alarms are updated
    // from the result, so the rows checked below belong to this status.
    AnalyseStatusChange();
    UpdateStandardAlarms();
    EXPECT_EQ(Get("4.1.0"), c.source) << c.status;
    std::vector<UpsAlarm> rows;
    // Only the first count entries are in use, so the comparison leaves out whatever lies beyond
    // them.
    for (int i = 0; i < StandardAlarms.count; ++i) rows.push_back(StandardAlarms.rows[i].alarm);
    EXPECT_EQ(rows, c.alarms) << c.status;
  }
}

}  // namespace
