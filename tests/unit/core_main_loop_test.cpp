/*
 * Drives RunPollPeriod with three fake hooks and checks on which ticks it polls, when it ends and
 * in what order it waits, serves and cycles. The hooks are plain functions without arguments, so
 * they share the global Rec, which counts ticks, records events and points to the script that says
 * when the poll count changes. A test has to reset Rec and set its script before the run, because
 * the serve and cycle hooks read through that pointer.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "platform/platform_test_seam.h"

namespace {

// A script for one poll period: at one tick's serve, PollCount changes; at
// the first poll cycle it may change again (a SET served inside its waits).
struct PeriodCase {
  const char* what;
  int32_t pollCount;
  int64_t setAtTick;        // 0: no SET during the ticks
  int32_t setTo;
  int32_t setDuringCycle;   // 0: none
  int64_t ticks;            // ticks the period lasts
  std::vector<int64_t> cycles;
};

struct Recorder {
  const PeriodCase* script = nullptr;
  int64_t tick = 0;
  std::vector<int64_t> cycles;
  std::string events;
};
Recorder Rec;

void FakeTickWait() {
  ++Rec.tick;
  Rec.events += 'W';
}
void FakeServe() {
  Rec.events += 'S';
  // The wait hook runs first and raises the tick to 1 before the first serve, so a setAtTick of 0
  // matches no tick.
  if (Rec.script->setAtTick == Rec.tick) PollCountForTest() = Rec.script->setTo;
}
void FakeCycle() {
  Rec.events += 'C';
  Rec.cycles.push_back(Rec.tick);
  // Limited to the first cycle: with 5 raised to 7 the period goes on and cycles again at tick 7,
  // where the count must stay put for the period to end.
  if (Rec.cycles.size() == 1 && Rec.script->setDuringCycle != 0)
    PollCountForTest() = Rec.script->setDuringCycle;
}

class CorePollPeriod : public ::testing::TestWithParam<PeriodCase> {
 protected:
  // The poll count outlives a test, so 25 is put back for whatever runs next in this process.
  void TearDown() override { PollCountForTest() = 25; }
};

TEST_P(CorePollPeriod, TickCounterFollowsTheCurrentPollCount) {
  const PeriodCase& c = GetParam();
  Rec = Recorder{};
  Rec.script = &c;
  PollCountForTest() = c.pollCount;
  // Zeroed so that the lower bound checked below holds only if the run itself stamps the time.
  CycleStampForTest() = 0;
  const time_t before = time(nullptr);
  RunPollPeriod(PeriodHooks{FakeTickWait, FakeServe, FakeCycle});
  EXPECT_EQ(Rec.tick, c.ticks);
  EXPECT_EQ(Rec.cycles, c.cycles);
  EXPECT_GE(CycleStamp, before);
  EXPECT_LE(CycleStamp, time(nullptr));
}

// Lowering 25 to 12 at tick 12 still cycles there, but lowering it to 10 means the count is
// already passed: the period ends at 12 with no cycle.
INSTANTIATE_TEST_SUITE_P(
    CoreCases, CorePollPeriod,
    ::testing::Values(
        PeriodCase{"steady", 5, 0, 0, 0, 5, {5}},
        PeriodCase{"one tick", 1, 0, 0, 0, 1, {1}},
        PeriodCase{"raised above the tick", 5, 3, 8, 0, 8, {8}},
        PeriodCase{"lowered to this tick", 25, 12, 12, 0, 12, {12}},
        PeriodCase{"lowered below this tick", 25, 12, 10, 0, 12, {}},
        PeriodCase{"raised inside the cycle", 5, 0, 0, 7, 7, {5, 7}},
        PeriodCase{"lowered inside the cycle", 5, 0, 0, 2, 5, {5}}),
    [](const ::testing::TestParamInfo<PeriodCase>& info) {
      // gtest takes only letters, digits and underscores in a parameter name, so blanks are
      // replaced.
      std::string name = info.param.what;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

TEST(CorePollPeriodOrder, WaitThenServeThenCycleOnTheLastTick) {
  const PeriodCase steady{"", 3, 0, 0, 0, 3, {3}};
  Rec = Recorder{};
  Rec.script = &steady;
  PollCountForTest() = 3;
  RunPollPeriod(PeriodHooks{FakeTickWait, FakeServe, FakeCycle});
  EXPECT_EQ(Rec.events, "WSWSWSC");
  PollCountForTest() = 25;
}

}  // namespace
