// SET of the poll frequency and the automatic shutdown delay through the
// agent core, with SNMPv2 statuses, and the commit or rollback that settles it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/paths.h"
#include "upslink/endpoints.h"
#include "upslink/requests.h"
#include "upslink/message.h"
#include "agent/agent.h"
#include "agent/set.h"
#include "agent_fixture.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

// What FakePost was last called with, plus the data of every call in all. Apart from command and
// data, the defaults are values ShutdownDelayIsPostedToTheCurrentServer does not accept (node -2,
// a reply buffer present, sizes of -1), so a field that was never recorded fails there instead of
// passing by chance.
struct PostedRequest {
  int calls = 0;
  int node = -2;
  uint8_t command = 0;
  std::vector<uint8_t> data;
  bool replyBuffer = true;
  int replySize = -1;
  int wait = -1;
  std::vector<std::vector<uint8_t>> all;  // every request's data, oldest first
};
PostedRequest Posted;
// What FakePost answers: zero or more stands for the request slot taken, and -1 for no slot, which
// the agent has to turn into genErr.
int PostResult = 0;

// Stands in for PostIPCRequest with the same signature. The data is copied because the caller's
// buffer need not outlive the call, and a call is recorded even when PostResult makes it fail.
int FakePost(int node, uint8_t command, const uint8_t* data, int length, uint8_t* replyBuffer,
             int replySize, int wait) {
  ++Posted.calls;
  Posted.node = node;
  Posted.command = command;
  Posted.data.assign(data, data + length);
  Posted.all.push_back(Posted.data);
  Posted.replyBuffer = replyBuffer != nullptr;
  Posted.replySize = replySize;
  Posted.wait = wait;
  return PostResult;
}

// Starts each test from a poll count of 10, a delay of 5 minutes, server 0 current and allowed to
// take a delay, and an empty directory for zelagent.cfg. The tests check refusals and rollbacks
// against that 10 and 5, so changing them here changes what most tests expect.
class AgentSetTest : public AgentCoreTest {
 protected:
  void SetUp() override {
    AgentCoreTest::SetUp();
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/zelsetXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    // The path is saved before the next line overwrites it; TearDown copies the whole store back,
    // since it is a global that outlives the fixture.
    std::memcpy(savedCfgPath_, AgentCfgPath, sizeof AgentCfgPath);
    std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/zelagent.cfg", dir_.c_str());
    PollCountForTest() = 10;
    CurrentServerForTest() = 0;
    NodeCountForTest() = 1;
    Nodes[0][kNodeCanSetShutdownDelay] = 1;
    UpsStateForTest().AutoShutdownDelay = 5;
    Posted = PostedRequest{};
    PostResult = 3;
    // From here a delay SET ends in FakePost, so a test can count and inspect requests without a
    // link to the UPS service.
    post_shutdown_delay_request = FakePost;
  }
  void TearDown() override {
    post_shutdown_delay_request = PostIPCRequest;
    std::memcpy(AgentCfgPathForTest(), savedCfgPath_, sizeof AgentCfgPathForTest());
    std::filesystem::remove_all(dir_);
    AgentCoreTest::TearDown();
  }

  // A missing file leaves the stream failed, and its iterators then equal the end iterator, so the
  // result is an empty vector and not an error.
  std::vector<uint8_t> CfgBytes() const {
    std::ifstream in(AgentCfgPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The poll count zelagent.cfg holds; 0 when the file is empty or missing.
  int32_t CfgPollCount() const {
    // The file is expected to be one raw 32-bit integer in host byte order. EXPECT_EQ does not
    // stop the function, so the copy below is bounded by the real size to avoid reading past the
    // end of a short file.
    const std::vector<uint8_t> bytes = CfgBytes();
    if (bytes.empty()) return 0;
    EXPECT_EQ(bytes.size(), 4u);
    int32_t stored = 0;
    std::memcpy(&stored, bytes.data(), std::min<std::size_t>(bytes.size(), 4));
    return stored;
  }

  std::string dir_;
  char savedCfgPath_[kPathStore] = {};
};

const Oid kPollFreq = UpsOid({4, 1, 0});
const Oid kDelay = UpsOid({2, 4, 0});

// The new value has to show in three places: the running PollCount, the file, and a GET of the
// same object.
TEST_F(AgentSetTest, PollFrequencyIsAppliedAndWritten) {
  const CoreReply r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.answer.status, kNoError);
  EXPECT_EQ(r.answer.index, 0);
  EXPECT_EQ(PollCount, 50);
  EXPECT_EQ(CfgPollCount(), 50);
  EXPECT_EQ(ValueOf(kPollFreq).integer, 50);

  // Named without its instance it is set all the same.
  EXPECT_EQ(Set({{UpsOid({4, 1}), Integer(1)}}).answer.status, kNoError);
  EXPECT_EQ(PollCount, 1);
}

// A SET-test checks what an apply would, and changes nothing.
TEST_F(AgentSetTest, TestChecksWithoutApplying) {
  const CoreReply good = Set({{kPollFreq, Integer(50)}, {kDelay, Integer(9)}}, AgentOperation::SetTest);
  EXPECT_EQ(good.answer.status, kNoError);
  EXPECT_EQ(good.answer.index, 0);
  // Indexes count from 1, so the error in the second binding (17, one past the longest delay) is
  // reported as 2 although the first binding is good.
  EXPECT_EQ(Set({{kPollFreq, Integer(50)}, {kDelay, Integer(17)}}, AgentOperation::SetTest).answer.index, 2);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  EXPECT_EQ(Posted.calls, 0);
  EXPECT_FALSE(std::filesystem::exists(AgentCfgPath));
  EXPECT_EQ(AgentPendingChanges(), 0);
}

// Below 1, or a poll period longer than a day (at the 200 ms tick, 432000
// ticks): no pace for watching a UPS.
TEST_F(AgentSetTest, PollFrequencyBelowOneOrOverADayIsWrongValue) {
  // The limits below hold for this tick only: 86,400 seconds a day at 0.2 seconds a tick is
  // 432,000 ticks, so 432000 is the last good value and 432001 the first bad one.
  ASSERT_EQ(PollTick, 200000);
  // All of these fit in 32 bits, so they have to be refused for their range with wrongValue; a
  // number that does not fit is wrongType, as ValueOfTheWrongTypeIsWrongType checks.
  for (int64_t value : {0, -5, 432001, 863484672, 2147483647}) {
    SCOPED_TRACE(value);
    const CoreReply r = Set({{kPollFreq, Integer(value)}});
    EXPECT_EQ(r.answer.status, kWrongValue);
    EXPECT_EQ(r.answer.index, 1);
    EXPECT_EQ(PollCount, 10);
    EXPECT_FALSE(std::filesystem::exists(AgentCfgPath));
  }
  EXPECT_EQ(Set({{kPollFreq, Integer(432000)}}).answer.status, kNoError);
}

TEST_F(AgentSetTest, UnwritableSettingsKeepTheOldPollFrequency) {
  // The directory "missing" is never created, so the file cannot be opened for writing. The failed
  // save has to leave the old count running and no change waiting to be undone.
  std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/missing/zelagent.cfg", dir_.c_str());
  const CoreReply r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.answer.status, kGenErr);
  EXPECT_EQ(r.answer.index, 1);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(ValueOf(kPollFreq).integer, 10);
  EXPECT_EQ(AgentPendingChanges(), 0);
}

TEST_F(AgentSetTest, ValueOfTheWrongTypeIsWrongType) {
  struct Case {
    const char* what;
    Oid name;
    Value value;
  };
  // The low 32 bits of 2^32 are all zero. If the value were narrowed before its size was checked,
  // it would look like 0 and come back as wrongValue instead of wrongType.
  const Case cases[] = {
      {"text for the poll frequency", kPollFreq, Text("50")},
      {"null for the delay", kDelay, Value{}},
      {"an integer past 32 bits", kPollFreq, Integer(int64_t{1} << 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (AgentOperation op : {AgentOperation::SetTest, AgentOperation::SetApply}) {
      const CoreReply r = Set({{c.name, c.value}}, op);
      EXPECT_EQ(r.answer.status, kWrongType);
      EXPECT_EQ(r.answer.index, 1);
    }
  }
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  EXPECT_EQ(Posted.calls, 0);
}

TEST_F(AgentSetTest, ShutdownDelayIsPostedToTheCurrentServer) {
  // Byte 0 of the data says whether a delay is set, byte 1 stays 0, and bytes 2-3 hold the
  // minutes. A delay of -1 means none and is sent as four zero bytes.
  struct Case {
    int64_t value;
    std::vector<uint8_t> data;  // host order in bytes 2-3
  };
  const uint16_t sixteen = 16, one = 1;
  // The minutes are copied in from a uint16_t so that the expected bytes follow the host's order:
  // 16 is 10 00 in hex on a little-endian machine and 00 10 on a big-endian one.
  std::vector<uint8_t> d16 = {1, 0, 0, 0}, d1 = {1, 0, 0, 0};
  std::memcpy(d16.data() + 2, &sixteen, 2);
  std::memcpy(d1.data() + 2, &one, 2);
  const Case cases[] = {{16, d16}, {1, d1}, {-1, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Posted = PostedRequest{};
    EXPECT_EQ(Set({{kDelay, Integer(c.value)}}).answer.status, kNoError);
    EXPECT_EQ(UpsState.AutoShutdownDelay, c.value);
    EXPECT_EQ(ValueOf(kDelay).integer, c.value);
    ASSERT_EQ(Posted.calls, 1);
    EXPECT_EQ(Posted.node, 0);
    EXPECT_EQ(Posted.command, CMD_SET_SHUTDOWN_DELAY);
    EXPECT_EQ(Posted.data, c.data);
    EXPECT_FALSE(Posted.replyBuffer);
    EXPECT_EQ(Posted.replySize, 0);
    EXPECT_EQ(Posted.wait, 0);
  }
  PostResult = 0;  // slot 0 is a slot
  EXPECT_EQ(Set({{kDelay, Integer(4)}}).answer.status, kNoError);
}

TEST_F(AgentSetTest, ShutdownDelayRefusals) {
  struct Case {
    const char* what;
    int64_t value;
    int server;
    uint8_t allowed;
    int postResult;
    int status;
  };
  // Each row departs in one respect from a SET that would succeed (delay 10, server 0, allowed,
  // slot 3), so the status it gets can only come from that respect. A bad value is wrongValue, a
  // good value the present state cannot take is inconsistentValue, and a request that cannot be
  // sent is genErr.
  const Case cases[] = {
      {"zero", 0, 0, 1, 3, kWrongValue},
      {"seventeen", 17, 0, 1, 3, kWrongValue},
      {"minus two", -2, 0, 1, 3, kWrongValue},
      {"no server yet", 10, -1, 1, 3, kInconsistentValue},
      {"server does not allow it", 10, 0, 0, 3, kInconsistentValue},
      {"no request slot", 10, 0, 1, -1, kGenErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurrentServerForTest() = c.server;
    Nodes[0][kNodeCanSetShutdownDelay] = c.allowed;
    PostResult = c.postResult;
    // Set afresh for each row, so a delay wrongly kept by one row cannot hide in the next. In the
    // last row this also shows that the delay is stored only if the request got its slot.
    UpsStateForTest().AutoShutdownDelay = 5;
    const CoreReply r = Set({{kDelay, Integer(c.value)}});
    EXPECT_EQ(r.answer.status, c.status);
    EXPECT_EQ(r.answer.index, 1);
    EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
    EXPECT_EQ(AgentPendingChanges(), 0);
  }
}

// Each delay sent may have to be undone by one more request: the last free
// slot is kept for that.
TEST_F(AgentSetTest, ShutdownDelayNeedsASlotLeftForItsUndo) {
  ResetRequestTable();
  // One slot stays free, which would be enough for the request but not for its undo as well.
  // Freeing slot 0 further down makes two, and the same SET is then accepted. FakePost takes no
  // slot itself, so the table holds just what the test puts there.
  for (int i = 0; i < kRequestSlots - 1; ++i) RequestTableForTest()[i].InUse = true;
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).answer.status, kGenErr);
  EXPECT_EQ(Posted.calls, 0);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  RequestTableForTest()[0].InUse = false;
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).answer.status, kNoError);
  EXPECT_EQ(Posted.calls, 1);
  ResetRequestTable();
}

TEST_F(AgentSetTest, RealRequestTableRefusesWhileTheLinkIsClosed) {
  // TearDown does not restore this flag, so the test saves it and puts it back itself.
  const bool wasOpen = LinkInitialised;
  LinkInitialisedForTest() = false;
  // Replaces the fake for this test: the refusal of the real function has to reach the master as
  // genErr, with the delay still 5.
  post_shutdown_delay_request = PostIPCRequest;
  EXPECT_EQ(Set({{kDelay, Integer(3)}}).answer.status, kGenErr);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  LinkInitialisedForTest() = wasOpen;
}

// Applied at the set-request up to the binding that fails; the rollback
// that follows undoes them.
TEST_F(AgentSetTest, EarlierBindingsStayAppliedWhenALaterOneFailsUntilTheRollback) {
  // The first binding applies 60, the second fails on 17, and the third is not reached, so the
  // count is 60 and not 70 and just one change is pending.
  const CoreReply r = Set({{kPollFreq, Integer(60)}, {kDelay, Integer(17)}, {kPollFreq, Integer(70)}});
  EXPECT_EQ(r.answer.status, kWrongValue);
  EXPECT_EQ(r.answer.index, 2);
  EXPECT_EQ(PollCount, 60);
  EXPECT_EQ(AgentPendingChanges(), 1);
  Rollback();
  EXPECT_EQ(PollCount, 10);
  // There was no file before the SET. The rollback writes the old count into it and does not
  // delete it, so it now holds 10.
  EXPECT_EQ(CfgPollCount(), 10);
  EXPECT_EQ(AgentPendingChanges(), 0);
}

// Names that take no SET: an object of the view that is not writable
// (notWritable), or a name that is no object's (noCreation). The binding
// before it is applied all the same.
TEST_F(AgentSetTest, ObjectsThatCannotBeSet) {
  struct Case {
    const char* what;
    Oid name;
    int status;
  };
  const Case cases[] = {
      {"read-only scalar", UpsOid({2, 2, 0}), kNotWritable},
      {"read-only revision", UpsOid({1, 1, 0}), kNotWritable},
      {"member column", UpsOid({3, 1, 1, 1}), kNotWritable},
      {"the subtree root", UpsOid(), kNoCreation},
      {"no object of the view", UpsOid({9, 0}), kNoCreation},
      {"outside every view", MakeOid({1, 3, 6, 1, 4, 1, 646, 12, 3, 0}), kNoCreation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeCountForTest() = 2;
    for (AgentOperation op : {AgentOperation::SetTest, AgentOperation::SetApply}) {
      const CoreReply r = Set({{kPollFreq, Integer(20)}, {c.name, Integer(1)}}, op);
      EXPECT_EQ(r.answer.status, c.status);
      EXPECT_EQ(r.answer.index, 2);
    }
    // The apply pass left the poll frequency of 20 pending, because its first binding was good.
    // Settling it here keeps changes from piling up from one case to the next.
    Commit();
  }
  EXPECT_EQ(PollCount, 20);
}

TEST_F(AgentSetTest, EmptySetIsAnsweredWithoutError) {
  // With no binding to blame the index is 0, and nothing is left for a commit or rollback to
  // settle.
  const CoreReply r = Set({});
  EXPECT_EQ(r.answer.status, kNoError);
  EXPECT_EQ(r.answer.index, 0);
  EXPECT_EQ(AgentPendingChanges(), 0);
}

// A step of the master: a set-request of one binding (as a SMUX master
// sends them) with the status it must get, or a commit or rollback.
struct Step {
  enum Kind { kSet, kCommit, kRollback } kind;
  bool delay = false;  // kSet: the shutdown delay, else the poll frequency
  int64_t value = 0;
  int status = kNoError;
};
Step SetPoll(int64_t value, int status = kNoError) { return {Step::kSet, false, value, status}; }
Step SetDelay(int64_t value, int status = kNoError) { return {Step::kSet, true, value, status}; }
const Step kCommitStep{Step::kCommit};
const Step kRollbackStep{Step::kRollback};

// Builds the four data bytes a posted delay should have: 9 gives 1, 0 and then 9 as a 16-bit
// number in host order, while -1 gives all zeros.
std::vector<uint8_t> DelayData(int32_t value) {
  std::vector<uint8_t> data = {static_cast<uint8_t>(value == -1 ? 0 : 1), 0, 0, 0};
  const uint16_t minutes = value == -1 ? 0 : static_cast<uint16_t>(value);
  std::memcpy(data.data() + 2, &minutes, 2);
  return data;
}

// One run of master steps and the state it has to end in. The file is checked apart from the poll
// count because a run that never applies a poll frequency writes no file, even when it is rolled
// back.
struct SettleCase {
  const char* what;
  int32_t delayBefore;
  std::vector<Step> steps;
  int32_t pollCount;            // afterwards (10 before)
  int32_t file;                 // what zelagent.cfg holds afterwards (0: nothing)
  int32_t delay;
  std::vector<int32_t> posted;  // delays posted to the UPS service, in order
};

// One rollback undoes every pending change, so those after it must do nothing; several rows send
// one for each set-request to check that. An undo goes straight to the oldest value: delays 2 and
// 3 over a 5 are posted as 2, 3, 5, not as 2, 3, 2, 5. If the delay already equals the old one,
// nothing more is posted.
const SettleCase kSettleCases[] = {
    {"commit keeps both", 5, {SetPoll(60), SetDelay(9), kCommitStep, kCommitStep}, 60, 60, 9, {9}},
    {"rollback after a later binding failed", 5,
     {SetPoll(60), SetDelay(17, kWrongValue), kRollbackStep, kRollbackStep}, 10, 10, 5, {}},
    {"rollback restores the delay at the UPS service", 5,
     {SetDelay(16), SetPoll(0, kWrongValue), kRollbackStep, kRollbackStep}, 10, 0, 5, {16, 5}},
    {"rollback of both", 5, {SetDelay(16), SetPoll(60), kRollbackStep, kRollbackStep}, 10, 10, 5,
     {16, 5}},
    {"one object twice ends at its oldest value", 5,
     {SetPoll(60), SetPoll(70), SetDelay(2), SetDelay(3), kRollbackStep, kRollbackStep,
      kRollbackStep, kRollbackStep},
     10, 10, 5, {2, 3, 5}},
    {"a delay never known is posted as none", -1, {SetDelay(16), kRollbackStep}, 10, 0, -1, {16, -1}},
    {"a delay set to what it was posts nothing more", 5, {SetDelay(5), kRollbackStep}, 10, 0, 5, {5}},
    {"a rollback never undoes a committed run", 5,
     {SetPoll(60), kCommitStep, SetDelay(0, kWrongValue), kRollbackStep}, 60, 60, 5, {}},
    {"a stray rollback after a settled run changes nothing", 5,
     {SetPoll(60), kCommitStep, kRollbackStep, kRollbackStep}, 60, 60, 5, {}},
    {"a new run after a rollback", 5, {SetPoll(60), kRollbackStep, SetPoll(70), kCommitStep}, 70,
     70, 5, {}},
    {"a failed first binding then a good one", 5,
     {SetDelay(99, kWrongValue), SetPoll(60), kRollbackStep, kRollbackStep}, 10, 10, 5, {}},
};

class AgentSetSettle : public AgentSetTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(AgentSetSettle, RollbackRestoresAndCommitKeeps) {
  const SettleCase& c = GetParam();
  // Replaces the 5 from SetUp, and has to come before the steps because the first delay SET
  // records this value as the one to return to.
  UpsStateForTest().AutoShutdownDelay = c.delayBefore;
  for (const Step& step : c.steps) {
    if (step.kind == Step::kCommit) Commit();
    if (step.kind == Step::kRollback) Rollback();
    if (step.kind != Step::kSet) continue;
    // A refused step does not end the run: the master still sends its rollback, and earlier
    // bindings depend on it.
    EXPECT_EQ(Set({{step.delay ? kDelay : kPollFreq, Integer(step.value)}}).answer.status, step.status)
        << step.value;
  }
  EXPECT_EQ(PollCount, c.pollCount);
  EXPECT_EQ(UpsState.AutoShutdownDelay, c.delay);
  // Every case ends with a commit or rollback: nothing left pending.
  EXPECT_EQ(AgentPendingChanges(), 0);
  EXPECT_EQ(CfgPollCount(), c.file);
  std::vector<std::vector<uint8_t>> posted;
  // The expected delays are turned into request data, so the comparison covers the number of
  // requests, their order and their bytes, undo requests included.
  for (int32_t delay : c.posted) posted.push_back(DelayData(delay));
  EXPECT_EQ(Posted.all, posted);
}

INSTANTIATE_TEST_SUITE_P(AgentCases, AgentSetSettle, ::testing::ValuesIn(kSettleCases),
                         [](const ::testing::TestParamInfo<SettleCase>& info) {
                           std::string name = info.param.what;
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and names must not repeat. A new row therefore needs
                           // its own text, with no punctuation in it.
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// With no room left to undo a change, the binding is refused, so the master
// rolls the whole SET back. Room is kept for as many changes as one SMUX
// PDU has bindings.
TEST_F(AgentSetTest, SetWithoutRoomToUndoIsRefusedAndRolledBack) {
  constexpr int kChangesHeld = 32;
  // The values run from 101 to 132. Each SET takes its own place in the undo store although all of
  // them change the same object, so 32 of them fill it.
  for (int i = 1; i <= kChangesHeld; ++i)
    ASSERT_EQ(Set({{kPollFreq, Integer(100 + i)}}).answer.status, kNoError);
  EXPECT_EQ(AgentPendingChanges(), kChangesHeld);
  EXPECT_EQ(Set({{kPollFreq, Integer(1)}}).answer.status, kGenErr);
  // The delay shares that store with the poll frequency. It has to be refused before anything is
  // posted, since a request already sent could not be taken back; the count of calls at the end
  // checks this.
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).answer.status, kGenErr);
  EXPECT_EQ(PollCount, 100 + kChangesHeld);
  Rollback();
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(CfgPollCount(), 10);
  EXPECT_EQ(Posted.calls, 0);
}

TEST_F(AgentSetTest, SetMethodChecksOperationAndTag) {
  ObjectInstance* oi = name2inst(kPollFreq);
  ASSERT_NE(oi, nullptr);
  VarBind v;
  v.name = kPollFreq;
  v.value = Integer(40);
  // 40 is a good value and the instance is writable, so only the operation can be the reason for
  // the refusal.
  EXPECT_EQ(set_ups_scalar(oi, &v, AgentOperation::Get), kGenErr);
  EXPECT_EQ(PollCount, 10);
  // The binding still names the poll frequency and carries a good value. It is the tag of the
  // instance passed in that decides, not the name in the binding.
  ObjectInstance other = *name2inst(UpsOid({2, 2, 0}));
  EXPECT_EQ(set_ups_scalar(&other, &v, AgentOperation::SetApply), kNotWritable);  // a tag that cannot be set
}

}  // namespace
