// The SMUX session against a scripted master agent on a loopback socket:
// connecting, open and registration, the cold-start trap, PDU dispatch,
// losing and refusing the session, the hang-up path.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/settings.h"
#include "agent/ups_mib.h"
#include "platform/wait.h"
#include "smux/codec/ber.h"
#include "smux/codec/pdu.h"
#include "agent_fixture.h"
#include "platform/platform_test_seam.h"
#include "session/session_test_seam.h"
#include "smux/smux_test_seam.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kLimit = std::chrono::seconds(5);

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The master's side of the connection, one PDU at a time.
class FakeMaster {
 public:
  FakeMaster() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeMaster() {
    Hangup();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  void StopListening() {
    close(listener_);
    listener_ = -1;
  }

  // Accepts the next connection, serving the peer meanwhile.
  bool Accept() {
    Hangup();
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      serve_smux();
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
      }
    }
    return false;
  }
  // Whether a connection attempt arrives within a short time.
  bool ConnectionArrives(int milliseconds) {
    const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (Clock::now() < end) {
      serve_smux();
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) return true;
    }
    return false;
  }
  void Hangup() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    in_.clear();
  }

  // The next whole PDU from the peer, serving the peer while it is awaited.
  std::vector<uint8_t> Read() {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      std::size_t header = 0, content = 0;
      if (ber_peek_header(in_.data(), in_.size(), &header, &content) == 1 &&
          in_.size() >= header + content) {
        std::vector<uint8_t> pdu(in_.begin(), in_.begin() + static_cast<long>(header + content));
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(header + content));
        return pdu;
      }
      serve_smux();
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        uint8_t buf[2048];
        const ssize_t n = read(conn_, buf, sizeof buf);
        if (n <= 0) return {};
        in_.insert(in_.end(), buf, buf + n);
      }
    }
    return {};
  }
  // True when the peer closed its end and nothing more came.
  bool PeerClosed() {
    const auto end = Clock::now() + kLimit;
    while (Clock::now() < end) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, 10) == 1) {
        uint8_t buf[64];
        const ssize_t n = read(conn_, buf, sizeof buf);
        if (n == 0) return in_.empty();
        if (n < 0) return false;
        in_.insert(in_.end(), buf, buf + n);
      }
    }
    return false;
  }

  void Send(const uint8_t* bytes, std::size_t n) {
    ASSERT_EQ(write(conn_, bytes, n), static_cast<ssize_t>(n));
  }
  void SendInteger(uint8_t tag, int64_t value) {
    uint8_t buf[16];
    Send(buf, encode_integer_pdu(buf, sizeof buf, tag, value));
  }
  void SendRequest(uint8_t type, int32_t id, std::initializer_list<Oid> names) {
    std::vector<uint8_t> buf = Encode(type, id, names);
    Send(buf.data(), buf.size());
  }
  static std::vector<uint8_t> Encode(uint8_t type, int32_t id, std::initializer_list<Oid> names) {
    auto pdu = std::make_unique<SnmpPdu>();
    pdu->type = type;
    pdu->request_id = id;
    for (const Oid& n : names) pdu->bindings[pdu->count++].name = n;
    std::vector<uint8_t> buf(kSmuxMaxPduSize);
    buf.resize(encode_snmp_pdu(buf.data(), buf.size(), *pdu));
    return buf;
  }

  // Reads open and registration, grants it and takes the cold-start trap.
  void Handshake(int64_t granted = 0) {
    const std::vector<uint8_t> open = Read();
    OpenPdu o;
    ASSERT_TRUE(decode_open(open.data(), open.size(), &o));
    EXPECT_EQ(OidText(o.identity), "1.3.6.1.4.1.646.12.2");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.description.bytes.data()),
                          o.description.len),
              "Vexlor Power Management SMUX Peer daemon");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(o.password.bytes.data()), o.password.len),
              "s3cret");
    const std::vector<uint8_t> reg = Read();
    RegisterPdu r;
    ASSERT_TRUE(decode_register(reg.data(), reg.size(), &r));
    EXPECT_EQ(OidText(r.subtree), "1.3.6.1.4.1.646.12.2");
    EXPECT_EQ(r.priority, -1);
    EXPECT_EQ(r.operation, 2);
    SendInteger(kPduRRsp, granted);
    ExpectColdStart();
  }
  void ExpectColdStart() {
    const std::vector<uint8_t> trap = Read();
    auto t = std::make_unique<TrapPdu>();
    ASSERT_TRUE(decode_trap(trap.data(), trap.size(), t.get()));
    EXPECT_EQ(t->generic, 0);
    EXPECT_EQ(t->specific, 0);
    EXPECT_EQ(t->count, 0);
  }
  std::unique_ptr<SmuxPdu> ReadResponse() {
    const std::vector<uint8_t> bytes = Read();
    auto pdu = std::make_unique<SmuxPdu>();
    EXPECT_TRUE(decode_smux_pdu(bytes.data(), bytes.size(), pdu.get()));
    EXPECT_EQ(pdu->tag, kPduResponse);
    return pdu;
  }
  void ExpectClose(int64_t reason) {
    const std::vector<uint8_t> bytes = Read();
    auto pdu = std::make_unique<SmuxPdu>();
    ASSERT_TRUE(decode_smux_pdu(bytes.data(), bytes.size(), pdu.get()));
    EXPECT_EQ(pdu->tag, kPduClose);
    EXPECT_EQ(pdu->integer, reason);
    EXPECT_TRUE(PeerClosed());
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  int conn_ = -1;
  std::vector<uint8_t> in_;
};

// Serves the session until the condition holds; false when it never does.
bool ServeUntil(const std::function<bool()>& condition) {
  const auto end = Clock::now() + kLimit;
  while (Clock::now() < end) {
    serve_smux();
    if (condition()) return true;
    pollfd p{SmuxDescriptor,
             static_cast<short>(SessionDriver.phase == SessionPhase::Connecting ? POLLOUT : POLLIN), 0};
    poll(&p, SmuxDescriptor >= 0 ? 1 : 0, 10);
  }
  return false;
}

class SmuxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetUpsState();
    ResetAgentCore();
    ResetStandardUpsView();
    DaemonSettingsForTest().standard_ups_mib = false;  // the cases below: vxlUps alone
    SmuxDescriptorForTest() = -1;
    ResetSessionDriver();
    std::memcpy(savedDefsPath_, DefsPath, sizeof DefsPath);
    std::snprintf(DefsPathForTest(), sizeof DefsPathForTest(), "%s", ZEL_SOURCE_DIR "/dist/vxlups.defs");
    smux_set_port(master_.port());
    fdsBefore_ = OpenDescriptors();
  }
  void TearDown() override {
    smux_close(0);
    master_.Hangup();
    SetWaitSessionHooks(WaitSessionHooks{});
    SetHangupAction(nullptr);
    smux_set_port(0);
    std::memcpy(DefsPathForTest(), savedDefsPath_, sizeof DefsPathForTest());
    SmuxDescriptorForTest() = -1;
    ResetSessionDriver();
    ResetAgentCore();
    ResetStandardUpsView();
    DaemonSettingsForTest().standard_ups_mib = true;
  }

  void Start() {
    SmuxPeer entry{};
    std::strcpy(entry.name, "zelagent");
    entry.identity = UpsOid();
    std::strcpy(entry.password, "s3cret");
    start_smux_peer(&entry);
    ASSERT_EQ(SessionDriver.transport, &SmuxSessionTransport());
    EXPECT_EQ(OidText(AgentViewRoot(0)), "1.3.6.1.4.1.646.12.2");
  }
  void Open() {
    Start();
    ASSERT_TRUE(master_.Accept());
    master_.Handshake();
    EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
    EXPECT_NE(SmuxDescriptor, -1);
  }

  FakeMaster master_;
  char savedDefsPath_[kPathStore] = {};
  int fdsBefore_ = 0;
};

TEST_F(SmuxSessionTest, OpensRegistersAndAnswersEveryWaitingRequest) {
  Open();
  PollCountForTest() = 12;
  // Three requests in one stream: all answered in one serve.
  std::vector<uint8_t> burst = FakeMaster::Encode(kPduGet, 1, {UpsOid({1, 1, 0})});
  std::vector<uint8_t> next = FakeMaster::Encode(kPduGetNext, 2, {UpsOid({2, 2, 0})});
  std::vector<uint8_t> bad = FakeMaster::Encode(kPduGet, 3, {UpsOid({2, 2})});
  burst.insert(burst.end(), next.begin(), next.end());
  burst.insert(burst.end(), bad.begin(), bad.end());
  master_.Send(burst.data(), burst.size());
  pollfd p{SmuxDescriptor, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  serve_smux();

  auto first = master_.ReadResponse();
  EXPECT_EQ(first->snmp.request_id, 1);
  EXPECT_EQ(first->snmp.error_status, 0);
  EXPECT_EQ(first->snmp.bindings[0].value.integer, 1);
  auto second = master_.ReadResponse();
  EXPECT_EQ(second->snmp.request_id, 2);
  EXPECT_EQ(OidText(second->snmp.bindings[0].name), OidText(UpsOid({2, 3, 0})));
  EXPECT_EQ(second->snmp.bindings[0].value.integer, -1);
  auto third = master_.ReadResponse();
  EXPECT_EQ(third->snmp.error_status, 2);
  EXPECT_EQ(third->snmp.error_index, 1);

  // A SET, then the commit the master sends after it: nothing more happens.
  auto set = std::make_unique<SnmpPdu>();
  set->type = kPduSet;
  set->request_id = 4;
  set->count = 1;
  set->bindings[0].name = UpsOid({2, 2, 0});
  set->bindings[0].value.tag = kTagInteger;
  std::vector<uint8_t> buf(kSmuxMaxPduSize);
  buf.resize(encode_snmp_pdu(buf.data(), buf.size(), *set));
  master_.Send(buf.data(), buf.size());
  auto setAnswer = master_.ReadResponse();
  EXPECT_EQ(setAnswer->snmp.request_id, 4);
  EXPECT_EQ(setAnswer->snmp.error_status, 2);  // not writable
  master_.SendInteger(kPduSOut, 1);
  master_.SendRequest(kPduGet, 5, {UpsOid({4, 1, 0})});
  auto after = master_.ReadResponse();
  EXPECT_EQ(after->snmp.request_id, 5);
  EXPECT_EQ(after->snmp.bindings[0].value.integer, 12);
  EXPECT_EQ(SessionDriver.phase, SessionPhase::Open);
}

TEST_F(SmuxSessionTest, WaitsServeTheSession) {
  Open();
  master_.SendRequest(kPduGet, 8, {UpsOid({1, 2, 0})});
  pollfd p{SmuxDescriptor, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  WaitMicroseconds(20000);  // answered inside the wait, not after it
  auto r = master_.ReadResponse();
  EXPECT_EQ(r->snmp.request_id, 8);
  EXPECT_EQ(r->snmp.bindings[0].value.integer, 3);
}

TEST_F(SmuxSessionTest, UnexpectedPduClosesWithProtocolErrorAndReconnects) {
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;
  };
  const Case cases[] = {
      {"get-response",
       [] { return FakeMaster::Encode(kPduResponse, 1, {UpsOid({1, 1, 0})}); }},
      {"open",
       [] {
         std::vector<uint8_t> b(kSmuxMaxPduSize);
         const uint8_t d[] = {'x'};
         b.resize(encode_open(b.data(), b.size(), UpsOid(), d, 1, d, 1));
         return b;
       }},
      {"trap",
       [] {
         std::vector<uint8_t> b(kSmuxMaxPduSize);
         auto t = std::make_unique<TrapPdu>();
         t->enterprise = UpsOid();
         t->generic = 6;
         b.resize(encode_trap(b.data(), b.size(), *t, nullptr));
         return b;
       }},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = c.bytes();
    ASSERT_FALSE(bytes.empty());
    master_.Send(bytes.data(), bytes.size());
    master_.ExpectClose(3);
    EXPECT_EQ(SmuxDescriptor, -1);
    // A new session at the next turn, with a new cold-start trap.
    ASSERT_TRUE(master_.Accept());
    master_.Handshake(5);
  }
  EXPECT_LE(OpenDescriptors(), fdsBefore_ + 2);  // the listener and this session only
}

TEST_F(SmuxSessionTest, LostSessionIsForgottenAndMadeAgain) {
  Open();
  master_.SendInteger(kPduClose, 0);  // the master goes down: no close back
  EXPECT_TRUE(ServeUntil([] { return SmuxDescriptor == -1; }));
  serve_smux();  // the next attempt releases the old connection
  EXPECT_TRUE(master_.PeerClosed());
  ASSERT_TRUE(master_.Accept());
  master_.Handshake();

  master_.Hangup();  // end of stream without a close
  ASSERT_TRUE(master_.Accept());
  EXPECT_EQ(SmuxDescriptor != -1, true);
  master_.Handshake();
  EXPECT_LE(OpenDescriptors(), fdsBefore_ + 2);
}

TEST_F(SmuxSessionTest, RefusedRegistrationEndsAllAttempts) {
  Start();
  ASSERT_TRUE(master_.Accept());
  master_.Read();  // open
  master_.Read();  // register
  master_.SendInteger(kPduRRsp, -1);
  master_.ExpectClose(0);
  EXPECT_EQ(SessionDriver.refused, &SmuxSessionTransport());
  EXPECT_EQ(SmuxDescriptor, -1);
  EXPECT_FALSE(master_.ConnectionArrives(100));
  master_.Hangup();
  EXPECT_EQ(OpenDescriptors(), fdsBefore_);
}

TEST_F(SmuxSessionTest, AgentNotRunningIsTriedAtEveryTurn) {
  master_.StopListening();  // nothing listens on the port
  Start();
  for (int i = 0; i < 50; ++i) {
    serve_smux();
    pollfd p{SmuxDescriptor, POLLOUT, 0};
    poll(&p, SmuxDescriptor >= 0 ? 1 : 0, 10);
  }
  EXPECT_EQ(SessionDriver.refused, nullptr);
  EXPECT_NE(SessionDriver.phase, SessionPhase::Open);
  EXPECT_LE(OpenDescriptors(), fdsBefore_ + 1);  // at most the attempt under way
}

double FakeSeconds = 0;
double FakeSmuxClock() { return FakeSeconds; }

// A master that closes the connection after reading the open (a wrong
// password) is tried again only after a pause that doubles up to a minute;
// a granted session that drops is made again at once and starts the pacing
// afresh.
TEST_F(SmuxSessionTest, ConnectionClosedDuringOpenBacksOff) {
  FakeSeconds = 1000;
  SessionClock = FakeSmuxClock;
  Start();
  const int expected[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int delay : expected) {
    SCOPED_TRACE(delay);
    ASSERT_TRUE(master_.Accept());
    master_.Read();  // the open; the master turns it away
    master_.Hangup();
    ASSERT_TRUE(ServeUntil([] { return SmuxDescriptor == -1; }));
    serve_smux();  // the pause is counted from here
    FakeSeconds += delay - 0.5;
    EXPECT_FALSE(master_.ConnectionArrives(50));
    EXPECT_EQ(SessionDriver.retry_delay, delay);
    FakeSeconds += 0.5;
  }
  ASSERT_TRUE(master_.Accept());
  master_.Handshake();
  EXPECT_EQ(SessionDriver.retry_delay, 0);
  master_.Hangup();  // the master restarts: at once, no pause
  ASSERT_TRUE(master_.Accept());
  master_.Handshake();
  // Turned away again later: the pacing starts from its first step.
  master_.Hangup();
  ASSERT_TRUE(master_.Accept());
  master_.Read();
  master_.Hangup();
  ASSERT_TRUE(ServeUntil([] { return SmuxDescriptor == -1; }));
  EXPECT_FALSE(master_.ConnectionArrives(50));
  EXPECT_EQ(SessionDriver.retry_delay, 1);
  EXPECT_LE(OpenDescriptors(), fdsBefore_ + 1);  // the listener only
}

TEST_F(SmuxSessionTest, HangupDeregistersAndCloses) {
  Open();
  HangUpSession();
  const std::vector<uint8_t> reg = master_.Read();
  RegisterPdu r;
  ASSERT_TRUE(decode_register(reg.data(), reg.size(), &r));
  EXPECT_EQ(OidText(r.subtree), "1.3.6.1.4.1.646.12.2");
  EXPECT_EQ(r.priority, -1);
  EXPECT_EQ(r.operation, 0);
  master_.ExpectClose(0);
  EXPECT_EQ(smux_descriptor(), -1);
}

// With the standard view on: upsMIB is registered only once vxlUps is
// granted, after the session's one cold start; its answer holds nothing up.
TEST_F(SmuxSessionTest, StandardViewRegisteredAfterTheGrant) {
  struct Case {
    const char* what;
    int answer;  // 0 granted, -1 refused, 1 never answered
    std::vector<std::string> deregistered;
  };
  const Case cases[] = {
      {"granted", 0, {"1.3.6.1.4.1.646.12.2", "1.3.6.1.2.1.33"}},
      {"refused", -1, {"1.3.6.1.4.1.646.12.2"}},
      {"never answered", 1, {"1.3.6.1.4.1.646.12.2", "1.3.6.1.2.1.33"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonSettingsForTest().standard_ups_mib = true;
    Open();  // vxlUps granted, the cold start read
    const std::vector<uint8_t> reg = master_.Read();
    RegisterPdu r;
    ASSERT_TRUE(decode_register(reg.data(), reg.size(), &r));
    EXPECT_EQ(OidText(r.subtree), "1.3.6.1.2.1.33");
    EXPECT_EQ(r.operation, 2);
    if (c.answer != 1) master_.SendInteger(kPduRRsp, c.answer);
    const int answered = c.answer != 1 ? 2 : 1;
    ASSERT_TRUE(ServeUntil([&] { return SessionDriver.views.answered == answered; }));
    // vxlUps is answered either way, and no second cold start comes.
    std::vector<uint8_t> get = FakeMaster::Encode(kPduGet, 7, {UpsOid({1, 1, 0})});
    master_.Send(get.data(), get.size());
    pollfd p{SmuxDescriptor, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    serve_smux();
    auto answer = master_.ReadResponse();
    EXPECT_EQ(answer->snmp.request_id, 7);
    EXPECT_EQ(answer->snmp.error_status, 0);
    EXPECT_EQ(SessionDriver.refused, nullptr);
    EXPECT_EQ(SessionDriver.views.refused, c.answer == -1 ? 2u : 0u);

    HangUpSession();
    for (const std::string& root : c.deregistered) {
      const std::vector<uint8_t> bytes = master_.Read();
      RegisterPdu d;
      ASSERT_TRUE(decode_register(bytes.data(), bytes.size(), &d));
      EXPECT_EQ(OidText(d.subtree), root);
      EXPECT_EQ(d.operation, 0);
    }
    master_.ExpectClose(0);
    master_.Hangup();
    SmuxDescriptorForTest() = -1;
    ResetAgentCore();
    ResetStandardUpsView();
  }
}

TEST_F(SmuxSessionTest, MissingStartUpPiecesAreFatal) {
  EXPECT_EXIT(start_smux_peer(nullptr), ::testing::ExitedWithCode(1), "");
  std::snprintf(DefsPathForTest(), sizeof DefsPathForTest(), "%s", "/nonexistent/vxlups.defs");
  SmuxPeer entry{};
  EXPECT_EXIT(start_smux_peer(&entry), ::testing::ExitedWithCode(1), "");

  char path[] = "/tmp/zeldefsXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "other  enterprises.99\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  std::snprintf(DefsPathForTest(), sizeof DefsPathForTest(), "%s", path);
  EXPECT_EXIT(start_smux_peer(&entry), ::testing::ExitedWithCode(1), "");
  unlink(path);
}

}  // namespace
