// SET of the poll frequency and the automatic shutdown delay.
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
#include "agent_mib_support.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"
#include "monitor/monitor_test_seam.h"

namespace {

// Starts with values that no expected request has (node -2, a reply buffer, sizes and wait of -1),
// so a field that FakePost never filled in fails the checks instead of passing by chance.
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
// What FakePost returns: zero or more is the slot of an accepted request, -1 means that none was
// free.
int PostResult = 0;

// Takes the place of PostIPCRequest behind the post_shutdown_delay_request pointer. The bytes are
// copied, because the caller's buffer need not outlive the call. A call is recorded even when
// PostResult makes it fail, so the count is of attempts, not of accepted requests.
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

// The master's commit-or-rollback as the session hands it to the core.
void Settle(int64_t commitOrRollback) {
  // Zero commits and any other value rolls back, so the value of a Step can be passed straight in.
  // The request names no object: what is kept or undone is whatever changes the agent has pending
  // at that moment.
  AnswerAgentRequest(
      AgentRequest{commitOrRollback == 0 ? AgentOperation::Commit : AgentOperation::Rollback, {}});
}

Value Integer(int64_t n) {
  Value v;
  v.tag = kTagInteger;
  v.integer = n;
  return v;
}

// Gives each test its own settings file and a fake poster, and a known start: poll count 10,
// shutdown delay 5, and server 0, which allows its delay to be set. Tests that check for "nothing
// changed" compare with that 10 and 5, so changing the numbers here means changing them there.
class SmuxSetTest : public SmuxObjectsTest {
 protected:
  void SetUp() override {
    SmuxObjectsTest::SetUp();
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/zelsetXXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    // The path is a global, so it is saved before the next line overwrites it; TearDown copies the
    // whole store back.
    std::memcpy(savedCfgPath_, AgentCfgPath, sizeof AgentCfgPath);
    std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/zelagent.cfg", dir_.c_str());
    PollCountForTest() = 10;
    CurrentServerForTest() = 0;
    NodeCountForTest() = 1;
    // Row 0 is the one that counts because the current server is set to 0 above.
    Nodes[0][kNodeCanSetShutdownDelay] = 1;
    UpsStateForTest().AutoShutdownDelay = 5;
    Posted = PostedRequest{};
    PostResult = 3;
    post_shutdown_delay_request = FakePost;
    Settle(0);  // no change of an earlier test left to roll back
  }
  void TearDown() override {
    // The pointer is global too: left on the fake, it would send later tests' requests into
    // Posted.
    post_shutdown_delay_request = PostIPCRequest;
    std::memcpy(AgentCfgPathForTest(), savedCfgPath_, sizeof AgentCfgPathForTest());
    std::filesystem::remove_all(dir_);
    SmuxObjectsTest::TearDown();
  }

  // Sends one SET through AnswerPdu and returns the captured response, after checking that exactly
  // one was sent and that it echoes the bindings. The result refers to the shared capture and is
  // not a copy, so read it before sending the next request.
  const SnmpPdu& Set(const std::vector<std::pair<Oid, Value>>& bindings) {
    auto pdu = std::make_unique<SnmpPdu>();
    pdu->type = kPduSet;
    pdu->request_id = 9;
    for (const auto& [name, value] : bindings) {
      // The count is the index on both lines and goes up only on the second, so name and value
      // land in the same binding.
      pdu->bindings[pdu->count].name = name;
      pdu->bindings[pdu->count++].value = value;
    }
    // AnswerPdu gets a PDU it could write to, so the echo check needs its own copy of what was
    // sent.
    sent_ = *pdu;
    AnswerPdu(pdu.get(), kPduSet);
    EXPECT_EQ(CapturedResponses::calls, 1);
    // Back to zero, so that the next Set in the same test can again expect exactly one response.
    CapturedResponses::calls = 0;
    const SnmpPdu& r = *CapturedResponses::last;
    // The bindings go back as they came, whatever happened.
    EXPECT_EQ(r.count, sent_.count);
    for (int i = 0; i < r.count; ++i) {
      EXPECT_EQ(oid_cmp(r.bindings[i].name, sent_.bindings[i].name), 0);
      EXPECT_EQ(r.bindings[i].value.tag, sent_.bindings[i].value.tag);
      EXPECT_EQ(r.bindings[i].value.integer, sent_.bindings[i].value.integer);
    }
    return r;
  }

  // A file that does not exist gives an empty vector, because the stream fails to open and the
  // iterator is at its end at once. The settle cases rely on this to tell that nothing was
  // written.
  std::vector<uint8_t> CfgBytes() const {
    std::ifstream in(AgentCfgPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string dir_;
  // Must be at least as large as AgentCfgPath, since SetUp copies that whole store into it.
  char savedCfgPath_[kPathStore] = {};
  SnmpPdu sent_;
};

// The trailing 0 is the instance number that SNMP gives to a scalar object.
const Oid kPollFreq = UpsOid({4, 1, 0});
const Oid kDelay = UpsOid({2, 4, 0});

TEST_F(SmuxSetTest, PollFrequencyIsAppliedAndWritten) {
  const SnmpPdu& r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(r.error_index, 0);
  EXPECT_EQ(PollCount, 50);
  const std::vector<uint8_t> bytes = CfgBytes();
  // The file holds the bare 32-bit integer in host order, not text, hence the size of 4 and the
  // memcpy.
  ASSERT_EQ(bytes.size(), 4u);
  int32_t stored = 0;
  std::memcpy(&stored, bytes.data(), 4);
  EXPECT_EQ(stored, 50);
  EXPECT_EQ(Ask(kPduGet, {kPollFreq}).bindings[0].value.integer, 50);

  // Named without its instance it is set all the same.
  EXPECT_EQ(Set({{UpsOid({4, 1}), Integer(1)}}).error_status, 0);
  EXPECT_EQ(PollCount, 1);
}

// Below 1, or a poll period longer than a day (at the 200 ms tick, 432000
// ticks): no pace for watching a UPS.
TEST_F(SmuxSetTest, PollFrequencyBelowOneOrOverADayIsRefused) {
  // The limit tested below holds only for this tick: 86400 s / 0.2 s = 432000, so 432001 is the
  // first value over a day. With another tick the test stops here instead of failing on a value
  // that has become valid.
  ASSERT_EQ(PollTick, 200000);
  for (int64_t value : {0, -5, 432001, 863484672, 2147483647}) {
    SCOPED_TRACE(value);
    const SnmpPdu& r = Set({{kPollFreq, Integer(value)}});
    EXPECT_EQ(r.error_status, 3);
    EXPECT_EQ(r.error_index, 1);
    EXPECT_EQ(PollCount, 10);
    // The directory is new for this test, so a missing file proves that the value was refused
    // before anything was written.
    EXPECT_FALSE(std::filesystem::exists(AgentCfgPath));
  }
}

TEST_F(SmuxSetTest, UnwritableSettingsKeepTheOldPollFrequency) {
  // The directory "missing" is never created, so the file cannot be opened whatever rights the
  // test runs with. The value itself is good, which is why the status is 5 and not the 3 of a bad
  // value.
  std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/missing/zelagent.cfg", dir_.c_str());
  const SnmpPdu& r = Set({{kPollFreq, Integer(50)}});
  EXPECT_EQ(r.error_status, 5);
  EXPECT_EQ(r.error_index, 1);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(Ask(kPduGet, {kPollFreq}).bindings[0].value.integer, 10);
}

TEST_F(SmuxSetTest, ValueOfTheWrongTypeIsBadValue) {
  Value text;
  text.tag = kTagOctetString;
  text.octets.len = 2;
  text.octets.bytes[0] = '5';
  text.octets.bytes[1] = '0';
  // As a number 50 would be accepted, so it is the octet string tag alone that makes this value
  // bad.
  EXPECT_EQ(Set({{kPollFreq, text}}).error_status, 3);
  EXPECT_EQ(Set({{kDelay, Value{}}}).error_status, 3);  // NULL
  // 4294967296 does not fit in 32 bits; cut down to them it would become 0.
  EXPECT_EQ(Set({{kPollFreq, Integer(int64_t{1} << 32)}}).error_status, 3);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(Posted.calls, 0);
}

TEST_F(SmuxSetTest, ShutdownDelayIsPostedToTheCurrentServer) {
  struct Case {
    int64_t value;
    std::vector<uint8_t> data;  // host order in bytes 2-3
  };
  // The expected bytes are copied from a uint16_t so that they match on either byte order. On a
  // little-endian host a delay of 16 gives 1, 0, 16, 0. The first byte is 1 for a delay and 0 for
  // none, so -1 gives four zeros.
  const uint16_t sixteen = 16, one = 1;
  std::vector<uint8_t> d16 = {1, 0, 0, 0}, d1 = {1, 0, 0, 0};
  std::memcpy(d16.data() + 2, &sixteen, 2);
  std::memcpy(d1.data() + 2, &one, 2);
  const Case cases[] = {{16, d16}, {1, d1}, {-1, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Cleared on each pass, so the count of 1 below belongs to this case alone.
    Posted = PostedRequest{};
    const SnmpPdu& r = Set({{kDelay, Integer(c.value)}});
    EXPECT_EQ(r.error_status, 0);
    EXPECT_EQ(UpsState.AutoShutdownDelay, c.value);
    EXPECT_EQ(Ask(kPduGet, {kDelay}).bindings[0].value.integer, c.value);
    ASSERT_EQ(Posted.calls, 1);
    EXPECT_EQ(Posted.node, 0);
    EXPECT_EQ(Posted.command, CMD_SET_SHUTDOWN_DELAY);
    EXPECT_EQ(Posted.data, c.data);
    EXPECT_FALSE(Posted.replyBuffer);
    EXPECT_EQ(Posted.replySize, 0);
    EXPECT_EQ(Posted.wait, 0);
  }
  PostResult = 0;  // slot 0 is a slot
  EXPECT_EQ(Set({{kDelay, Integer(4)}}).error_status, 0);
}

TEST_F(SmuxSetTest, ShutdownDelayRefusals) {
  struct Case {
    const char* what;
    int64_t value;
    int server;
    uint8_t allowed;
    int postResult;
    int status;
  };
  // The first three values lie just outside what the test above accepts, -1 and 1 to 16. Only the
  // last row has a good value and a server that allows it, so its failure comes from the post
  // itself and gets 5 instead of 3.
  const Case cases[] = {
      {"zero", 0, 0, 1, 3, 3},
      {"seventeen", 17, 0, 1, 3, 3},
      {"minus two", -2, 0, 1, 3, 3},
      {"no server yet", 10, -1, 1, 3, 3},
      {"server does not allow it", 10, 0, 0, 3, 3},
      {"no request slot", 10, 0, 1, -1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurrentServerForTest() = c.server;
    Nodes[0][kNodeCanSetShutdownDelay] = c.allowed;
    PostResult = c.postResult;
    // Put back for each row, so that a delay applied by mistake in one row cannot affect the next.
    UpsStateForTest().AutoShutdownDelay = 5;
    const SnmpPdu& r = Set({{kDelay, Integer(c.value)}});
    EXPECT_EQ(r.error_status, c.status);
    EXPECT_EQ(r.error_index, 1);
    EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  }
}

// Each delay sent may have to be undone by one more request: the last free
// slot is kept for that.
TEST_F(SmuxSetTest, ShutdownDelayNeedsASlotLeftForItsUndo) {
  ResetRequestTable();
  // One slot stays free, which would do for the request but not for its undo, so nothing is
  // posted. Freeing slot 0 makes two and the same SET passes. FakePost takes no slot itself, so
  // the table changes only where this test changes it.
  for (int i = 0; i < kRequestSlots - 1; ++i) RequestTableForTest()[i].InUse = true;
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).error_status, 5);
  EXPECT_EQ(Posted.calls, 0);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  RequestTableForTest()[0].InUse = false;
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).error_status, 0);
  EXPECT_EQ(Posted.calls, 1);
  // The request table is shared, so the slots marked here must not stay in use for later tests.
  ResetRequestTable();
}

TEST_F(SmuxSetTest, RealRequestTableRefusesWhileTheLinkIsClosed) {
  const bool wasOpen = LinkInitialised;
  LinkInitialisedForTest() = false;
  // The real poster replaces the fake here, so the refusal comes from the closed link and not from
  // PostResult.
  post_shutdown_delay_request = PostIPCRequest;
  EXPECT_EQ(Set({{kDelay, Integer(3)}}).error_status, 5);
  EXPECT_EQ(UpsState.AutoShutdownDelay, 5);
  LinkInitialisedForTest() = wasOpen;
}

// Applied at the set-request; the master's rollback that follows undoes them
// (see the rollback cases below).
TEST_F(SmuxSetTest, EarlierBindingsStayAppliedWhenALaterOneFails) {
  // The error index counts from 1, so 2 is the delay of 17. A poll count of 60 shows both that the
  // first binding was applied and that the third, 70, was never reached.
  const SnmpPdu& r = Set({{kPollFreq, Integer(60)}, {kDelay, Integer(17)}, {kPollFreq, Integer(70)}});
  EXPECT_EQ(r.error_status, 3);
  EXPECT_EQ(r.error_index, 2);
  EXPECT_EQ(PollCount, 60);
}

// A step of the master: a set-request of one binding (as the master sends
// them) with the status it must get, or a commit-or-rollback.
struct Step {
  enum Kind { kSet, kSOut } kind;
  bool delay;     // kSet: the shutdown delay, else the poll frequency
  int64_t value;  // kSet: the value; kSOut: 0 commit, 1 rollback
  int status;     // kSet: the expected error status
};
Step SetPoll(int64_t value, int status = 0) { return {Step::kSet, false, value, status}; }
Step SetDelay(int64_t value, int status = 0) { return {Step::kSet, true, value, status}; }
Step Commit() { return {Step::kSOut, false, 0, 0}; }
Step Rollback() { return {Step::kSOut, false, 1, 0}; }

// Builds the bytes a posted delay should have: 9 gives 1, 0 and then 9 as a host-order uint16_t,
// while -1, no delay, gives four zeros.
std::vector<uint8_t> DelayData(int32_t value) {
  std::vector<uint8_t> data = {static_cast<uint8_t>(value == -1 ? 0 : 1), 0, 0, 0};
  const uint16_t minutes = value == -1 ? 0 : static_cast<uint16_t>(value);
  std::memcpy(data.data() + 2, &minutes, 2);
  return data;
}

struct SettleCase {
  const char* what;
  int32_t delayBefore;
  std::vector<Step> steps;
  int32_t pollCount;            // afterwards (10 before)
  // Here 0 means that no file was written. It cannot be mistaken for a stored value, since a poll
  // frequency of 0 is refused.
  int32_t file;                 // what zelagent.cfg holds afterwards
  int32_t delay;
  std::vector<int32_t> posted;  // delays posted to the UPS service, in order
};

// Where a row repeats Commit or Rollback, the first one settles the whole run and the others must
// change nothing. With delays 2 and then 3 set over 5, the rollback posts 5 once and does not step
// back through 2, so the list is 2, 3, 5. A rolled-back poll frequency leaves a file holding 10,
// although there was none before.
const SettleCase kSettleCases[] = {
    {"commit keeps both", 5, {SetPoll(60), SetDelay(9), Commit(), Commit()}, 60, 60, 9, {9}},
    {"rollback after a later binding failed", 5,
     {SetPoll(60), SetDelay(17, 3), Rollback(), Rollback()}, 10, 10, 5, {}},
    {"rollback restores the delay at the UPS service", 5,
     {SetDelay(16), SetPoll(0, 3), Rollback(), Rollback()}, 10, 0, 5, {16, 5}},
    {"rollback of both", 5, {SetDelay(16), SetPoll(60), Rollback(), Rollback()}, 10, 10, 5, {16, 5}},
    {"one object twice ends at its oldest value", 5,
     {SetPoll(60), SetPoll(70), SetDelay(2), SetDelay(3), Rollback(), Rollback(), Rollback(), Rollback()},
     10, 10, 5, {2, 3, 5}},
    {"a delay never known is posted as none", -1, {SetDelay(16), Rollback()}, 10, 0, -1, {16, -1}},
    {"a delay set to what it was posts nothing more", 5, {SetDelay(5), Rollback()}, 10, 0, 5, {5}},
    {"a rollback never undoes a committed run", 5,
     {SetPoll(60), Commit(), SetDelay(0, 3), Rollback()}, 60, 60, 5, {}},
    {"a stray rollback after a settled run changes nothing", 5,
     {SetPoll(60), Commit(), Rollback(), Rollback()}, 60, 60, 5, {}},
    {"a new run after a rollback", 5, {SetPoll(60), Rollback(), SetPoll(70), Commit()}, 70, 70, 5, {}},
    {"a failed first binding then a good one", 5,
     {SetDelay(99, 3), SetPoll(60), Rollback(), Rollback()}, 10, 10, 5, {}},
};

// Adds the table row to the fixture, so each row runs as a test of its own with a fresh SetUp.
class SmuxSetSettle : public SmuxSetTest, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SmuxSetSettle, RollbackRestoresAndCommitKeeps) {
  const SettleCase& c = GetParam();
  // Has to come before the first step, because the delay in force when a run begins is the one a
  // rollback returns to.
  UpsStateForTest().AutoShutdownDelay = c.delayBefore;
  for (const Step& step : c.steps) {
    if (step.kind == Step::kSOut) {
      Settle(step.value);
      continue;
    }
    EXPECT_EQ(Set({{step.delay ? kDelay : kPollFreq, Integer(step.value)}}).error_status, step.status)
        << step.value;
  }
  EXPECT_EQ(PollCount, c.pollCount);
  EXPECT_EQ(UpsState.AutoShutdownDelay, c.delay);
  // Every case ends with the master's commit-or-rollback: nothing left pending.
  EXPECT_EQ(AgentPendingChanges(), 0);
  int32_t stored = 0;
  const std::vector<uint8_t> bytes = CfgBytes();
  if (c.file == 0) {
    EXPECT_TRUE(bytes.empty());
  } else {
    ASSERT_EQ(bytes.size(), 4u);
    std::memcpy(&stored, bytes.data(), 4);
    EXPECT_EQ(stored, c.file);
  }
  std::vector<std::vector<uint8_t>> posted;
  for (int32_t delay : c.posted) posted.push_back(DelayData(delay));
  // Compares the whole list in order, so a missing undo, a surplus one and a wrong sequence all
  // fail.
  EXPECT_EQ(Posted.all, posted);
}

INSTANTIATE_TEST_SUITE_P(SmuxCases, SmuxSetSettle, ::testing::ValuesIn(kSettleCases),
                         [](const ::testing::TestParamInfo<SettleCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and wants each to be unique. The texts in the table must therefore
                           // differ and hold nothing but letters, digits and spaces.
                           std::string name = info.param.what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

// With no room left to undo a change, the binding is refused, so the master
// rolls the whole SET back.
TEST_F(SmuxSetTest, SetWithoutRoomToUndoIsRefusedAndRolledBack) {
  // Each accepted change takes up room for its undo, even when it is the same object again, so
  // kMaxBindings of them use it all.
  for (int i = 1; i <= kMaxBindings; ++i) ASSERT_EQ(Set({{kPollFreq, Integer(100 + i)}}).error_status, 0);
  // Both this value and the delay of 7 are good in themselves; only the lack of room refuses them.
  // The delay is refused before it is posted, as the count of 0 at the end shows.
  EXPECT_EQ(Set({{kPollFreq, Integer(1)}}).error_status, 5);
  EXPECT_EQ(Set({{kDelay, Integer(7)}}).error_status, 5);
  EXPECT_EQ(PollCount, 100 + kMaxBindings);
  // A single rollback undoes the whole run and ends at the value from before the first change.
  Settle(1);
  EXPECT_EQ(PollCount, 10);
  EXPECT_EQ(Posted.calls, 0);
}

TEST_F(SmuxSetTest, ObjectsThatCannotBeSetAreNoSuchName) {
  for (const Oid& name : {UpsOid({2, 2, 0}), UpsOid({1, 1, 0}), UpsOid({9, 0}), UpsOid(),
                          UpsOid({3, 1, 1, 1})}) {
    SCOPED_TRACE(OidText(name));
    NodeCountForTest() = 2;
    // The poll frequency goes first because it can be set: an error index of 2 then pins the
    // failure on the name under test.
    const SnmpPdu& r = Set({{kPollFreq, Integer(20)}, {name, Integer(1)}});
    EXPECT_EQ(r.error_status, 2);
    EXPECT_EQ(r.error_index, 2);
  }
  EXPECT_EQ(PollCount, 20);
}

TEST_F(SmuxSetTest, EmptySetAndFailedResponse) {
  const SnmpPdu& r = Set({});
  EXPECT_EQ(r.error_status, 0);
  EXPECT_EQ(r.error_index, 0);
  EXPECT_EQ(SmuxDescriptor, 5);
  // Makes sending the response fail. The session's descriptor then becomes -1, but the poll
  // frequency stays at 30, because it was applied before the response went out.
  CapturedResponses::result = -1;
  Set({{kPollFreq, Integer(30)}});
  EXPECT_EQ(SmuxDescriptor, -1);
  EXPECT_EQ(PollCount, 30);
}

TEST_F(SmuxSetTest, SetMethodChecksOperationAndTag) {
  ObjectInstance* oi = name2inst(kPollFreq);
  ASSERT_NE(oi, nullptr);
  VarBind v;
  v.name = kPollFreq;
  v.value = Integer(40);
  // Called directly, without AnswerPdu, to show that the method itself refuses any operation but a
  // set: the value 40 is good, yet nothing changes.
  EXPECT_EQ(set_ups_scalar(oi, &v, AgentOperation::Get), 5);
  EXPECT_EQ(PollCount, 10);
  ObjectInstance other = *name2inst(UpsOid({2, 2, 0}));
  // The binding still names the poll frequency, so the refusal has to come from the instance
  // passed in, not from the binding.
  EXPECT_EQ(set_ups_scalar(&other, &v, AgentOperation::SetApply), kNotWritable);  // a tag that cannot be set
}

}  // namespace
