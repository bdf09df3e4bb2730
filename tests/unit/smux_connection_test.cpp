#include <cctype>
// The session with the master over a real stream: buffering of received
// PDUs, what goes out for open, register, response, trap and close, and the
// descriptor's life across failures and reconnections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "smux/codec/connection.h"
#include "smux/codec/pdu.h"
#include "smux/codec/codec_test_seam.h"

namespace {

using Bytes = std::vector<uint8_t>;

Oid O(const char* text) { return make_obj_id_from_dot(text).value(); }

void WriteAll(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// One PDU as the peer sent it (each goes out in one send).
Bytes ReadOnce(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return {};
  uint8_t buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

int OpenDescriptorCount() {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

Bytes GetRequest(int32_t requestId, const char* name, uint8_t type = kPduGet) {
  SnmpPdu pdu;
  pdu.type = type;
  pdu.request_id = requestId;
  pdu.count = 1;
  pdu.bindings[0].name = O(name);
  uint8_t buf[kSmuxMaxPduSize];
  std::size_t n = encode_snmp_pdu(buf, sizeof buf, pdu);
  return Bytes(buf, buf + n);
}

// The layer on one end of a socket pair, the test as the master on the other.
class SmuxLibStream : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ours = sv[0];
    master = sv[1];
    smux_attach(ours);
  }
  void TearDown() override {
    smux_attach(-1);
    close(master);
  }
  int Wait(SmuxPdu** pdu) {
    smux_errnoForTest() = 0;
    return smux_wait(pdu, 0);
  }
  void ExpectForgotten(const char* what) {
    EXPECT_NE(smux_errno, kSmuxInProgress) << what;
    EXPECT_EQ(smux_descriptor(), -1) << what;
    EXPECT_FALSE(IsOpenDescriptor(ours)) << what;
  }
  int ours = -1;
  int master = -1;
};

TEST_F(SmuxLibStream, HandsOutWholePdusOneAtATime) {
  Bytes get = GetRequest(41, "1.3.6.1.4.1.646.12.2.2.1.0");
  Bytes all = {0x43, 0x04, 0x00, 0x00, 0x00, 0x00, 0x44, 0x01, 0x00};
  all.insert(all.end(), get.begin(), get.end());
  WriteAll(master, all);
  SmuxPdu* pdu = nullptr;
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduRRsp);
  EXPECT_EQ(pdu->integer, 0);
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduSOut);
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduGet);
  EXPECT_EQ(pdu->snmp.request_id, 41);
  EXPECT_EQ(Wait(&pdu), -1);
  EXPECT_EQ(smux_errno, kSmuxInProgress);
  EXPECT_EQ(smux_descriptor(), ours);
}

TEST_F(SmuxLibStream, JoinsAPduSplitOverReads) {
  // Long-form lengths as the master writes them, cut after the tag and inside
  // the length octets.
  Bytes get = GetRequest(42, "1.3.6.1.4.1.646.12.2.2.1.0", kPduGetNext);
  Bytes contents(get.begin() + 2, get.end());
  Bytes longForm = {kPduGetNext, 0x82, 0x00, static_cast<uint8_t>(contents.size())};
  longForm.insert(longForm.end(), contents.begin(), contents.end());
  SmuxPdu* pdu = nullptr;
  WriteAll(master, Bytes(longForm.begin(), longForm.begin() + 1));
  EXPECT_EQ(Wait(&pdu), -1);
  EXPECT_EQ(smux_errno, kSmuxInProgress);
  WriteAll(master, Bytes(longForm.begin() + 1, longForm.begin() + 3));
  EXPECT_EQ(Wait(&pdu), -1);
  EXPECT_EQ(smux_errno, kSmuxInProgress);
  WriteAll(master, Bytes(longForm.begin() + 3, longForm.end()));
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduGetNext);
  EXPECT_EQ(pdu->snmp.request_id, 42);
}

TEST_F(SmuxLibStream, SaysWhenOnlyTheSocketCanBringMore) {
  // The serve reads once when the descriptor is ready and stops when nothing
  // it read is left to hand out: it must stop neither before a PDU already
  // buffered nor before bytes the socket may still hold.
  SmuxPdu* pdu = nullptr;
  EXPECT_TRUE(smux_stream_pending());  // nothing read yet: a read decides
  Bytes get = GetRequest(7, "1.3.6.1.4.1.646.12.2.2.1.0");
  Bytes two = {0x44, 0x01, 0x00};  // commit-or-rollback, then a request at once
  two.insert(two.end(), get.begin(), get.end());
  WriteAll(master, two);
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduSOut);
  EXPECT_TRUE(smux_stream_pending());  // the request is buffered
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduGet);
  EXPECT_FALSE(smux_stream_pending());  // all handed out, the socket was empty

  // Half a request: the rest can only come from the socket.
  WriteAll(master, Bytes(get.begin(), get.begin() + 5));
  EXPECT_EQ(Wait(&pdu), -1);
  EXPECT_EQ(smux_errno, kSmuxInProgress);
  EXPECT_FALSE(smux_stream_pending());
  WriteAll(master, Bytes(get.begin() + 5, get.end()));
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->snmp.request_id, 7);

  // A read that filled the buffer may have left more in the socket.
  Bytes many;
  while (many.size() <= 2 * kSmuxMaxPduSize) many.insert(many.end(), get.begin(), get.end());
  WriteAll(master, many);
  std::size_t handed = 0;
  while (Wait(&pdu) == 0) {
    ++handed;
    if (!smux_stream_pending()) break;
  }
  EXPECT_EQ(handed * get.size(), many.size());
  EXPECT_FALSE(smux_stream_pending());

  // Bytes that are no PDU are reported at once, not at the next read.
  WriteAll(master, {0x30, 0x80, 0x00, 0x00});
  const uint64_t before = smux_bytes_received();
  EXPECT_EQ(Wait(&pdu), -1);
  EXPECT_EQ(smux_bytes_received(), before + 4);
  ExpectForgotten("indefinite length");
  EXPECT_FALSE(smux_stream_pending());  // no session
}

TEST_F(SmuxLibStream, AcceptsThePduSizeLimitExactly) {
  Bytes max = {0x30, 0x82, 0x05, 0xD8};  // 4 + 1496 = 1500 bytes
  max.resize(kSmuxMaxPduSize, 0);
  WriteAll(master, max);
  SmuxPdu* pdu = nullptr;
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, 0x30);  // for the session to refuse
}

TEST_F(SmuxLibStream, HandsOutWhatCameBeforeTheEndOfTheStream) {
  WriteAll(master, {0x41, 0x01, 0x00});
  close(master);
  master = -1;
  SmuxPdu* pdu = nullptr;
  ASSERT_EQ(Wait(&pdu), 0);
  EXPECT_EQ(pdu->tag, kPduClose);
  EXPECT_EQ(Wait(&pdu), -1);
  ExpectForgotten("end of stream");
  EXPECT_EQ(Wait(&pdu), -1);  // and stays without a session
  EXPECT_NE(smux_errno, kSmuxInProgress);
}

struct BadStream {
  const char* what;
  Bytes bytes;
};

class SmuxLibStreamFailure : public SmuxLibStream, public ::testing::WithParamInterface<BadStream> {};

TEST_P(SmuxLibStreamFailure, IsAReadFailureAndForgetsTheDescriptor) {
  const BadStream& c = GetParam();
  if (c.bytes.empty()) {
    close(master);
    master = -1;
  } else {
    WriteAll(master, c.bytes);
  }
  SmuxPdu* pdu = nullptr;
  EXPECT_EQ(Wait(&pdu), -1);
  ExpectForgotten(c.what);
}

Bytes OneOverTheLimit() {
  Bytes b = {0x30, 0x82, 0x05, 0xD9};
  b.resize(kSmuxMaxPduSize + 1, 0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    SmuxLibCases, SmuxLibStreamFailure,
    ::testing::Values(BadStream{"end of stream", {}},
                      BadStream{"indefinite length", {0x30, 0x80, 0x00, 0x00}},
                      BadStream{"multi-byte tag", {0x1F, 0x01, 0x00}},
                      BadStream{"end-of-contents marker", {0x00, 0x00}},
                      BadStream{"request without its fields", {0xA0, 0x03, 0x02, 0x01, 0x00}},
                      BadStream{"register response without a value", {0x43, 0x00}},
                      BadStream{"announced as oversized, body not yet sent", {0x30, 0x82, 0x06, 0x00}},
                      BadStream{"one byte over the size limit", OneOverTheLimit()}),
    [](const ::testing::TestParamInfo<BadStream>& info) {
      // Stable test names: the case text, letters and digits only.
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(SmuxLibStream, SessionPdusGoOutWhole) {
  Oid identity = O("1.3.6.1.4.1.646.12.2");
  EXPECT_EQ(smux_trap(0, 0, nullptr), -1);  // nothing before the open
  EXPECT_EQ(smux_descriptor(), ours);

  const char password[] = "sec ret";
  ASSERT_EQ(smux_simple_open(identity, "Power Management SMUX Peer daemon", password, 7), 0);
  Bytes b = ReadOnce(master);
  OpenPdu open;
  ASSERT_TRUE(decode_open(b.data(), b.size(), &open));
  EXPECT_EQ(oid_cmp(open.identity, identity), 0);
  EXPECT_EQ(std::string(open.password.bytes.begin(), open.password.bytes.begin() + open.password.len), "sec ret");

  ASSERT_EQ(smux_register(identity, -1, 2), 0);
  b = ReadOnce(master);
  RegisterPdu reg;
  ASSERT_TRUE(decode_register(b.data(), b.size(), &reg));
  EXPECT_EQ(oid_cmp(reg.subtree, identity), 0);
  EXPECT_EQ(reg.priority, -1);
  EXPECT_EQ(reg.operation, 2);

  // A request answered in place: same request-id, the value filled in.
  WriteAll(master, GetRequest(1234567, "1.3.6.1.4.1.646.12.2.2.3.0"));
  SmuxPdu* pdu = nullptr;
  ASSERT_EQ(Wait(&pdu), 0);
  ASSERT_EQ(o_longword(nullptr, &pdu->snmp.bindings[0], -1), 0);
  ASSERT_EQ(smux_response(&pdu->snmp), 0);
  b = ReadOnce(master);
  SmuxPdu answer;
  ASSERT_TRUE(decode_smux_pdu(b.data(), b.size(), &answer));
  EXPECT_EQ(answer.tag, kPduResponse);
  EXPECT_EQ(answer.snmp.request_id, 1234567);
  EXPECT_EQ(answer.snmp.error_status, 0);
  ASSERT_EQ(answer.snmp.count, 1);
  EXPECT_EQ(answer.snmp.bindings[0].value.integer, -1);

  // Cold start: no bindings, our identity as enterprise.
  ASSERT_EQ(smux_trap(0, 0, nullptr), 0);
  b = ReadOnce(master);
  TrapPdu trap;
  ASSERT_TRUE(decode_trap(b.data(), b.size(), &trap));
  EXPECT_EQ(oid_cmp(trap.enterprise, identity), 0);
  EXPECT_EQ(trap.generic, 0);
  EXPECT_EQ(trap.specific, 0);
  EXPECT_EQ(trap.count, 0);

  Octets text;
  ASSERT_TRUE(make_octet_from_text("host-a", &text));
  VarBind* list = make_varbind(O("sysName.0"), 4, 0, 0, &text, nullptr);
  ASSERT_NE(list, nullptr);
  list->next = make_varbind(O("1.3.6.1.4.1.646.11.2.11.1.0"), 2, 0, 3, nullptr, nullptr);
  ASSERT_EQ(smux_trap(6, 14, list), 0);
  b = ReadOnce(master);
  ASSERT_TRUE(decode_trap(b.data(), b.size(), &trap));
  EXPECT_EQ(trap.generic, 6);
  EXPECT_EQ(trap.specific, 14);
  ASSERT_EQ(trap.count, 2);
  EXPECT_EQ(trap.bindings[0].value.octets.len, 6);
  EXPECT_EQ(trap.bindings[1].value.integer, 3);

  // A trap too long for the master is not sent; the session goes on.
  std::string big(kMaxOctets, 'a');
  ASSERT_TRUE(make_octet_from_text(big.c_str(), &text));
  list->value.octets = text;
  list->next->value.tag = kTagOctetString;
  list->next->value.octets = text;
  EXPECT_EQ(smux_trap(6, 13, list), -1);
  EXPECT_EQ(smux_descriptor(), ours);
  free_varbind_list(list);

  // So is a response; tooBig goes back instead.
  WriteAll(master, GetRequest(9, "1.3.6.1.4.1.646.12.2.2.6.0"));
  ASSERT_EQ(Wait(&pdu), 0);
  pdu->snmp.count = 2;
  pdu->snmp.bindings[1] = pdu->snmp.bindings[0];
  for (int i = 0; i < 2; ++i) ASSERT_EQ(o_string(nullptr, &pdu->snmp.bindings[i], big.data(), kMaxOctets), 0);
  ASSERT_EQ(smux_response(&pdu->snmp), 0);
  b = ReadOnce(master);
  ASSERT_TRUE(decode_smux_pdu(b.data(), b.size(), &answer));
  EXPECT_EQ(answer.snmp.request_id, 9);
  EXPECT_EQ(answer.snmp.error_status, 1);
  EXPECT_EQ(answer.snmp.error_index, 0);
  EXPECT_EQ(answer.snmp.count, 0);

  ASSERT_EQ(smux_close(3), 0);
  EXPECT_EQ(ReadOnce(master), (Bytes{0x41, 0x01, 0x03}));
  EXPECT_EQ(smux_descriptor(), -1);
  EXPECT_FALSE(IsOpenDescriptor(ours));
}

TEST_F(SmuxLibStream, FailedSendForgetsTheSession) {
  close(master);
  master = -1;
  ASSERT_EQ(smux_simple_open(O("1.3.6.1.4.1.646.12.2"), "d", "p", 1), -1);
  EXPECT_NE(smux_errno, kSmuxInProgress);
  EXPECT_EQ(smux_descriptor(), -1);
  EXPECT_FALSE(IsOpenDescriptor(ours));
  EXPECT_EQ(smux_response(nullptr), -1);
  SnmpPdu pdu;
  EXPECT_EQ(smux_response(&pdu), -1);  // no session
}

// Against a TCP listener: connect, open, and reconnect repeatedly.
TEST(SmuxLibConnect, ReconnectsWithoutLeakingDescriptors) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  smux_set_port(ntohs(sin.sin_port));

  int before = OpenDescriptorCount();
  Oid identity = O("1.3.6.1.4.1.646.12.2");
  for (int round = 0; round < 3; ++round) {
    int fd = smux_init(3);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(smux_descriptor(), fd);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int result = -1;
    for (int tries = 0; tries < 100; ++tries) {  // bounded: until the connect completes
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
      result = smux_simple_open(identity, "d", "pw", 2);
      if (result == 0 || smux_errno != kSmuxInProgress) break;
    }
    ASSERT_EQ(result, 0);
    int conn = accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    Bytes b = ReadOnce(conn);
    OpenPdu open;
    EXPECT_TRUE(decode_open(b.data(), b.size(), &open));
    close(conn);
    // The session is not closed here: the next smux_init must release it.
  }
  smux_attach(-1);
  EXPECT_EQ(OpenDescriptorCount(), before);

  // Nobody listening any more: the connection fails at once or at the open.
  close(listener);
  int fd = smux_init(3);
  if (fd >= 0) {
    int result = 0;
    for (int tries = 0; tries < 100; ++tries) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
      result = smux_simple_open(identity, "d", "pw", 2);
      if (result == 0 || smux_errno != kSmuxInProgress) break;
    }
    EXPECT_EQ(result, -1);
    EXPECT_NE(smux_errno, kSmuxInProgress);
  }
  EXPECT_EQ(smux_descriptor(), -1);
  EXPECT_EQ(OpenDescriptorCount(), before - 1);  // the listener is gone too
  smux_set_port(0);
}

}  // namespace
