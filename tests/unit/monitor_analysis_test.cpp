#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "hostagent/scripts.h"
#include "monitor/ups_state.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

struct SentTrap {
  int code;
  std::string text;  // AlarmText when the trap went out
  bool operator==(const SentTrap&) const = default;
};
std::vector<SentTrap> Sent;
double Now = 0;

int RecordTrap(int code) {
  Sent.push_back({code, UpsState.AlarmText});
  return 1;
}
double FakeClock() { return Now; }

std::vector<int> Codes() {
  std::vector<int> codes;
  for (const SentTrap& t : Sent) codes.push_back(t.code);
  return codes;
}

void SetMessage(int n, const char* text) {
  std::memset(AlertTableForTest()[n], 0, kAlertRecordSize);
  std::memcpy(AlertTableForTest()[n], text, std::strlen(text));
}

void SetBattery(uint8_t valid, int32_t value) {
  BatteryDataForTest()[6] = valid;
  std::memcpy(BatteryDataForTest().data() + 124, &value, sizeof value);
}

void SetHostShutdownMinutes(uint16_t minutes) {
  std::memcpy(HostShutdownDataForTest().data() + 2, &minutes, sizeof minutes);
}

class MonitorAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentValues();
    ResetAnalysisState();
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
    for (int n = 0; n < kAlertRecords; ++n) SetMessage(n, "m$MSGNUM/$MINUTES");
    Sent.clear();
    Now = 100000.0;
    AnalysisTrapSink = RecordTrap;
    AnalysisClock = FakeClock;
    AgentValuesForTest().ScriptValuesRead = 1;
    UpsStateForTest().AutoShutdownDelay = 5;
    SetBattery(1, 2000);  // 20 minutes
  }
  void TearDown() override {
    AnalysisTrapSink = send_ups_trap_default;
    AnalysisClock = clock_default;
    ResetUpsState();
    ResetAgentValues();
    ResetAnalysisState();
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
  }
  static void Set(int index, uint8_t value) {
    StatusVectorForTest()[index] = value;
    AnalyseStatusChange();
  }
  // Both vectors hold `value` at `index`, as after an earlier analysis.
  static void Given(int index, uint8_t value) {
    StatusVectorForTest()[index] = value;
    PreviousStatusVectorForTest()[index] = value;
  }

  int (*send_ups_trap_default)(int) = AnalysisTrapSink;
  double (*clock_default)() = AnalysisClock;
};

TEST_F(MonitorAnalysis, PowerFailureCountsDownOnceAMinute) {
  Set(2, 1);
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12006, ""}, {12014, "m0/15"}}));
  EXPECT_EQ(UpsState.MibCondition, 3);
  EXPECT_EQ(UpsState.LineStatus, 4);
  EXPECT_EQ(UpsState.ShutdownMinutes, 14);
  EXPECT_EQ(CountdownState, 0);

  std::vector<SentTrap> expected;
  for (int left = 14; left >= 2; --left) {
    Sent.clear();
    Now += 59.5;  // a second analysis within the minute sends nothing
    AnalyseStatusChange();
    EXPECT_TRUE(Sent.empty()) << left;
    Now += 0.5;
    AnalyseStatusChange();
    EXPECT_EQ(Sent, (std::vector<SentTrap>{{12014, "m0/" + std::to_string(left)}}));
  }
  Sent.clear();
  Now += 60;
  AnalyseStatusChange();
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12013, "m1/1"}, {12008, "m1/1"}}));
  EXPECT_EQ(UpsState.ShutdownMinutes, 0);

  Sent.clear();
  Now += 60;
  AnalyseStatusChange();
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(CountdownState, -1);
  Now += 600;
  AnalyseStatusChange();
  EXPECT_TRUE(Sent.empty());
}

TEST_F(MonitorAnalysis, ReturnOfPowerStopsCountdown) {
  Set(2, 1);
  Sent.clear();
  Set(2, 0);
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12007, "m0/15"}, {12014, "m2/14"}}));
  EXPECT_EQ(UpsState.MibCondition, 2);
  EXPECT_EQ(UpsState.LineStatus, 2);
  EXPECT_EQ(CountdownState, -1);
  EXPECT_FALSE(CountdownStarted);
  EXPECT_FALSE(PowerFailReported);
  EXPECT_EQ(UpsState.ShutdownMinutes, 14);  // kept until the next start
}

TEST_F(MonitorAnalysis, ReturnReportedWhileOtherPowerByteStaysSet) {
  StatusVectorForTest()[2] = 1;
  StatusVectorForTest()[3] = 1;
  AnalyseStatusChange();
  EXPECT_EQ(Codes(), (std::vector<int>{12006, 12014}));  // one failure report
  Sent.clear();
  Set(2, 0);
  EXPECT_EQ(Codes(), (std::vector<int>{12007, 12014}));
  EXPECT_EQ(UpsState.LineStatus, 2);
}

// A new rise after a battery-measured start computes the length again, from
// the battery data of that moment; no second failure trap.
TEST_F(MonitorAnalysis, BatteryMeasuredLengthComputedAgain) {
  Set(2, 1);
  EXPECT_FALSE(CountdownStarted);
  SetBattery(1, 1000);
  Sent.clear();
  Now += 10;
  Set(2, 2);
  EXPECT_EQ(UpsState.ShutdownMinutes, 5);
  EXPECT_TRUE(Sent.empty());
}

struct ChangeCase {
  const char* name;
  int index;
  uint8_t before, after;
  std::vector<SentTrap> traps;
  int32_t condition, line, countdown;
};

TEST_F(MonitorAnalysis, SingleByteChanges) {
  const ChangeCase cases[] = {
      {"byte 0 set", 0, 0, 1, {{12014, "m10/999"}}, 3, 2, -1},
      {"byte 0 cleared", 0, 1, 0, {{12014, "m11/999"}}, 2, 2, -1},
      {"byte 1 alone", 1, 0, 2, {{12013, "m12/999"}}, 4, 2, -1},
      {"byte 1 cleared", 1, 2, 0, {{12014, "m13/999"}}, 2, 2, -1},
      {"byte 5 set", 5, 0, 1, {{12014, "m18/999"}}, 3, 2, -1},
      {"byte 5 one to two", 5, 1, 2, {{12013, "m18/999"}}, 4, 2, -1},
      {"byte 31 cleared", 31, 2, 0, {{12014, "m71/999"}}, 2, 2, -1},
      {"byte 9 to three", 9, 0, 3, {{12008, ""}, {12013, "m26/999"}}, 4, 2, -1},
      {"byte 14", 14, 0, 1, {{12012, ""}}, 4, 2, -1},
      {"byte 25", 25, 1, 0, {{12011, ""}}, 4, 2, -1},
      {"byte 4 set", 4, 0, 1, {{12010, ""}, {12013, "m1/1"}, {12008, "m1/1"}}, 4, 2, 0},
      {"byte 4 back to 0", 4, 1, 0, {{12010, ""}, {12013, "m1/1"}, {12008, "m1/1"}}, 4, 2, 0},
      {"byte 10", 10, 0, 7, {{12010, ""}, {12013, "m1/1"}, {12008, "m1/1"}}, 4, 2, 0},
      {"byte 3 to three", 3, 0, 3, {{12008, ""}, {12006, ""}}, 3, 4, -1},
      {"byte 2 falls to 1", 2, 2, 1, {{12014, "m0/15"}}, 2, 2, 0},
      {"byte 40 only", 40, 0, 9, {}, 2, 2, -1},
      {"word only", 300, 0, 9, {}, 2, 2, -1},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Given(c.index, c.before);
    Set(c.index, c.after);
    EXPECT_EQ(Sent, c.traps);
    EXPECT_EQ(UpsState.MibCondition, c.condition);
    EXPECT_EQ(UpsState.LineStatus, c.line);
    EXPECT_EQ(CountdownState, c.countdown);
    EXPECT_EQ(PreviousStatusVector, StatusVector);
  }
}

TEST_F(MonitorAnalysis, DegradedNeverReplacesFailed) {
  Set(14, 1);
  Sent.clear();
  Set(5, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{12014}));
  EXPECT_EQ(UpsState.MibCondition, 4);
}

TEST_F(MonitorAnalysis, Byte1ReportedOnlyAlone) {
  StatusVectorForTest()[1] = 1;
  StatusVectorForTest()[5] = 1;
  AnalyseStatusChange();
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12014, "m18/999"}}));
}

TEST_F(MonitorAnalysis, LastMinuteTrapOnceInProcess) {
  Set(6, 3);
  EXPECT_EQ(Codes(), (std::vector<int>{12008, 12013}));
  Sent.clear();
  Set(4, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{12010, 12013}));
}

TEST_F(MonitorAnalysis, AllZeroVectorResetsConditionEveryRun) {
  UpsStateForTest().MibCondition = 1;
  UpsStateForTest().LineStatus = 4;
  AnalyseStatusChange();
  EXPECT_EQ(UpsState.MibCondition, 2);
  EXPECT_EQ(UpsState.LineStatus, 2);

  Given(50, 1);  // unchanged but not all zero: left alone
  UpsStateForTest().MibCondition = 1;
  AnalyseStatusChange();
  EXPECT_EQ(UpsState.MibCondition, 1);
}

TEST_F(MonitorAnalysis, ScriptValuesUnreadGatesAllButReturnOfPower) {
  AgentValuesForTest().ScriptValuesRead = 0;
  Set(2, 1);
  Set(5, 2);
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(UpsState.MibCondition, 2);
  EXPECT_EQ(UpsState.LineStatus, 2);
  EXPECT_EQ(CountdownState, -1);
  EXPECT_EQ(PreviousStatusVector, StatusVector);
  AgentValuesForTest().ScriptValuesRead = 1;
  AnalyseStatusChange();  // not reported later either
  EXPECT_TRUE(Sent.empty());

  // A failure reported earlier, the power returning while the values are unread.
  Set(3, 1);
  ASSERT_TRUE(PowerFailReported);
  AgentValuesForTest().ScriptValuesRead = 0;
  Sent.clear();
  Set(3, 0);
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(UpsState.LineStatus, 2);
  EXPECT_EQ(UpsState.MibCondition, 2);
  EXPECT_EQ(CountdownState, -1);
  EXPECT_TRUE(PowerFailReported);  // cleared only with the traps
}

TEST_F(MonitorAnalysis, CountdownLength) {
  struct Case {
    int32_t delay;
    uint8_t batteryValid;
    int32_t batteryValue;
    uint16_t hostMinutes;
    int32_t minutes;
    bool started;
  };
  const Case cases[] = {
      {-1, 1, 2000, 7, 7, true},      // unknown delay: this host's shutdown minutes
      {10, 1, 800, 7, 1, true},       // battery shorter than the delay
      {5, 1, 2000, 7, 15, false},     // battery minus delay, measured again later
      {5, 1, 999900, 0, 25, false},   // 9999 read as 30
      {5, 0, 2000, 7, 0, true},       // no battery data
      {5, 1, -150, 0, 65530, false},  // -1 minutes as 16 bits unsigned
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " " << c.batteryValue);
    CountdownStartedForTest() = false;
    UpsStateForTest().AutoShutdownDelay = c.delay;
    SetBattery(c.batteryValid, c.batteryValue);
    SetHostShutdownMinutes(c.hostMinutes);
    StartShutdownCountdown();
    EXPECT_EQ(UpsState.ShutdownMinutes, c.minutes);
    EXPECT_EQ(CountdownStarted, c.started);
  }
}

TEST_F(MonitorAnalysis, HostShutdownMinutesGiveThatManySteps) {
  UpsStateForTest().AutoShutdownDelay = -1;
  SetHostShutdownMinutes(7);
  Set(2, 1);
  for (int i = 0; i < 10; ++i) {
    Now += 60;
    if (i == 2) StatusVectorForTest()[2] = 2;  // a further rise keeps the fixed length
    AnalyseStatusChange();
  }
  EXPECT_EQ(Codes(), (std::vector<int>{12006, 12014, 12014, 12014, 12014, 12014, 12014, 12013,
                                       12008}));
  EXPECT_EQ(CountdownState, -1);
}

TEST_F(MonitorAnalysis, NoBatteryDataStopsWithoutTrap) {
  SetBattery(0, 2000);
  Set(2, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{12006}));
  EXPECT_EQ(CountdownState, -1);
  EXPECT_EQ(UpsState.ShutdownMinutes, 0);
}

// The first step of a new countdown waits for a minute after the last step
// of an earlier one.
TEST_F(MonitorAnalysis, NewCountdownWaitsForPreviousStepMinute) {
  Set(4, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{12010, 12013, 12008}));
  Sent.clear();
  Now += 30;
  Set(2, 1);
  EXPECT_EQ(Codes(), (std::vector<int>{12006}));
  Sent.clear();
  Now += 30;
  AnalyseStatusChange();
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12014, "m0/15"}}));
}

// At every step the minutes left are held to the live battery estimate less
// the delay (at least 1), and never lengthened by a battery that recovers.
TEST_F(MonitorAnalysis, CountdownHeldToLiveBattery) {
  struct Case {
    const char* name;
    int32_t delay;
    uint8_t batteryValid;
    int32_t batteryValue;  // at the second step
    int32_t announced;     // $MINUTES of the second step
  };
  const Case cases[] = {
      {"battery falls below the countdown", 5, 1, 1100, 6},
      {"battery falls below the delay", 5, 1, 300, 1},
      {"battery recovers: never longer", 5, 1, 900000, 14},
      {"battery no longer valid: unchanged", 5, 0, 300, 14},
      {"9999 read as 30 minutes", 5, 1, 999900, 14},
      {"unknown delay: the battery itself", -1, 1, 300, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetUpsState();
    ResetAnalysisState();
    StatusVectorForTest().fill(0);
    PreviousStatusVectorForTest().fill(0);
    AgentValuesForTest().ScriptValuesRead = 1;
    UpsStateForTest().AutoShutdownDelay = c.delay;
    SetHostShutdownMinutes(15);
    SetBattery(1, 2000);
    Sent.clear();
    Set(2, 1);  // 15 minutes announced at once
    ASSERT_EQ(Sent.back(), (SentTrap{12014, "m0/15"}));
    SetBattery(c.batteryValid, c.batteryValue);
    Sent.clear();
    Now += 60;
    AnalyseStatusChange();
    const std::string expected =
        (c.announced == 1 ? "m1/" : "m0/") + std::to_string(c.announced);
    ASSERT_FALSE(Sent.empty());
    EXPECT_EQ(Sent.front().text, expected);
    EXPECT_EQ(UpsState.ShutdownMinutes, c.announced - 1);
  }
}

// The countdown of 1229 minutes with the battery read at 3: the next step
// is the last minute, and the one after it ends the countdown.
TEST_F(MonitorAnalysis, FallingBatteryEndsLongCountdown) {
  SetBattery(1, 123400);  // 1234 minutes, less the delay of 5
  Set(2, 1);
  EXPECT_EQ(Sent.back(), (SentTrap{12014, "m0/1229"}));
  SetBattery(1, 300);
  Sent.clear();
  Now += 60;
  AnalyseStatusChange();
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12013, "m1/1"}, {12008, "m1/1"}}));
  Sent.clear();
  Now += 60;
  AnalyseStatusChange();
  EXPECT_TRUE(Sent.empty());
  EXPECT_EQ(CountdownState, -1);
}

// A failure after the power came back keeps its own schedule: its first
// step at once, whenever the last step of the earlier one was.
TEST_F(MonitorAnalysis, NewFailureStepsAtOnce) {
  Set(2, 1);
  Now += 60;
  AnalyseStatusChange();  // the second step of the first failure
  Now += 20;
  Set(2, 0);
  Sent.clear();
  Now += 20;  // 40 s after that step
  Set(2, 1);
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12006, "m2/13"}, {12014, "m0/15"}}));
  Sent.clear();
  Now += 59;
  AnalyseStatusChange();
  EXPECT_TRUE(Sent.empty());  // then once a minute from its own first step
  Now += 1;
  AnalyseStatusChange();
  EXPECT_EQ(Sent, (std::vector<SentTrap>{{12014, "m0/14"}}));
}

}  // namespace

// Once a failure's last minute has begun the battery counts as low until the
// power returns, after the countdown's end too (which is announced once); or
// until the UPS service takes its own last minute back. A shutdown alarm's
// one-minute countdown on line holds nothing.
TEST_F(MonitorAnalysis, LastMinuteHoldsUntilThePowerReturns) {
  SetBattery(1, 600);  // 6 minutes less 5: a countdown of one minute
  Set(2, 1);
  EXPECT_TRUE(LastMinuteHeld);
  EXPECT_FALSE(ShutdownDueNoted);
  Now += 60;
  AnalyseStatusChange();
  EXPECT_EQ(CountdownState, -1);
  EXPECT_TRUE(ShutdownDueNoted) << "the end of the last minute on battery";
  Now += 600;
  AnalyseStatusChange();
  EXPECT_TRUE(LastMinuteHeld);
  Set(2, 0);
  EXPECT_FALSE(LastMinuteHeld);
  EXPECT_FALSE(ShutdownDueNoted);

  Set(2, 1);
  Set(2, kStatusLastMinute);
  EXPECT_TRUE(LastMinuteHeld);
  Set(2, 1);  // the service's own last minute taken back
  EXPECT_FALSE(LastMinuteHeld);
  Set(2, 0);

  Now += 600;
  Set(kStatusShutdownByte, 1);  // on line
  EXPECT_EQ(Codes().back(), 12013);
  EXPECT_FALSE(LastMinuteHeld);
}
