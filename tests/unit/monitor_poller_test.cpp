/*
 * Steps the poller through its request schedule against a scripted link and checks what it posts,
 * where to, and what it makes of each final status. PollerCalls is replaced by fakes that log
 * every call in Fake and play back queued post results and statuses. One call of PollUpsService
 * posts an entry and a later call reads its status. CycleStamp decides which entries are due, so
 * the tests move it by hand, and they write the data records themselves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "upslink/message.h"
#include "upslink/tables.h"
#include "monitor/alerts.h"
#include "monitor/analysis.h"
#include "monitor/poller.h"
#include "hostagent/scripts.h"
#include "monitor/ups_state.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"
#include "hostagent/hostagent_test_seam.h"

namespace {

// The arguments of one post. The payload pointer is not kept, only its length, and the sink is
// kept so that Landed can find out which record it fills.
struct Post {
  int node;
  uint8_t command;
  int length;
  LinkReplySink reply;
  int replySize;
  int wait;
};

// The request table as the poller sees it: scripted post results and statuses.
struct FakeLink {
  std::vector<Post> posts;
  std::deque<int> postResults;   // empty: slots 0, 1, 2, ...
  std::deque<int> statuses;      // empty: IPC_DONE
  std::vector<std::string> calls;
  int nextSlot = 0;
  void (*onDone)() = nullptr;    // what the collector would have copied
} Fake;

int FakePost(int node, uint8_t command, const uint8_t*, int length, LinkReplySink reply,
             int replySize, int wait) {
  Fake.posts.push_back({node, command, length, reply, replySize, wait});
  Fake.calls.push_back("post");
  // Without a script each post gets the next slot number. A scripted result is used up once, and
  // -1 is a refused post; a refused post is logged in posts and calls too.
  if (Fake.postResults.empty()) return Fake.nextSlot++;
  const int r = Fake.postResults.front();
  Fake.postResults.pop_front();
  return r;
}
// The slot is ignored: statuses are handed out in queue order, whichever request is asked about.
int FakeStatus(int) {
  Fake.calls.push_back("status");
  int s = IPC_DONE;
  if (!Fake.statuses.empty()) {
    s = Fake.statuses.front();
    Fake.statuses.pop_front();
  }
  // Runs before the status is returned, so the new data is in place when the poller acts on
  // IPC_DONE.
  if (s == IPC_DONE && Fake.onDone != nullptr) Fake.onDone();
  return s;
}
// The record a reply sink fills: a marked payload handed to it, then looked
// for at the start of each record (each record is put back as it was).
uint8_t* Landed(LinkReplySink sink, int size) {
  if (sink == nullptr) return nullptr;
  uint8_t* records[] = {BatteryDataForTest().data(), StatusVectorForTest().data(), ShutdownDelayDataForTest().data(),
                        UpsIdentityForTest().data(), HostShutdownDataForTest().data()};
  // Four bytes for each record, because the two shutdown records are no longer than that.
  uint8_t saved[5][4];
  for (int i = 0; i < 5; ++i) std::memcpy(saved[i], records[i], 4), std::memset(records[i], 0, 4);
  // Larger than the biggest reply size in use, 504, so a sink can copy its full size without
  // reading past the payload.
  uint8_t payload[512];
  std::memset(payload, 0xA5, sizeof payload);
  sink(payload, size);
  uint8_t* landed = nullptr;
  // The first and the fourth byte must both carry the mark, so a sink that copies fewer than four
  // bytes gives no match and the result is null.
  for (int i = 0; i < 5; ++i)
    if (records[i][0] == 0xA5 && records[i][3] == 0xA5) landed = records[i];
  for (int i = 0; i < 5; ++i) std::memcpy(records[i], saved[i], 4);
  return landed;
}

void FakeCollect() { Fake.calls.push_back("collect"); }
void FakeServe() { Fake.calls.push_back("serve"); }
int WaitSeconds = -1;
void FakeWait(int32_t seconds, int32_t micro) {
  Fake.calls.push_back("wait");
  // A wait with a microsecond part is stored as -1, so a test that finds 2 here also knows that it
  // was whole seconds.
  WaitSeconds = micro == 0 ? seconds : -1;
}

std::vector<int> Traps;
int RecordTrap(int code) {
  Traps.push_back(code);
  return 1;
}

class MonitorPoller : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake = FakeLink{};
    Traps.clear();
    savedSink = AnalysisTrapSink;
    AnalysisTrapSink = RecordTrap;
    PollerCalls = {FakePost, FakeStatus, FakeCollect, FakeServe, FakeWait};
    ResetUpsState();
    ResetAgentValues();
    ResetAnalysisState();
    // A fresh schedule makes entry 0, the battery data, the first post of each test.
    InitPollSchedule();
    savedServer = CurrentServer;
    savedHost = ThisHostIndex;
    savedStamp = CycleStamp;
    CurrentServerForTest() = 0;
    ThisHostIndexForTest() = 0;
    // Entries that have not been polled have the time 0, so at stamp 1000 the whole schedule is
    // due.
    CycleStampForTest() = 1000;
  }
  void TearDown() override {
    PollerCalls = kRealPollerLink;
    AnalysisTrapSink = savedSink;
    CurrentServerForTest() = savedServer;
    ThisHostIndexForTest() = savedHost;
    CycleStampForTest() = savedStamp;
    ResetUpsState();
    ResetAgentValues();
    ResetAnalysisState();
    InitPollSchedule();
    std::memset(AlertTableForTest(), 0, sizeof AlertTableForTest());
  }
  // Posts the next entry and finishes it with `status`, one second later.
  static void PostAndFinish(int status = IPC_DONE) {
    // The first call posts and the second finds the status queued in between. Moving the stamp on
    // lets entries polled in this second come due again.
    PollUpsService();
    Fake.statuses.push_back(status);
    PollUpsService();
    ++CycleStampForTest();
  }
  std::vector<uint8_t> PostedCommands() const {
    std::vector<uint8_t> out;
    for (const Post& p : Fake.posts) out.push_back(p.command);
    return out;
  }

  int (*savedSink)(int) = nullptr;
  int savedServer = 0, savedHost = 0;
  time_t savedStamp = 0;
};

TEST_F(MonitorPoller, ScheduleRunsRoundRobin) {
  // Entry 0 is due again after one second, yet it is posted a second time only after entries 1 to
  // 4 have had their turn.
  for (int i = 0; i < 6; ++i) PostAndFinish();
  EXPECT_EQ(PostedCommands(), (std::vector<uint8_t>{CMD_BATTERY_DATA, CMD_STATUS_VECTOR,
                                                    CMD_GET_SHUTDOWN_DELAY, CMD_UPS_IDENTITY,
                                                    CMD_HOST_SHUTDOWN, CMD_BATTERY_DATA}));
  struct Expected {
    uint8_t* reply;
    int size, wait;
  };
  const Expected expected[] = {{BatteryDataForTest().data(), 500, 15000},
                               {StatusVectorForTest().data(), 504, 15000},
                               {ShutdownDelayDataForTest().data(), 4, 5000},
                               {UpsIdentityForTest().data(), 147, 5000},
                               {HostShutdownDataForTest().data(), 4, 5000}};
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Fake.posts[k].node, 0);
    EXPECT_EQ(Fake.posts[k].length, 0);
    // The sink is judged by its effect: it is called with a marked payload, and the record that
    // changes must be the expected one.
    EXPECT_EQ(Landed(Fake.posts[k].reply, expected[k].size), expected[k].reply);
    EXPECT_EQ(Fake.posts[k].replySize, expected[k].size);
    EXPECT_EQ(Fake.posts[k].wait, expected[k].wait);
  }
}

TEST_F(MonitorPoller, NothingBeforeAServerIsKnown) {
  CurrentServerForTest() = -1;
  PollUpsService();
  EXPECT_TRUE(Fake.calls.empty());
}

TEST_F(MonitorPoller, PendingRequestStaysOutstanding) {
  PollUpsService();
  // Two scripted pending answers; after them the queue is empty, which FakeStatus reports as done
  // on the third look.
  Fake.statuses = {IPC_PENDING, IPC_PENDING};
  PollUpsService();
  PollUpsService();
  EXPECT_EQ(CurrentPollEntry, 0);
  EXPECT_EQ(Fake.posts.size(), 1u);
  PollUpsService();  // done
  EXPECT_EQ(CurrentPollEntry, -1);
}

TEST_F(MonitorPoller, SameSecondPostsEachEntryOnce) {
  // Two calls per entry, post and finish, with the stamp held still: an entry polled in second
  // 1000 is not due again within it.
  for (int i = 0; i < 5; ++i) {
    PollUpsService();
    PollUpsService();
  }
  EXPECT_EQ(Fake.posts.size(), 5u);
  PollUpsService();  // still second 1000: nothing is due
  EXPECT_EQ(Fake.posts.size(), 5u);
  EXPECT_EQ(CurrentPollEntry, -1);
  ++CycleStampForTest();
  PollUpsService();
  ASSERT_EQ(Fake.posts.size(), 6u);
  EXPECT_EQ(Fake.posts.back().command, CMD_BATTERY_DATA);
}

TEST_F(MonitorPoller, RefusedPostIsTriedAgain) {
  PostAndFinish();
  PostAndFinish();
  // Only one refusal is scripted, so the next post succeeds. LastPollEntry stays at 1 and the poll
  // time at 0, which is why entry 2 is chosen again and not skipped.
  Fake.postResults = {-1};
  PollUpsService();
  EXPECT_EQ(CurrentPollEntry, -1);
  EXPECT_EQ(LastPollEntry, 1);
  EXPECT_EQ(PollSchedule[2].lastPollTime, 0);
  PollUpsService();
  ASSERT_EQ(Fake.posts.size(), 4u);
  EXPECT_EQ(Fake.posts[2].command, CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(Fake.posts[3].command, CMD_GET_SHUTDOWN_DELAY);
  EXPECT_EQ(CurrentPollEntry, 2);
}

TEST_F(MonitorPoller, HostShutdownGoesToOwnNode) {
  struct Case {
    int server, host, expectedNode;
  };
  // With host index 3 the host shutdown request goes to node 3; with index 0 it falls back to the
  // server, node 1.
  for (const Case& c : {Case{1, 3, 3}, Case{1, 0, 1}}) {
    // Each case needs a fresh schedule and an empty log, so the fixture is taken down and set up
    // again inside the loop. The last SetUp is paired with the test's own TearDown.
    TearDown();
    SetUp();
    CurrentServerForTest() = c.server;
    ThisHostIndexForTest() = c.host;
    for (int i = 0; i < 5; ++i) PostAndFinish();
    ASSERT_EQ(Fake.posts.size(), 5u);
    EXPECT_EQ(Fake.posts[3].node, c.server);
    EXPECT_EQ(Fake.posts[4].node, c.expectedNode) << c.host;
  }
}

TEST_F(MonitorPoller, FinishingStepDerivesValues) {
  BatteryDataForTest()[6] = 1;
  const int32_t battery = 2000;
  std::memcpy(BatteryDataForTest().data() + 124, &battery, 4);
  // Byte 0 enables the delay, and bytes 2 and 3 hold it as 16 bits with the low byte first, here
  // 7.
  ShutdownDelayDataForTest() = {1, 0, 7, 0};
  UpsIdentityForTest()[66] = 1;
  std::memcpy(UpsIdentityForTest().data() + 67, "First", 6);
  for (int i = 0; i < 4; ++i) PostAndFinish();
  EXPECT_EQ(UpsState.EstimatedBatteryLife, 20);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 7);
  EXPECT_STREQ(UpsState.UpsName, "First");

  // A failed poll keeps the old record's values and the condition (the
  // contact watch alone tells a lost service); a known name is not taken again.
  std::memcpy(UpsIdentityForTest().data() + 67, "Second", 7);
  // Entry 2 fails below, yet the value goes back from 99 to 7: the finishing step derives it again
  // from the old record even after a failure.
  UpsStateForTest().AutoShutdownDelay = 99;  // as a SET would leave it
  PostAndFinish();                  // entry 4
  PostAndFinish(IPC_TIMEOUT);       // entry 0
  EXPECT_EQ(UpsState.MibCondition, 2);
  EXPECT_EQ(UpsState.EstimatedBatteryLife, 20);
  PostAndFinish(IPC_SENDFAIL);  // entry 1
  EXPECT_EQ(UpsState.MibCondition, 2);
  PostAndFinish(42);  // entry 2, any other final status
  EXPECT_EQ(UpsState.AutoShutdownDelay, 7);
  PostAndFinish();  // entry 3
  EXPECT_STREQ(UpsState.UpsName, "First");
}

// Status 7: status byte 0 is flagged and analysed at once, the request is
// repeated to the server every two seconds until it is answered.
TEST_F(MonitorPoller, NotReadyLoopRepeatsUntilAnswered) {
  AgentValuesForTest().ScriptValuesRead = 1;
  // Host and server differ, so a repeat sent to the host's own node would show as 3 instead of 1.
  ThisHostIndexForTest() = 3;
  CurrentServerForTest() = 1;
  for (int i = 0; i < 4; ++i) PostAndFinish();
  PollUpsService();  // posts entry 4 to node 3
  ASSERT_EQ(Fake.posts.back().node, 3);
  Fake.calls.clear();
  Fake.posts.clear();
  // Traced: not ready, so post (slot 20); pending; not ready again, so post (-1, refused); post
  // again (slot 21); done. That is three posts and four status reads.
  Fake.statuses = {IPC_NOTREADY, IPC_PENDING, IPC_NOTREADY, IPC_DONE};
  Fake.postResults = {20, -1, 21};
  Fake.onDone = [] { StatusVectorForTest().fill(0); };
  PollUpsService();

  const std::vector<std::string> pass = {"wait", "collect", "serve"};
  // The first status is read without waiting. Each of the six later steps comes after a full pass
  // of wait, collect and serve, so replies are gathered and other work is served between steps.
  std::vector<std::string> expected = {"status"};
  for (const char* step : {"post", "status", "status", "post", "post", "status"}) {
    expected.insert(expected.end(), pass.begin(), pass.end());
    expected.push_back(step);
  }
  EXPECT_EQ(Fake.calls, expected);
  EXPECT_EQ(WaitSeconds, 2);
  ASSERT_EQ(Fake.posts.size(), 3u);
  for (const Post& p : Fake.posts) {
    EXPECT_EQ(p.node, 1);  // never redirected while not ready
    EXPECT_EQ(p.command, CMD_HOST_SHUTDOWN);
    EXPECT_EQ(Landed(p.reply, kHostShutdownSize), HostShutdownData.data());
  }
  EXPECT_EQ(Traps, (std::vector<int>{12014}));  // byte 0 set, message 10
  EXPECT_EQ(StatusVector[0], 0);                // the answer replaced the vector
  EXPECT_EQ(PollSchedule[4].lastStatus, IPC_DONE);
  EXPECT_EQ(CurrentPollEntry, -1);
}

TEST_F(MonitorPoller, NotReadyStatusVectorAnalysedTwice) {
  AgentValuesForTest().ScriptValuesRead = 1;
  PostAndFinish();
  PollUpsService();  // entry 1 posted
  Fake.statuses = {IPC_NOTREADY, IPC_DONE};
  // The answer clears byte 0, which the not-ready status had set, and the poller analyses the
  // vector once more because this entry is the status vector. In the test above, entry 4 was
  // polled and the same clearing gave no second trap.
  Fake.onDone = [] { StatusVectorForTest().fill(0); };
  // The lengths 12 and 16 include the closing NUL. Entry 10 is the text for byte 0 being set and
  // entry 11 for it being cleared; $MSGNUM becomes the entry's number, hence "cleared 11".
  std::memcpy(AlertTableForTest()[10], "set $MSGNUM", 12);
  std::memcpy(AlertTableForTest()[11], "cleared $MSGNUM", 16);
  PollUpsService();
  EXPECT_EQ(Traps, (std::vector<int>{12014, 12014}));  // set, then cleared by the answer
  EXPECT_STREQ(UpsState.AlarmText, "cleared 11");
}

TEST_F(MonitorPoller, FinalStatusInsideLoopLeavesCondition) {
  PollUpsService();
  // A final status other than done also ends the repeating: it is stored in lastStatus and the
  // entry is released, but the condition is not set to 1.
  Fake.statuses = {IPC_NOTREADY, IPC_TIMEOUT};
  PollUpsService();
  EXPECT_NE(UpsState.MibCondition, 1);
  EXPECT_EQ(PollSchedule[0].lastStatus, IPC_TIMEOUT);
  EXPECT_EQ(CurrentPollEntry, -1);
}

}  // namespace
