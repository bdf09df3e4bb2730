// Stream reassembly: whole PDUs out of bytes as they arrive, several in one
// read or one over many, and the framing errors that lose the stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "agentx/stream.h"
#include "agentx_wire.h"

namespace {

using agentx_test::Bytes;
using agentx_test::Wire;

Bytes Ping(uint32_t packet) { return Wire{}.header(kAgentxPing, 0, 1, 0, packet).done(); }

Bytes Get(uint32_t packet, bool network = true) {
  return Wire{network}.header(kAgentxGet, 0, 1, 2, packet).oid({1, 5, 0}, 2).oid({}).done();
}

// The stream is large: one per test, off the stack.
struct AgentxStreamReassembly : ::testing::Test {
  std::unique_ptr<AgentxStream> s = std::make_unique<AgentxStream>();

  void Push(const Bytes& b, std::size_t from = 0, std::size_t n = std::string::npos) {
    n = std::min(n, b.size() - from);
    std::span<uint8_t> space = agentx_stream_space(*s);
    ASSERT_GE(space.size(), n);
    std::memcpy(space.data(), b.data() + from, n);
    agentx_stream_commit(*s, n);
  }
  // The packet id of the next PDU, or -1 when there is none whole.
  int64_t NextPacket() {
    std::span<const uint8_t> pdu;
    if (agentx_stream_take(*s, &pdu) != AgentxTake::Pdu) return -1;
    AgentxHeader h;
    EXPECT_EQ(agentx_decode_header(pdu, &h), AgentxError::None);
    EXPECT_EQ(pdu.size(), kAgentxHeaderSize + h.payload_length);
    return h.packet_id;
  }
};

TEST_F(AgentxStreamReassembly, SeveralPdusInOneRead) {
  Bytes all = Ping(1);
  for (const Bytes& b : {Get(2), Get(3, false), Ping(4)}) all.insert(all.end(), b.begin(), b.end());
  Push(all);
  for (int64_t packet : {1, 2, 3, 4}) EXPECT_EQ(NextPacket(), packet);
  EXPECT_EQ(NextPacket(), -1);
}

TEST_F(AgentxStreamReassembly, OnePduSplitAtEveryByte) {
  const Bytes get = Get(7);
  for (std::size_t cut = 1; cut < get.size(); ++cut) {
    SCOPED_TRACE(cut);
    agentx_stream_reset(*s);
    Push(get, 0, cut);
    EXPECT_EQ(NextPacket(), -1);
    Push(get, cut);
    EXPECT_EQ(NextPacket(), 7);
    EXPECT_EQ(NextPacket(), -1);
  }
  // Byte by byte, with a second PDU straight behind.
  agentx_stream_reset(*s);
  Bytes two = Get(8);
  const Bytes ping = Ping(9);
  two.insert(two.end(), ping.begin(), ping.end());
  std::vector<int64_t> seen;
  for (std::size_t i = 0; i < two.size(); ++i) {
    Push(two, i, 1);
    for (int64_t p; (p = NextPacket()) >= 0;) seen.push_back(p);
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{8, 9}));
}

TEST_F(AgentxStreamReassembly, LargestPduBehindAPartialOne) {
  // A TestSet of exactly kAgentxMaxPduSize bytes (only its framing counts).
  Wire w;
  w.header(kAgentxTestSet, 0, 1, 2, 5).vbhead(kAgentxNull).oid({1});
  while (w.b.size() < kAgentxMaxPduSize) w.vbhead(kAgentxNull).oid({});
  const Bytes big = w.done();
  ASSERT_EQ(big.size(), kAgentxMaxPduSize);
  const Bytes get = Get(4);
  Push(get, 0, get.size() - 1);
  EXPECT_EQ(NextPacket(), -1);
  Push(get, get.size() - 1);
  Push(big, 0, big.size() - 1);
  EXPECT_EQ(NextPacket(), 4);
  EXPECT_EQ(NextPacket(), -1);
  Push(big, big.size() - 1);
  EXPECT_EQ(NextPacket(), 5);
}

TEST_F(AgentxStreamReassembly, UnknownTypeIsStillFramed) {
  Bytes odd = Wire{}.header(99, 0, 1, 2, 6).u32(0).done();
  odd[kAgentxOffType] = 99;
  Push(odd);
  Push(Ping(7));
  std::span<const uint8_t> pdu;
  ASSERT_EQ(agentx_stream_take(*s, &pdu), AgentxTake::Pdu);
  EXPECT_EQ(pdu.size(), 24u);
  EXPECT_EQ(NextPacket(), 7);
}

TEST_F(AgentxStreamReassembly, FramingErrorsBreakTheStream) {
  struct Case {
    const char* name;
    Bytes bytes;
    AgentxError error;
  } cases[] = {
      {"version 0", agentx_test::Hex("00 0d 10 00  00000000 00000000 00000000 00000000"), AgentxError::BadVersion},
      {"length 3", agentx_test::Hex("01 0d 10 00  00000000 00000000 00000000 00000003"), AgentxError::BadLength},
      {"length over the limit", agentx_test::Hex("01 0d 10 00  00000000 00000000 00000000 7ffffff0"),
       AgentxError::BadLength},
      {"little-endian length over the limit", agentx_test::Hex("01 0d 00 00  00000000 00000000 00000000 00000100"),
       AgentxError::BadLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agentx_stream_reset(*s);
    Push(Ping(1));
    Push(c.bytes);
    EXPECT_EQ(NextPacket(), 1);  // what came before is still handed out
    std::span<const uint8_t> pdu;
    AgentxError e = AgentxError::None;
    EXPECT_EQ(agentx_stream_take(*s, &pdu, &e), AgentxTake::Broken);
    EXPECT_EQ(e, c.error);
  }
}

}  // namespace
