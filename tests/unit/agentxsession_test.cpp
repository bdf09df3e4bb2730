// The AgentX session against a fake master on a UNIX socket: open,
// registration, cold start, the answers, the master's bad input, the pace
// of reconnection and the close at hang-up.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/ups_mib.h"
#include "agentx/codec.h"
#include "agentx/stream.h"
#include "agentx/wire.h"
#include "agentxsession/session.h"
#include "monitor/ups_state.h"
#include "platform/event_log.h"
#include "platform/pace.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/wait.h"
#include "platform_temp_dir.h"
#include "platform/platform_test_seam.h"

namespace {

double FakeNow = 1000;
double FakeClock() { return FakeNow; }

AgentxOid OidOf(const char* text) {
  AgentxOid o;
  EXPECT_TRUE(agentx_oid_from_text(text, &o)) << text;
  return o;
}

constexpr const char* kUps = "1.3.6.1.4.1.646.12.2";

class AgentxSessionTest : public ::testing::Test {
 protected:
  CoreTempDir dir;
  int listener = -1;
  int master = -1;
  AgentxAddress address;
  AgentxStream stream;
  std::unique_ptr<AgentxPdu> in = std::make_unique<AgentxPdu>();
  std::unique_ptr<AgentxPdu> out = std::make_unique<AgentxPdu>();
  uint8_t bytes[kAgentxMaxPduSize];

  void SetUp() override {
    ResetAgentxSession();
    ResetAgentCore();
    ResetUpsState();
    FakeNow = 1000;
    SessionClock = FakeClock;
    const char* missing = "";
    ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing), AgentStart::Started);
    const std::string path = dir.File("master");
    ASSERT_TRUE(agentx_parse_address(path, &address));
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    agentx_stream_reset(stream);
  }
  void TearDown() override {
    ResetAgentxSession();
    ResetAgentCore();
    SetWaitSessionHooks(WaitSessionHooks{});
    if (master >= 0) close(master);
    if (listener >= 0) close(listener);
  }

  void Accept() {
    if (master >= 0) close(master);
    master = accept(listener, nullptr, nullptr);
    ASSERT_GE(master, 0);
    agentx_stream_reset(stream);
  }

  // The next PDU the session sent, decoded into *in (its bytes in *raw when
  // asked for); false when none comes.
  bool Receive(std::vector<uint8_t>* raw = nullptr) {
    for (int tries = 0; tries < 40; ++tries) {
      std::span<const uint8_t> pdu;
      AgentxError e = AgentxError::None;
      if (agentx_stream_take(stream, &pdu, &e) == AgentxTake::Pdu) {
        if (raw != nullptr) raw->assign(pdu.begin(), pdu.end());
        const AgentxError d = agentx_decode_pdu(pdu, in.get());
        return d == AgentxError::None || (raw != nullptr && d == AgentxError::TooManyBindings);
      }
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const std::span<uint8_t> space = agentx_stream_space(stream);
      const ssize_t n = read(master, space.data(), space.size());
      if (n <= 0) return false;
      agentx_stream_commit(stream, static_cast<std::size_t>(n));
    }
    return false;
  }

  void SendRaw(const uint8_t* data, std::size_t n) {
    ASSERT_EQ(write(master, data, n), static_cast<ssize_t>(n));
    ServeAgentxSession();
  }
  void Send(const AgentxPdu& pdu) {
    const std::size_t n = agentx_encode_pdu(bytes, pdu);
    ASSERT_GT(n, 0u);
    SendRaw(bytes, n);
  }
  void Answer(uint16_t error = kAgentxNoError, uint32_t session = 7) {
    *out = AgentxPdu{};
    out->header.type = kAgentxResponse;
    out->header.session_id = session;
    out->header.packet_id = in->header.packet_id;
    out->error = error;
    Send(*out);
  }
  AgentxPdu& Request(uint8_t type, uint32_t packet = 50) {
    *out = AgentxPdu{};
    out->header.type = type;
    out->header.session_id = 7;
    out->header.transaction_id = packet;
    out->header.packet_id = packet;
    return *out;
  }

  // Connect, open, register vxlUps, take the cold start.
  void OpenSession() {
    AttachAgentxSession(address);
    Accept();
    ASSERT_TRUE(Receive());
    ASSERT_EQ(in->header.type, kAgentxOpen);
    EXPECT_EQ(in->timeout, kAgentxTimeoutSeconds);
    EXPECT_EQ(agentx_oid_cmp(in->id, OidOf(kUps)), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in->descr.bytes.data()), in->descr.len),
              kAgentxDescription);
    Answer();
    ASSERT_TRUE(Receive());
    ASSERT_EQ(in->header.type, kAgentxRegister);
    EXPECT_EQ(in->header.session_id, 7u);
    EXPECT_EQ(agentx_oid_cmp(in->subtree, OidOf(kUps)), 0);
    EXPECT_EQ(in->header.flags & kAgentxFlagNonDefaultContext, 0);
    Answer();
    ASSERT_TRUE(Receive());
    ASSERT_EQ(in->header.type, kAgentxNotify);
    ASSERT_EQ(SessionDriver.phase, SessionPhase::Open);
  }
};

TEST_F(AgentxSessionTest, ColdStartCarriesTheTrapOidAndTheEnterpriseLast) {
  OpenSession();
  ASSERT_EQ(in->binding_count, 2);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[0].name, OidOf("1.3.6.1.6.3.1.1.4.1.0")), 0);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[0].value.oid, OidOf("1.3.6.1.6.3.1.1.5.1")), 0);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[1].name, OidOf("1.3.6.1.6.3.1.1.4.3.0")), 0);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[1].value.oid, OidOf(kUps)), 0);
}

TEST_F(AgentxSessionTest, EnterpriseTrapIsVxlUpsZeroSpecificWithTheBindingsInOrder) {
  OpenSession();
  std::array<VarBind, 2> list{};
  list[0].name = *make_obj_id_from_dot("1.3.6.1.2.1.1.5.0");
  list[0].value.tag = kTagOctetString;
  list[0].value.octets.len = 2;
  list[0].value.octets.bytes[0] = 'h';
  list[0].value.octets.bytes[1] = 'i';
  list[0].next = &list[1];
  list[1].name = *make_obj_id_from_dot("1.3.6.1.4.1.646.12.2.2.3.0");
  list[1].value.tag = kTagInteger;
  list[1].value.integer = -1;
  ASSERT_EQ(SendAgentTrap(AgentTrap{nullptr, 6, 6, list.data()}), 0);
  ASSERT_TRUE(Receive());
  ASSERT_EQ(in->header.type, kAgentxNotify);
  ASSERT_EQ(in->binding_count, 4);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[0].value.oid, OidOf("1.3.6.1.4.1.646.12.2.0.6")), 0);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[1].name, OidOf("1.3.6.1.2.1.1.5.0")), 0);
  EXPECT_EQ(in->bindings[1].value.type, kAgentxOctetString);
  EXPECT_EQ(in->bindings[2].value.type, kAgentxInteger);
  EXPECT_EQ(in->bindings[2].value.integer, -1);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[3].name, OidOf("1.3.6.1.6.3.1.1.4.3.0")), 0);
}

TEST_F(AgentxSessionTest, TrapNamingItsEnterpriseGoesUnderItsOwnIdentifier) {
  OpenSession();
  const Oid upsTraps = *make_obj_id_from_dot("1.3.6.1.2.1.33.2");
  ASSERT_EQ(SendAgentTrap(AgentTrap{&upsTraps, 6, 3, nullptr}), 0);
  ASSERT_TRUE(Receive());
  ASSERT_EQ(in->binding_count, 1);  // no snmpTrapEnterprise.0
  EXPECT_EQ(agentx_oid_cmp(in->bindings[0].value.oid, OidOf("1.3.6.1.2.1.33.2.3")), 0);
}

TEST_F(AgentxSessionTest, NoTrapWithoutASession) {
  EXPECT_EQ(SendAgentxTrap(AgentNotificationOf(AgentTrap{nullptr, 6, 6, nullptr})), -1);
}

TEST_F(AgentxSessionTest, GetGetNextAndBulkAnswerFromTheCore) {
  OpenSession();
  AgentxPdu& get = Request(kAgentxGet);
  get.ranges[0].start = OidOf("1.3.6.1.4.1.646.12.2.1.1.0");  // vxlUpsMibRevMajor
  get.ranges[1].start = OidOf("1.3.6.1.4.1.646.12.2.9.9.0");  // no object
  get.ranges[2].start = OidOf("1.3.6.1.4.1.646.12.2.2.2");    // an object, no instance
  get.range_count = 3;
  Send(get);
  ASSERT_TRUE(Receive());
  ASSERT_EQ(in->header.type, kAgentxResponse);
  EXPECT_EQ(in->header.packet_id, 50u);
  EXPECT_EQ(in->error, kAgentxNoError);
  ASSERT_EQ(in->binding_count, 3);
  EXPECT_EQ(in->bindings[0].value.type, kAgentxInteger);
  EXPECT_EQ(in->bindings[0].value.integer, 1);
  EXPECT_EQ(in->bindings[1].value.type, kAgentxNoSuchObject);
  EXPECT_EQ(in->bindings[2].value.type, kAgentxNoSuchInstance);

  // A range ending before the next object: endOfMibView.
  AgentxPdu& next = Request(kAgentxGetNext, 51);
  next.ranges[0].start = OidOf("1.3.6.1.4.1.646.12.2.1.1.0");
  next.ranges[0].end = OidOf("1.3.6.1.4.1.646.12.2.1.2");
  next.ranges[1].start = OidOf("1.3.6.1.4.1.646.12.2.1.1.0");
  next.ranges[1].start.include = true;
  next.range_count = 2;
  Send(next);
  ASSERT_TRUE(Receive());
  ASSERT_EQ(in->binding_count, 2);
  EXPECT_EQ(in->bindings[0].value.type, kAgentxEndOfMibView);
  EXPECT_EQ(agentx_oid_cmp(in->bindings[1].name, OidOf("1.3.6.1.4.1.646.12.2.1.1.0")), 0);

  // Huge repeaters: as many as one PDU holds, ending in endOfMibView.
  AgentxPdu& bulk = Request(kAgentxGetBulk, 52);
  bulk.non_repeaters = 0;
  bulk.max_repetitions = 65535;
  bulk.ranges[0].start = OidOf(kUps);
  bulk.ranges[0].end = OidOf("1.3.6.1.4.1.646.12.3");
  bulk.range_count = 1;
  Send(bulk);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->error, kAgentxNoError);
  ASSERT_GT(in->binding_count, 5);
  EXPECT_LE(in->binding_count, kAgentxMaxBindings);
  EXPECT_EQ(in->bindings[in->binding_count - 1].value.type, kAgentxEndOfMibView);
}

TEST_F(AgentxSessionTest, SetPhasesCarryTheCoreRules) {
  OpenSession();
  const AgentxOid delay = OidOf("1.3.6.1.4.1.646.12.2.2.4.0");
  const AgentxOid name = OidOf("1.3.6.1.4.1.646.12.2.2.2.0");
  struct Row {
    const char* what;
    AgentxOid oid;
    uint16_t type;
    int64_t value;
    uint16_t error;
  } rows[] = {
      {"read-only object", name, kAgentxOctetString, 0, kAgentxNotWritable},
      {"delay out of range", delay, kAgentxInteger, 17, kAgentxWrongValue},
      {"wrong type", delay, kAgentxOctetString, 0, kAgentxWrongType},
      {"no server for the delay", delay, kAgentxInteger, 5, kAgentxInconsistentValue},
  };
  uint32_t packet = 60;
  for (const Row& row : rows) {
    AgentxPdu& test = Request(kAgentxTestSet, ++packet);
    test.bindings[0].name = row.oid;
    test.bindings[0].value.type = row.type;
    test.bindings[0].value.integer = row.value;
    test.binding_count = 1;
    Send(test);
    ASSERT_TRUE(Receive()) << row.what;
    EXPECT_EQ(in->error, row.error) << row.what;
    EXPECT_EQ(in->index, 1) << row.what;
    // The commit of a failed test is refused; the cleanup gets no answer.
    Send(Request(kAgentxCommitSet, packet));
    ASSERT_TRUE(Receive()) << row.what;
    EXPECT_EQ(in->error, kAgentxCommitFailed) << row.what;
    Send(Request(kAgentxCleanupSet, packet));
  }
  EXPECT_EQ(UpsState.AutoShutdownDelay, -1);
}

// Every transaction settles in the core: a run of commits never fills its
// undo journal, and an UndoSet puts back only its own transaction's change.
TEST_F(AgentxSessionTest, EverySetTransactionSettles) {
  char saved[sizeof AgentCfgPath];
  std::memcpy(saved, AgentCfgPath, sizeof AgentCfgPath);
  std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s", dir.File("zelagent.cfg").c_str());
  ASSERT_TRUE(ChangePollCount(10));
  OpenSession();
  const AgentxOid pollFreq = OidOf("1.3.6.1.4.1.646.12.2.4.1.0");
  uint32_t transaction = 100;
  auto phase = [&](uint8_t type, int32_t value) -> uint16_t {
    AgentxPdu& q = Request(type, transaction);
    q.bindings[0].name = pollFreq;
    q.bindings[0].value.type = kAgentxInteger;
    q.bindings[0].value.integer = value;
    q.binding_count = type == kAgentxTestSet ? 1 : 0;
    Send(q);
    if (type == kAgentxCleanupSet) return kAgentxNoError;
    EXPECT_TRUE(Receive());
    return in->error;
  };
  for (int i = 0; i < 100; ++i) {
    ++transaction;
    const int32_t value = 20 + i % 2;
    ASSERT_EQ(phase(kAgentxTestSet, value), kAgentxNoError) << i;
    ASSERT_EQ(phase(kAgentxCommitSet, value), kAgentxNoError) << i;
    phase(kAgentxCleanupSet, value);
    ASSERT_EQ(AgentPendingChanges(), 0) << i;
    ASSERT_EQ(PollCount, value) << i;
  }
  // The undo of a commit puts back what the transaction found (21), not
  // what the daemon started with.
  ++transaction;
  ASSERT_EQ(phase(kAgentxTestSet, 50), kAgentxNoError);
  ASSERT_EQ(phase(kAgentxCommitSet, 50), kAgentxNoError);
  EXPECT_EQ(PollCount, 50);
  EXPECT_EQ(phase(kAgentxUndoSet, 50), kAgentxNoError);
  EXPECT_EQ(PollCount, 21);
  phase(kAgentxCleanupSet, 50);
  EXPECT_EQ(AgentPendingChanges(), 0);
  // An UndoSet of a transaction we do not hold cannot be done.
  EXPECT_EQ(phase(kAgentxUndoSet, 50), kAgentxUndoFailed);
  // A commit the master never cleaned up stays, and leaves nothing pending
  // once the next transaction begins.
  ++transaction;
  ASSERT_EQ(phase(kAgentxTestSet, 60), kAgentxNoError);
  ASSERT_EQ(phase(kAgentxCommitSet, 60), kAgentxNoError);
  ++transaction;
  ASSERT_EQ(phase(kAgentxTestSet, 61), kAgentxNoError);
  EXPECT_EQ(AgentPendingChanges(), 0);
  EXPECT_EQ(PollCount, 60);
  std::memcpy(AgentCfgPathForTest(), saved, sizeof AgentCfgPathForTest());
  ResetPace();
}

// A Get of `names` ranges (more than a decoded PDU holds), by hand: each
// start vxlUpsMibRevMajor.0 or a name with no object, and a null end.
std::size_t LongGet(uint8_t* out, int names, uint32_t packet) {
  const uint32_t arcs[] = {1, 3, 6, 1, 4, 1, 646, 12, 2, 1, 1, 0};
  constexpr std::size_t kArcs = sizeof arcs / sizeof arcs[0];
  std::size_t at = kAgentxHeaderSize;
  for (int i = 0; i < names; ++i) {
    out[at] = kArcs;
    out[at + 1] = out[at + 2] = out[at + 3] = 0;
    at += 4;
    for (std::size_t a = 0; a < kArcs; ++a) {
      const uint32_t arc = a == kArcs - 2 && i % 2 == 1 ? 9 : arcs[a];
      out[at] = out[at + 1] = out[at + 2] = 0;
      out[at + 3] = static_cast<uint8_t>(arc & 0xFF);
      out[at + 2] = static_cast<uint8_t>(arc >> 8);
      at += 4;
    }
    std::memset(out + at, 0, 4);  // the null end
    at += 4;
  }
  std::memset(out, 0, kAgentxHeaderSize);
  out[kAgentxOffVersion] = kAgentxVersion;
  out[kAgentxOffType] = kAgentxGet;
  out[kAgentxOffFlags] = kAgentxFlagNetworkByteOrder;
  out[kAgentxOffSessionId + 3] = 7;
  out[kAgentxOffPacketId + 3] = static_cast<uint8_t>(packet);
  const uint32_t payload = static_cast<uint32_t>(at - kAgentxHeaderSize);
  out[kAgentxOffPayloadLength + 2] = static_cast<uint8_t>(payload >> 8);
  out[kAgentxOffPayloadLength + 3] = static_cast<uint8_t>(payload);
  return at;
}

TEST_F(AgentxSessionTest, RequestsBeyondOneDecodedPduAndOtherSessions) {
  OpenSession();
  // More names than a decoded PDU holds: every one answered, in order.
  const std::size_t n = LongGet(bytes, 150, 80);
  SendRaw(bytes, n);
  std::vector<uint8_t> raw;
  ASSERT_TRUE(Receive(&raw));
  EXPECT_EQ(in->header.packet_id, 80u);
  EXPECT_EQ(in->error, kAgentxNoError);
  AgentxReader r{raw.data() + kAgentxHeaderSize + 8, raw.size() - kAgentxHeaderSize - 8, true};
  int count = 0;
  for (AgentxVarBind v; !r.at_end() && r.ok(); ++count) {
    agentx_read_varbind(r, &v);
    EXPECT_EQ(v.value.type, count % 2 == 0 ? kAgentxInteger : kAgentxNoSuchObject) << count;
  }
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(count, 150);

  // A request of another session: notOpen, nothing done.
  AgentxPdu& other = Request(kAgentxGet, 81);
  other.header.session_id = 8;
  other.ranges[0].start = OidOf("1.3.6.1.4.1.646.12.2.1.1.0");
  other.range_count = 1;
  Send(other);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 81u);
  EXPECT_EQ(in->error, kAgentxNotOpen);
  EXPECT_EQ(in->binding_count, 0);

  // GetBulk without ranges, and with no repetitions: answered.
  AgentxPdu& empty = Request(kAgentxGetBulk, 82);
  empty.max_repetitions = 10;
  Send(empty);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 82u);
  EXPECT_EQ(in->error, kAgentxNoError);
  EXPECT_EQ(in->binding_count, 0);
  AgentxPdu& none = Request(kAgentxGetBulk, 83);
  none.non_repeaters = 1;
  none.max_repetitions = 0;
  none.ranges[0].start = OidOf(kUps);
  none.ranges[1].start = OidOf(kUps);
  none.range_count = 2;
  Send(none);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 83u);
  EXPECT_EQ(in->error, kAgentxNoError);
  EXPECT_EQ(in->binding_count, 1);
  // A GetBulk of no payload at all: its header is sound, so parseError.
  uint8_t bare[kAgentxHeaderSize] = {kAgentxVersion, kAgentxGetBulk, kAgentxFlagNetworkByteOrder};
  bare[kAgentxOffSessionId + 3] = 7;
  bare[kAgentxOffPacketId + 3] = 84;
  SendRaw(bare, sizeof bare);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 84u);
  EXPECT_EQ(in->error, kAgentxParseError);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
}

// A burst of pipelined requests whose answers outgrow the socket: the
// session keeps them queued, watches for writable and sends them in order as
// the master reads; it takes no new request while answers wait.
TEST_F(AgentxSessionTest, AnswersTheSocketCannotTakeAreQueuedNotLost) {
  OpenSession();
  const int small = 4096;
  ASSERT_EQ(setsockopt(agentx_descriptor(AgentxLink), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(master, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr int kBurst = 40;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kBurst; ++i) {
    AgentxPdu& bulk = Request(kAgentxGetBulk, 200 + i);
    bulk.max_repetitions = 60;
    bulk.ranges[0].start = OidOf(kUps);
    bulk.range_count = 1;
    const std::size_t n = agentx_encode_pdu(bytes, bulk);
    burst.insert(burst.end(), bytes, bytes + n);
  }
  ASSERT_EQ(write(master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
  ServeAgentxSession();
  ASSERT_EQ(SessionDriver.phase, SessionPhase::Open);
  ASSERT_GT(agentx_queued(AgentxLink), 0u);
  const WaitSessionHooks hooks = CurrentWaitSessionHooks();
  EXPECT_EQ(hooks.interest(), SessionInterest::Write);
  int answered = 0;
  for (int round = 0; round < 4000 && answered < kBurst; ++round) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      const std::span<uint8_t> space = agentx_stream_space(stream);
      const ssize_t got = read(master, space.data(), space.size());
      ASSERT_GT(got, 0);
      agentx_stream_commit(stream, static_cast<std::size_t>(got));
    }
    std::span<const uint8_t> pdu;
    while (agentx_stream_take(stream, &pdu) == AgentxTake::Pdu) {
      ASSERT_EQ(agentx_decode_pdu(pdu, in.get()), AgentxError::None);
      EXPECT_EQ(in->header.packet_id, static_cast<uint32_t>(200 + answered));
      EXPECT_EQ(in->error, kAgentxNoError);
      ++answered;
    }
    ServeAgentxSession();
    ASSERT_EQ(SessionDriver.phase, SessionPhase::Open) << answered;
  }
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(agentx_queued(AgentxLink), 0u);
  EXPECT_EQ(hooks.interest(), SessionInterest::Read);
}

// A master that takes nothing of what is queued for as long as it may
// leave a request unanswered is given up.
TEST_F(AgentxSessionTest, MasterThatReadsNothingIsGivenUp) {
  OpenSession();
  const int small = 4096;
  ASSERT_EQ(setsockopt(agentx_descriptor(AgentxLink), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(master, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  for (int i = 0; i < 40 && agentx_queued(AgentxLink) == 0; ++i) {
    AgentxPdu& bulk = Request(kAgentxGetBulk, 300 + i);
    bulk.max_repetitions = 60;
    bulk.ranges[0].start = OidOf(kUps);
    bulk.range_count = 1;
    Send(bulk);
  }
  ASSERT_GT(agentx_queued(AgentxLink), 0u);
  ServeAgentxSession();
  FakeNow += kAgentxAnswerSeconds / 2;
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
  FakeNow += kAgentxAnswerSeconds;
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
}

TEST_F(AgentxSessionTest, BadInputFromTheMaster) {
  OpenSession();
  // A context: unsupportedContext, the request's ids kept.
  AgentxPdu& get = Request(kAgentxGet, 70);
  get.ranges[0].start = OidOf(kUps);
  get.range_count = 1;
  std::size_t n = agentx_encode_pdu(bytes, get);
  // Insert an empty context (4 zero bytes) after the header.
  std::memmove(bytes + kAgentxHeaderSize + 4, bytes + kAgentxHeaderSize, n - kAgentxHeaderSize);
  std::memset(bytes + kAgentxHeaderSize, 0, 4);
  bytes[kAgentxOffFlags] |= kAgentxFlagNonDefaultContext;
  n += 4;
  bytes[kAgentxOffPayloadLength + 3] = static_cast<uint8_t>(bytes[kAgentxOffPayloadLength + 3] + 4);
  SendRaw(bytes, n);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 70u);
  EXPECT_EQ(in->error, kAgentxUnsupportedContext);

  // A response to a request never sent: dropped. An unknown type: dropped.
  *out = AgentxPdu{};
  out->header.type = kAgentxResponse;
  out->header.packet_id = 9999;
  Send(*out);
  uint8_t unknown[kAgentxHeaderSize] = {kAgentxVersion, 99, kAgentxFlagNetworkByteOrder};
  SendRaw(unknown, sizeof unknown);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);

  // An identifier of 129 sub-identifiers: parseError, the session stays.
  uint8_t longOid[kAgentxHeaderSize + 4 + 129 * 4 + 4] = {kAgentxVersion, kAgentxGet,
                                                          kAgentxFlagNetworkByteOrder};
  const uint32_t payload = sizeof longOid - kAgentxHeaderSize;
  longOid[kAgentxOffPacketId + 3] = 71;
  longOid[kAgentxOffPayloadLength + 2] = static_cast<uint8_t>(payload >> 8);
  longOid[kAgentxOffPayloadLength + 3] = static_cast<uint8_t>(payload);
  longOid[kAgentxHeaderSize] = 129;
  SendRaw(longOid, sizeof longOid);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.packet_id, 71u);
  EXPECT_EQ(in->error, kAgentxParseError);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);

  // A payload length not a multiple of 4: the stream cannot be framed, the
  // session ends and is made again at once (it was granted).
  uint8_t bad[kAgentxHeaderSize] = {kAgentxVersion, kAgentxGet, kAgentxFlagNetworkByteOrder};
  bad[kAgentxOffPayloadLength + 3] = 3;
  SendRaw(bad, sizeof bad);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Opening);
}

TEST_F(AgentxSessionTest, RefusedOpenBacksOffAndClosedSessionComesBackAtOnce) {
  AttachAgentxSession(address);
  Accept();
  ASSERT_TRUE(Receive());
  Answer(kAgentxOpenFailed);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
  EXPECT_EQ(SessionDriver.retry_delay, kAgentxFirstRetrySeconds);
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);  // not before the pause
  FakeNow += kAgentxFirstRetrySeconds;
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Opening);
}

TEST_F(AgentxSessionTest, MasterClosingALiveSessionIsAnsweredByANewOneAtOnce) {
  OpenSession();
  AgentxPdu& c = Request(kAgentxClose);
  c.reason = kAgentxReasonTimeouts;
  Send(c);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
  EXPECT_EQ(SessionDriver.retry_delay, 0);
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Opening);
}

TEST_F(AgentxSessionTest, IdleMasterIsPingedAndASilentOneGivenUp) {
  OpenSession();
  FakeNow += kAgentxIdleSeconds;
  ServeAgentxSession();
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.type, kAgentxPing);
  FakeNow += kAgentxAnswerSeconds;
  ServeAgentxSession();
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Down);
}

TEST_F(AgentxSessionTest, HangupUnregistersAndClosesWithShutdown) {
  OpenSession();
  HangUpSession();
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.type, kAgentxUnregister);
  EXPECT_EQ(agentx_oid_cmp(in->subtree, OidOf(kUps)), 0);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.type, kAgentxClose);
  EXPECT_EQ(in->reason, kAgentxReasonShutdown);
  EXPECT_LT(agentx_descriptor(AgentxLink), 0);
}

TEST_F(AgentxSessionTest, OtherViewsAfterTheGrantAndARefusedOneLeftAlone) {
  ResetAgentCore();
  ASSERT_TRUE(EnableStandardUpsView());
  const char* missing = "";
  ASSERT_EQ(StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing), AgentStart::Started);
  ASSERT_EQ(AgentViewCount(), 2);
  OpenSession();  // vxlUps granted, the cold start sent
  ASSERT_TRUE(Receive());
  ASSERT_EQ(in->header.type, kAgentxRegister);
  EXPECT_EQ(agentx_oid_cmp(in->subtree, OidOf("1.3.6.1.2.1.33")), 0);
  static std::string logged;
  logged.clear();
  EventLogSink = [](int, const char* line) { logged += line; };
  Answer(kAgentxDuplicateRegistration);
  EventLogSink = nullptr;
  EXPECT_NE(logged.find("refused the registration of upsMIB"), std::string::npos) << logged;
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
  HangUpSession();
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.type, kAgentxUnregister);
  EXPECT_EQ(agentx_oid_cmp(in->subtree, OidOf(kUps)), 0);
  ASSERT_TRUE(Receive());
  EXPECT_EQ(in->header.type, kAgentxClose);
  DisableStandardUpsView();
}

struct ProtocolCase {
  const char* text;
  MasterProtocol want;
};

TEST(PlatformSettingsAgentx, MasterProtocolAndSocket) {
  const ProtocolCase cases[] = {
      {"", MasterProtocol::Smux},
      {"master_protocol = agentx\n", MasterProtocol::Agentx},
      {"master_protocol = AUTO\n", MasterProtocol::Auto},
      {"master_protocol = smux\n", MasterProtocol::Smux},
      {"master_protocol = agentx\nmaster_protocol = bogus\n", MasterProtocol::Agentx},
  };
  CoreTempDir dir;
  for (const ProtocolCase& c : cases) {
    WriteBytes(dir.File("zelagent.conf"), c.text);
    Settings s{};
    ASSERT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
    EXPECT_EQ(s.master_protocol, c.want) << c.text;
    EXPECT_STREQ(s.agentx_socket, "/var/agentx/master") << c.text;
  }
  WriteBytes(dir.File("zelagent.conf"), "agentx_socket = tcp:localhost:705\n");
  Settings s{};
  ASSERT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
  EXPECT_STREQ(s.agentx_socket, "tcp:localhost:705");
  WriteBytes(dir.File("zelagent.conf"), "agentx_socket = /" + std::string(130, 'x') + "\n");
  ASSERT_TRUE(LoadSettings(dir.File("zelagent.conf").c_str(), &s));
  EXPECT_STREQ(s.agentx_socket, "/var/agentx/master");
}

}  // namespace
