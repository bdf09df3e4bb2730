// The NUT source: ups.status tokens into the status vector, and readings
// through the one analysis (traps, line status, countdown, alarm text).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostagent/scripts.h"
#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/contact.h"
#include "monitor/nut_source.h"
#include "monitor/ups_state.h"
#include "monitor/ups_values.h"
#include "platform/settings.h"
#include "platform/platform_test_seam.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

struct VectorCase {
  const char* status;
  std::vector<std::pair<int, int>> bytes;  // the non-zero bytes
};

TEST(MonitorNutSource, StatusTokensBecomeStatusBytes) {
  const VectorCase cases[] = {
      {"OL", {}},
      {"OL CHRG", {}},
      {"OB DISCHRG", {{kStatusOnBatteryByte, 1}}},
      {"OB LB", {{kStatusOnBatteryByte, 1}, {kStatusLowBatteryByte, kStatusLastMinute}}},
      {"OL LB", {}},  // a low battery on line is the battery's status only
      {"OL FSD", {{kStatusShutdownByte, 1}}},
      {"OL RB", {{5, 1}}},
      {"OL OVER", {{6, 2}}},
      {"BYPASS", {{7, 1}}},
      {"OFF", {{8, 2}}},
      {"OL CAL", {{9, 1}}},
      {"OL ALARM", {{11, 1}}},
      {"OL TRIM BOOST HB", {}},
      {"ob lb nonsense", {}},  // tokens are upper case
      {"", {}},
  };
  for (const VectorCase& c : cases) {
    uint8_t vector[kStatusVectorSize];
    std::memset(vector, 0xEE, sizeof vector);
    NutStatusToVector(ParseNutStatus(c.status), vector, kStatusVectorSize);
    uint8_t expected[kStatusVectorSize] = {};
    for (const auto& [byte, value] : c.bytes) expected[byte] = static_cast<uint8_t>(value);
    EXPECT_EQ(std::memcmp(vector, expected, sizeof vector), 0) << c.status;
  }
  EXPECT_EQ(ParseNutStatus("OL CHRG  HB"), kNutOnLine | kNutCharging | kNutHighBattery);
  EXPECT_EQ(ParseNutStatus("ALARM OVER"), kNutAlarm | kNutOverload);
}

std::vector<int> Traps;
int RecordTrap(int code) {
  Traps.push_back(code);
  return 1;
}
double Clock = 1000000;
double FakeClock() { return Clock; }
int64_t Seconds = 5000;
int64_t FakeSeconds() { return Seconds; }

class MonitorNutReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentValues();
    ResetAnalysisState();
    ResetContactWatch();
    ResetNutSource();
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
    AgentValuesForTest().ScriptValuesRead = 1;
    AnalysisTrapSink = RecordTrap;
    AnalysisClock = FakeClock;
    ContactClock = FakeSeconds;
    Traps.clear();
    saved = DaemonSettings;
    DaemonSettingsForTest() = Settings{};
    std::strcpy(DaemonSettingsForTest().nut_ups, "ups1");
    DaemonSettingsForTest().ups_source = UpsSource::Nut;
    StartContactWatch();
    SetContactWindow(10, "ups1@localhost:3493");
  }
  void TearDown() override {
    DaemonSettingsForTest() = saved;
    ResetNutSource();
    ResetContactWatch();
    ResetAnalysisState();
    ResetUpsState();
    ResetAgentValues();
    AnalysisTrapSink = nullptr;
  }
  // One poll cycle with this reading, as the loop runs it.
  void Cycle(std::vector<NutTestVariable> vars) {
    TakeNutReadingForTest(vars.data(), static_cast<int>(vars.size()));
    PollNutSource();
    AnalyseStatusChange();
    SettleNutCondition();
    Clock += 61;
  }
  Settings saved;
};

TEST_F(MonitorNutReadings, PowerFailureCountdownLowBatteryAndReturn) {
  Cycle({{"ups.status", "OL"}, {"battery.runtime", "1800"}, {"ups.delay.shutdown", "90"}});
  EXPECT_TRUE(Traps.empty());
  EXPECT_EQ(UpsState.MibCondition, kConditionNormal);
  EXPECT_EQ(UpsState.EstimatedBatteryLife, 30);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 2);  // 90 s rounded up
  EXPECT_STREQ(UpsState.UpsName, "");        // the name is taken when the source starts

  Cycle({{"ups.status", "OB DISCHRG"}, {"battery.runtime", "600"}, {"ups.delay.shutdown", "90"}});
  EXPECT_EQ(UpsState.LineStatus, kLinePowerFailure);
  EXPECT_EQ(UpsState.MibCondition, kConditionDegraded);
  EXPECT_EQ(Traps.front(), kTrapPowerFail);
  EXPECT_EQ(CountdownState, 0);
  EXPECT_EQ(UpsState.ShutdownMinutes, 10 - 2 - 1);  // battery less the delay, one step taken

  Traps.clear();
  Cycle({{"ups.status", "OB LB"}, {"battery.runtime", "120"}});
  EXPECT_NE(std::find(Traps.begin(), Traps.end(), kTrapLastMinute), Traps.end());

  // LB flickering off while still on battery: no power-returned trap.
  Traps.clear();
  Cycle({{"ups.status", "OB"}, {"battery.runtime", "110"}});
  EXPECT_EQ(std::find(Traps.begin(), Traps.end(), kTrapPowerBack), Traps.end());
  EXPECT_EQ(UpsState.LineStatus, kLinePowerFailure);
  EXPECT_EQ(StatusVector[kStatusLowBatteryByte], kStatusLastMinute);

  Traps.clear();
  Cycle({{"ups.status", "OL CHRG"}, {"battery.runtime", "130"}});
  EXPECT_EQ(UpsState.LineStatus, kLineNormal);
  EXPECT_EQ(UpsState.MibCondition, kConditionNormal);
  EXPECT_EQ(CountdownState, -1);
  EXPECT_EQ(Traps.front(), kTrapPowerBack);
}

TEST_F(MonitorNutReadings, ForcedShutdownStartsTheLastMinute) {
  Cycle({{"ups.status", "OL"}});
  Cycle({{"ups.status", "OB FSD"}, {"battery.runtime", "3000"}});
  EXPECT_EQ(UpsState.MibCondition, kConditionFailed);
  EXPECT_NE(std::find(Traps.begin(), Traps.end(), kTrapShutdown), Traps.end());
  EXPECT_NE(std::find(Traps.begin(), Traps.end(), kTrapLastMinute), Traps.end());
  EXPECT_TRUE(LastMinuteReported);
}

TEST_F(MonitorNutReadings, AlarmTokensGetTheirTextAndCondition) {
  DaemonSettingsForTest().nut_shutdown_delay = 4;
  std::strcpy(UpsStateForTest().AlertMachineName, "host1");
  Cycle({{"ups.status", "OL"}});
  Cycle({{"ups.status", "OL RB"}});
  EXPECT_EQ(UpsState.AutoShutdownDelay, 4);  // the setting, not the UPS
  EXPECT_EQ(UpsState.MibCondition, kConditionDegraded);
  EXPECT_STREQ(UpsState.AlarmText, "host1: UPS ups1: the battery needs replacing (RB)");
  Cycle({{"ups.status", "OL RB ALARM"}, {"ups.alarm", "Fan failure!"}});
  EXPECT_STREQ(UpsState.AlarmText, "host1: UPS ups1: Fan failure! (ALARM)");
  Cycle({{"ups.status", "OL OVER"}});
  EXPECT_EQ(UpsState.MibCondition, kConditionFailed);
  Cycle({{"ups.status", "OL"}});
  EXPECT_EQ(UpsState.MibCondition, kConditionNormal);
  EXPECT_STREQ(UpsState.AlarmText, "host1: UPS ups1: no longer: the UPS output is overloaded (OVER)");
}

TEST_F(MonitorNutReadings, LostContactIsConditionOneUntilTheNextReading) {
  Cycle({{"ups.status", "OL"}, {"battery.charge", "97"}});
  double charge = 0;
  EXPECT_TRUE(NutNumberNow("battery.charge", &charge));
  EXPECT_EQ(charge, 97);
  Seconds += 11;  // two polls and at least 10 s without a reading
  PollNutSource();
  AnalyseStatusChange();
  SettleNutCondition();
  EXPECT_TRUE(ServiceContactLost(Seconds));
  EXPECT_EQ(UpsState.MibCondition, kConditionLost);
  EXPECT_FALSE(NutNumberNow("battery.charge", &charge));  // nothing made up while lost
  EXPECT_EQ(NutStatusNow(), 0u);
  Cycle({{"ups.status", "OL"}});
  EXPECT_FALSE(ServiceContactLost(Seconds));
  EXPECT_EQ(UpsState.MibCondition, kConditionNormal);
  NoteServiceUnreachable();  // DATA-STALE, a refused connection: at once
  EXPECT_TRUE(ServiceContactLost(Seconds));
  Cycle({{"ups.status", "OL"}});
  // upsd's WAIT (no data from the driver yet) is no reading: never "normal".
  Cycle({{"ups.status", "WAIT"}});
  EXPECT_TRUE(ServiceContactLost(Seconds));
  EXPECT_EQ(UpsState.MibCondition, kConditionLost);
}

}  // namespace
