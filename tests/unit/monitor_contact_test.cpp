// The contact watch: the one rule for a lost UPS service, from the launch
// on, and the condition the daemon tells while it holds.
#include <gtest/gtest.h>

#include "monitor/contact.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "upslink/requests.h"
#include "platform/platform_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

int64_t Now = 0;
int64_t TestClock() { return Now; }

class MonitorContact : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetContactWatch();
    ResetUpsState();
    ResetPace();
    ContactClock = TestClock;
    Now = 1000;
  }
  void TearDown() override {
    ResetContactWatch();
    ResetUpsState();
    ResetPace();
  }
};

TEST_F(MonitorContact, NothingIsLostBeforeTheWatchBegins) {
  Now += 1000;
  EXPECT_FALSE(ServiceContactLost(Now));
  EXPECT_EQ(ToldCondition(), kConditionNormal);
}

// Before the first answer (the logon) the start values hold for 30 s.
TEST_F(MonitorContact, LogonSilenceIsLostAfterThirtySeconds) {
  StartContactWatch();
  UpsStateForTest().MibCondition = kConditionDegraded;
  Now += kMinContactWindowSeconds - 1;
  EXPECT_FALSE(ServiceContactLost(Now));
  EXPECT_EQ(ToldCondition(), kConditionDegraded);
  Now += 1;
  EXPECT_TRUE(ServiceContactLost(Now));
  EXPECT_EQ(ToldCondition(), kConditionLost);
  EXPECT_EQ(UpsState.MibCondition, kConditionDegraded) << "the analysis's value is kept";
  // The accepted logon reaches the watch through the link's answer action.
  NoteServiceAnswered();
  EXPECT_TRUE(ServiceEverAnswered());
  EXPECT_FALSE(ServiceContactLost(Now));
  EXPECT_EQ(ToldCondition(), kConditionDegraded);
}

// After the first answer the window is two status-vector requests at the
// pace, never less than 30 s; the told condition follows it both ways.
TEST_F(MonitorContact, AfterAnAnswerThePaceSetsTheWindow) {
  StartContactWatch();
  PollCountForTest() = 100;  // a slow pace: far more than 30 s
  const int64_t window = ContactWindowSeconds();
  ASSERT_GT(window, kMinContactWindowSeconds);
  NoteServiceAnswer();
  UpsStateForTest().MibCondition = kConditionFailed;
  Now += window - 1;
  EXPECT_EQ(ToldCondition(), kConditionFailed);
  Now += 1;
  EXPECT_EQ(ToldCondition(), kConditionLost);
  NoteServiceAnswer();
  EXPECT_EQ(ToldCondition(), kConditionFailed);
  PollCountForTest() = 1;
  EXPECT_EQ(ContactWindowSeconds(), kMinContactWindowSeconds);
}

}  // namespace
