// The AgentX codec against hand-written bytes: header layouts in both byte
// orders, the identifier examples of RFC 2741 5.1, strings and their
// padding, every binding type, each PDU a subagent sends or takes, and a
// table of malformed inputs with the error each must give.
#include <gtest/gtest.h>

#include <memory>

#include "agentx/codec.h"
#include "agentx/wire.h"
#include "agentx_wire.h"

namespace {

using agentx_test::Bytes;
using agentx_test::Hex;
using agentx_test::Oid;
using agentx_test::Text;
using agentx_test::Wire;

// Decoded PDUs are large: keep them off the stack.
std::unique_ptr<AgentxPdu> NewPdu() { return std::make_unique<AgentxPdu>(); }

AgentxError Decode(const Bytes& b, AgentxPdu* pdu) { return agentx_decode_pdu(b, pdu); }

Bytes Encode(const AgentxPdu& pdu) {
  static uint8_t buf[kAgentxMaxPduSize];
  const std::size_t n = agentx_encode_pdu(buf, pdu);
  return Bytes(buf, buf + n);
}

AgentxHeader Header(uint32_t session, uint32_t transaction, uint32_t packet, uint8_t flags = 0) {
  AgentxHeader h;
  h.flags = flags;
  h.session_id = session;
  h.transaction_id = transaction;
  h.packet_id = packet;
  return h;
}

TEST(AgentxCodec, HeaderInBothByteOrders) {
  const Bytes network = Hex("01 0d 10 00  00 00 00 2a  00 00 01 02  00 00 00 07  00 00 00 00");
  const Bytes little = Hex("01 0d 00 00  2a 00 00 00  02 01 00 00  07 00 00 00  00 00 00 00");
  for (const Bytes* b : {&network, &little}) {
    AgentxHeader h;
    ASSERT_EQ(agentx_decode_header(*b, &h), AgentxError::None);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.type, kAgentxPing);
    EXPECT_EQ(h.session_id, 42u);
    EXPECT_EQ(h.transaction_id, 0x102u);
    EXPECT_EQ(h.packet_id, 7u);
    EXPECT_EQ(h.payload_length, 0u);
  }
  // We send network byte order with the flag set, whatever we received.
  uint8_t out[64];
  AgentxHeader h = Header(42, 0x102, 7);
  h.type = kAgentxPing;
  ASSERT_EQ(agentx_encode_empty(out, h), kAgentxHeaderSize);
  EXPECT_EQ(Bytes(out, out + kAgentxHeaderSize), network);

  // The flags a registration may carry go out as given; a context never.
  h = Header(1, 2, 3, kAgentxFlagInstanceRegistration | kAgentxFlagNonDefaultContext);
  AgentxRegistration r;
  r.subtree = Oid("1.3.6.1.4.1.646.12.2");
  ASSERT_GT(agentx_encode_register(out, h, r), 0u);
  EXPECT_EQ(out[kAgentxOffFlags], kAgentxFlagInstanceRegistration | kAgentxFlagNetworkByteOrder);
}

TEST(AgentxCodec, ResponseHeaderEchoesTheRequest) {
  const AgentxHeader request = Header(9, 77, 1234, 0);
  const AgentxHeader h = agentx_response_header(request);
  EXPECT_EQ(h.type, kAgentxResponse);
  EXPECT_EQ(h.session_id, 9u);
  EXPECT_EQ(h.transaction_id, 77u);
  EXPECT_EQ(h.packet_id, 1234u);
}

TEST(AgentxCodec, IdentifierExamplesOfTheRfc) {
  struct Case {
    const char* name;
    const char* oid;
    bool include;
    Bytes network;
  } cases[] = {
      // sysDescr.0: the 1.3.6.1 prefix form, prefix 2 (mgmt).
      {"sysDescr.0", "1.3.6.1.2.1.1.1.0", false,
       Hex("04 02 00 00  00 00 00 01  00 00 00 01  00 00 00 01  00 00 00 00")},
      // 1.2.3.4 has no prefix to compress.
      {"1.2.3.4", "1.2.3.4", false, Hex("04 00 00 00  00 00 00 01  00 00 00 02  00 00 00 03  00 00 00 04")},
      {"null", "", false, Hex("00 00 00 00")},
      {"include", "1.3.6.1.4.1.646.12.2", true,
       Hex("04 04 01 00  00 00 00 01  00 00 02 86  00 00 00 0c  00 00 00 02")},
      // 1.3.6.1 alone, and 1.3.6.1.0 / 1.3.6.1.256: no prefix byte stands for them.
      {"internet", "1.3.6.1", false, Hex("04 00 00 00  00 00 00 01  00 00 00 03  00 00 00 06  00 00 00 01")},
      {"internet.0", "1.3.6.1.0", false,
       Hex("05 00 00 00  00 00 00 01  00 00 00 03  00 00 00 06  00 00 00 01  00 00 00 00")},
      {"internet.256", "1.3.6.1.256", false,
       Hex("05 00 00 00  00 00 00 01  00 00 00 03  00 00 00 06  00 00 00 01  00 00 01 00")},
      {"prefix only", "1.3.6.1.4", false, Hex("00 04 00 00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentxOid oid = Oid(c.oid, c.include);
    uint8_t buf[600];
    AgentxWriter w{buf, sizeof buf};
    agentx_write_oid(w, oid, c.include);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(Bytes(buf, buf + w.len), c.network);
    for (bool network : {true, false}) {
      Bytes wire = c.network;
      if (!network) {  // each sub-identifier reversed; the four leading bytes stay
        for (std::size_t i = 4; i < wire.size(); i += 4) std::swap(wire[i], wire[i + 3]), std::swap(wire[i + 1], wire[i + 2]);
      }
      AgentxReader r{wire.data(), wire.size(), network};
      AgentxOid back;
      agentx_read_oid(r, &back);
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.at_end());
      EXPECT_EQ(Text(back), c.oid);
      EXPECT_EQ(back.include, c.include);
    }
  }
}

TEST(AgentxCodec, IdentifierLengthLimit) {
  // 128 sub-identifiers in all is the most: plain, or with the prefix counted in.
  struct Case {
    uint8_t count;
    uint8_t prefix;
    AgentxError error;
  } cases[] = {
      {128, 0, AgentxError::None},
      {129, 0, AgentxError::OidTooLong},
      {123, 4, AgentxError::None},
      {124, 4, AgentxError::OidTooLong},
      {255, 0, AgentxError::OidTooLong},
  };
  for (const Case& c : cases) {
    Wire w;
    w.u8(c.count).u8(c.prefix).u8(0).u8(0);
    for (int i = 0; i < c.count; ++i) w.u32(static_cast<uint32_t>(i));
    AgentxReader r{w.b.data(), w.b.size(), true};
    AgentxOid back;
    agentx_read_oid(r, &back);
    EXPECT_EQ(r.error, c.error) << int(c.count) << " prefix " << int(c.prefix);
    if (c.error == AgentxError::None) {
      EXPECT_EQ(back.len, 128);
    }
  }
}

TEST(AgentxCodec, OctetStringPadding) {
  struct Case {
    std::string_view text;
    Bytes wire;
  } cases[] = {
      {"", Hex("00 00 00 00")},
      {"a", Hex("00 00 00 01  61 00 00 00")},
      {"abc", Hex("00 00 00 03  61 62 63 00")},
      {"abcd", Hex("00 00 00 04  61 62 63 64")},
      {"abcde", Hex("00 00 00 05  61 62 63 64  65 00 00 00")},
  };
  for (const Case& c : cases) {
    uint8_t buf[64];
    AgentxWriter w{buf, sizeof buf};
    agentx_write_octets(w, reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size());
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(Bytes(buf, buf + w.len), c.wire) << c.text;
    AgentxReader r{c.wire.data(), c.wire.size(), true};
    AgentxOctets back;
    agentx_read_octets(r, &back);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(back.bytes.data()), back.len), c.text);
  }
}

// One binding of each type, built by the test's own builder in both orders.
TEST(AgentxCodec, EveryBindingType) {
  struct Case {
    const char* name;
    uint16_t type;
    void (*data)(Wire&);
    void (*check)(const AgentxValue&);
  } cases[] = {
      {"Integer", kAgentxInteger, [](Wire& w) { w.u32(0xFFFFFFFE); },
       [](const AgentxValue& v) { EXPECT_EQ(v.integer, -2); }},
      {"OctetString", kAgentxOctetString, [](Wire& w) { w.octets("UPS-1"); },
       [](const AgentxValue& v) { EXPECT_EQ(v.octets.len, 5); EXPECT_EQ(v.octets.bytes[4], '1'); }},
      {"Null", kAgentxNull, [](Wire&) {}, [](const AgentxValue&) {}},
      {"ObjectIdentifier", kAgentxObjectIdentifier, [](Wire& w) { w.oid({1, 646, 12, 2}, 4); },
       [](const AgentxValue& v) { EXPECT_EQ(Text(v.oid), "1.3.6.1.4.1.646.12.2"); }},
      {"IpAddress", kAgentxIpAddress, [](Wire& w) { w.octets(std::string_view("\x7f\x00\x00\x02", 4)); },
       [](const AgentxValue& v) { EXPECT_EQ(v.octets.len, 4); EXPECT_EQ(v.octets.bytes[3], 2); }},
      {"Counter32", kAgentxCounter32, [](Wire& w) { w.u32(0xFFFFFFFF); },
       [](const AgentxValue& v) { EXPECT_EQ(v.integer, 0xFFFFFFFF); }},
      {"Gauge32", kAgentxGauge32, [](Wire& w) { w.u32(100); },
       [](const AgentxValue& v) { EXPECT_EQ(v.integer, 100); }},
      {"TimeTicks", kAgentxTimeTicks, [](Wire& w) { w.u32(123456); },
       [](const AgentxValue& v) { EXPECT_EQ(v.integer, 123456); }},
      {"Opaque", kAgentxOpaque, [](Wire& w) { w.octets("\x9f\x78\x04"); },
       [](const AgentxValue& v) { EXPECT_EQ(v.octets.len, 3); }},
      {"Counter64", kAgentxCounter64, [](Wire& w) { w.u64(0x0102030405060708ull); },
       [](const AgentxValue& v) { EXPECT_EQ(v.counter64, 0x0102030405060708ull); }},
      {"noSuchObject", kAgentxNoSuchObject, [](Wire&) {}, [](const AgentxValue&) {}},
      {"noSuchInstance", kAgentxNoSuchInstance, [](Wire&) {}, [](const AgentxValue&) {}},
      {"endOfMibView", kAgentxEndOfMibView, [](Wire&) {}, [](const AgentxValue&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes networkForm;
    for (bool network : {true, false}) {
      Wire w{network};
      w.vbhead(c.type).oid({1, 646, 12, 2, 2, 1, 0}, 4);
      c.data(w);
      AgentxReader r{w.b.data(), w.b.size(), network};
      AgentxVarBind vb;
      agentx_read_varbind(r, &vb);
      ASSERT_TRUE(r.ok()) << agentx_error_text(r.error);
      EXPECT_TRUE(r.at_end());
      EXPECT_EQ(vb.value.type, c.type);
      EXPECT_EQ(Text(vb.name), "1.3.6.1.4.1.646.12.2.2.1.0");
      c.check(vb.value);
      if (network) networkForm = w.b;
      // Encoding gives the network form again.
      uint8_t buf[2048];
      AgentxWriter out{buf, sizeof buf};
      agentx_write_varbind(out, vb);
      ASSERT_TRUE(out.ok);
      EXPECT_EQ(Bytes(buf, buf + out.len), networkForm);
    }
  }
}

// What we send, byte for byte.
TEST(AgentxCodec, SubagentPdusByteForByte) {
  uint8_t out[512];
  const AgentxOid id = Oid("1.3.6.1.4.1.646.12.2");

  std::size_t n = agentx_encode_open(out, Header(0, 0, 1), 5, id, "UPS agent");
  EXPECT_EQ(Bytes(out, out + n), Wire{}.header(kAgentxOpen, 0, 0, 0, 1)
                                     .u8(5).u8(0).u8(0).u8(0)
                                     .oid({1, 646, 12, 2}, 4)
                                     .octets("UPS agent")
                                     .done());

  n = agentx_encode_close(out, Header(7, 0, 9), kAgentxReasonShutdown);
  EXPECT_EQ(Bytes(out, out + n),
            Hex("01 02 10 00  00 00 00 07  00 00 00 00  00 00 00 09  00 00 00 04  05 00 00 00"));

  AgentxRegistration r;
  r.timeout = 10;
  r.priority = 127;
  r.subtree = id;
  n = agentx_encode_register(out, Header(7, 0, 2), r);
  EXPECT_EQ(Bytes(out, out + n), Wire{}.header(kAgentxRegister, 0, 7, 0, 2)
                                     .u8(10).u8(127).u8(0).u8(0)
                                     .oid({1, 646, 12, 2}, 4)
                                     .done());
  // A range registration carries its upper bound; an Unregister no timeout.
  r.type = kAgentxUnregister;
  r.range_subid = 9;
  r.upper_bound = 20;
  n = agentx_encode_register(out, Header(7, 0, 3), r);
  EXPECT_EQ(Bytes(out, out + n), Wire{}.header(kAgentxUnregister, 0, 7, 0, 3)
                                     .u8(0).u8(127).u8(9).u8(0)
                                     .oid({1, 646, 12, 2}, 4)
                                     .u32(20)
                                     .done());

  AgentxVarBind vb[2];
  vb[0].name = Oid("1.3.6.1.6.3.1.1.4.1.0");
  vb[0].value.type = kAgentxObjectIdentifier;
  vb[0].value.oid = Oid("1.3.6.1.4.1.646.12.2.0.3");
  vb[1].name = Oid("1.3.6.1.4.1.646.12.2.2.1.0");
  vb[1].value.type = kAgentxInteger;
  vb[1].value.integer = -1;
  n = agentx_encode_notify(out, Header(7, 0, 4), vb);
  EXPECT_EQ(Bytes(out, out + n), Wire{}.header(kAgentxNotify, 0, 7, 0, 4)
                                     .vbhead(kAgentxObjectIdentifier).oid({3, 1, 1, 4, 1, 0}, 6)
                                     .oid({1, 646, 12, 2, 0, 3}, 4)
                                     .vbhead(kAgentxInteger).oid({1, 646, 12, 2, 2, 1, 0}, 4)
                                     .u32(0xFFFFFFFF)
                                     .done());

  n = agentx_encode_response(out, Header(7, 8, 5), 4242, kAgentxNotWritable, 2,
                             std::span<const AgentxVarBind>(vb, 1));
  EXPECT_EQ(Bytes(out, out + n), Wire{}.header(kAgentxResponse, 0, 7, 8, 5)
                                     .u32(4242).u16(kAgentxNotWritable).u16(2)
                                     .vbhead(kAgentxObjectIdentifier).oid({3, 1, 1, 4, 1, 0}, 6)
                                     .oid({1, 646, 12, 2, 0, 3}, 4)
                                     .done());

  AgentxHeader ping = Header(7, 0, 6);
  ping.type = kAgentxPing;
  EXPECT_EQ(agentx_encode_empty(out, ping), kAgentxHeaderSize);
  ping.type = kAgentxGet;  // not a header-only PDU
  EXPECT_EQ(agentx_encode_empty(out, ping), 0u);
}

// What the master sends, in the order a Net-SNMP master on a little-endian
// host may choose and in network order.
TEST(AgentxCodec, MasterPdusInBothOrders) {
  for (bool network : {true, false}) {
    SCOPED_TRACE(network ? "network order" : "little-endian");
    auto pdu = NewPdu();

    Bytes b = Wire{network}.header(kAgentxResponse, 0, 11, 0, 1).u32(99).u16(0).u16(0).done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    EXPECT_EQ(pdu->header.session_id, 11u);
    EXPECT_EQ(pdu->sys_uptime, 99u);
    EXPECT_EQ(pdu->binding_count, 0);

    b = Wire{network}.header(kAgentxGet, 0, 11, 21, 31)
            .oid({1, 646, 12, 2, 2, 1, 0}, 4).oid({})
            .oid({1, 5, 0}, 2).oid({})
            .done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    EXPECT_EQ(pdu->header.transaction_id, 21u);
    EXPECT_EQ(pdu->header.packet_id, 31u);
    ASSERT_EQ(pdu->range_count, 2);
    EXPECT_EQ(Text(pdu->ranges[0].start), "1.3.6.1.4.1.646.12.2.2.1.0");
    EXPECT_EQ(pdu->ranges[0].end.len, 0);
    EXPECT_EQ(Text(pdu->ranges[1].start), "1.3.6.1.2.1.5.0");

    b = Wire{network}.header(kAgentxGetNext, 0, 11, 22, 32)
            .oid({1, 646, 12, 2}, 4, 1).oid({1, 646, 12, 3}, 4)
            .done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    ASSERT_EQ(pdu->range_count, 1);
    EXPECT_TRUE(pdu->ranges[0].start.include);
    EXPECT_EQ(Text(pdu->ranges[0].end), "1.3.6.1.4.1.646.12.3");

    b = Wire{network}.header(kAgentxGetBulk, 0, 11, 23, 33)
            .u16(1).u16(10)
            .oid({1, 3, 0}, 2).oid({})
            .oid({1, 646, 12, 2}, 4).oid({})
            .done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    EXPECT_EQ(pdu->non_repeaters, 1);
    EXPECT_EQ(pdu->max_repetitions, 10);
    EXPECT_EQ(pdu->range_count, 2);

    b = Wire{network}.header(kAgentxTestSet, 0, 11, 24, 34)
            .vbhead(kAgentxInteger).oid({1, 646, 12, 2, 2, 4, 0}, 4).u32(300)
            .vbhead(kAgentxOctetString).oid({1, 646, 12, 2, 2, 2, 0}, 4).octets("main")
            .done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    ASSERT_EQ(pdu->binding_count, 2);
    EXPECT_EQ(pdu->bindings[0].value.integer, 300);
    EXPECT_EQ(pdu->bindings[1].value.octets.len, 4);

    for (uint8_t type : {kAgentxCommitSet, kAgentxUndoSet, kAgentxCleanupSet}) {
      b = Wire{network}.header(type, 0, 11, 24, 35).done();
      ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
      EXPECT_EQ(pdu->header.type, type);
    }

    b = Wire{network}.header(kAgentxClose, 0, 11, 0, 36).u8(kAgentxReasonTimeouts).u8(0).u8(0).u8(0).done();
    ASSERT_EQ(Decode(b, pdu.get()), AgentxError::None);
    EXPECT_EQ(pdu->reason, kAgentxReasonTimeouts);
  }
}

// Every field survives encode -> decode for every type, and encoding the
// decoded PDU gives the same bytes again.
TEST(AgentxCodec, RoundTripsOfEveryType) {
  auto pdu = NewPdu();
  auto back = NewPdu();
  for (uint8_t type = kAgentxFirstType; type <= kAgentxLastType; ++type) {
    SCOPED_TRACE(int(type));
    *pdu = AgentxPdu{};
    pdu->header = Header(5, 6, 7, type == kAgentxRegister ? kAgentxFlagInstanceRegistration : 0);
    pdu->header.type = type;
    pdu->timeout = type == kAgentxOpen || type == kAgentxRegister ? 9 : 0;
    if (type == kAgentxOpen || type == kAgentxAddAgentCaps || type == kAgentxRemoveAgentCaps) {
      pdu->id = Oid("1.3.6.1.4.1.646.12.2");
    }
    if (type == kAgentxOpen || type == kAgentxAddAgentCaps) {
      pdu->descr.len = 3;
      pdu->descr.bytes = {'a', 'b', 'c'};
    }
    if (type == kAgentxClose) pdu->reason = kAgentxReasonByManager;
    if (type == kAgentxRegister || type == kAgentxUnregister) {
      pdu->priority = 100;
      pdu->range_subid = 8;
      pdu->subtree = Oid("1.3.6.1.4.1.646.12.2.2.1");
      pdu->upper_bound = 4;
    }
    if (type == kAgentxGet || type == kAgentxGetNext || type == kAgentxGetBulk) {
      pdu->range_count = 3;
      pdu->ranges[0] = {Oid("1.3.6.1.2.1.1.5.0"), Oid("")};
      pdu->ranges[1] = {Oid("1.3.6.1.4.1.646.12.2", true), Oid("1.3.6.1.4.1.646.12.3")};
      pdu->ranges[2] = {Oid("0.0"), Oid("")};
    }
    if (type == kAgentxGetBulk) {
      pdu->non_repeaters = 1;
      pdu->max_repetitions = 500;
    }
    if (type == kAgentxResponse) {
      pdu->sys_uptime = 12345;
      pdu->error = kAgentxCommitFailed;
      pdu->index = 1;
    }
    if (type == kAgentxTestSet || type == kAgentxNotify || type == kAgentxIndexAllocate ||
        type == kAgentxIndexDeallocate || type == kAgentxResponse) {
      pdu->binding_count = 2;
      pdu->bindings[0].name = Oid("1.3.6.1.4.1.646.12.2.2.4.0");
      pdu->bindings[0].value.type = kAgentxCounter64;
      pdu->bindings[0].value.counter64 = UINT64_MAX;
      pdu->bindings[1].name = Oid("1.2");
      pdu->bindings[1].value.type = kAgentxEndOfMibView;
    }
    const Bytes b = Encode(*pdu);
    ASSERT_FALSE(b.empty());
    ASSERT_EQ(Decode(b, back.get()), AgentxError::None);
    EXPECT_EQ(back->header.type, type);
    EXPECT_EQ(back->header.flags, pdu->header.flags | kAgentxFlagNetworkByteOrder);
    EXPECT_EQ(back->header.packet_id, 7u);
    EXPECT_EQ(back->timeout, pdu->timeout);
    EXPECT_EQ(agentx_oid_cmp(back->id, pdu->id), 0);
    EXPECT_EQ(back->descr.len, pdu->descr.len);
    EXPECT_EQ(back->reason, pdu->reason);
    EXPECT_EQ(back->priority, pdu->priority);
    EXPECT_EQ(back->range_subid, pdu->range_subid);
    EXPECT_EQ(agentx_oid_cmp(back->subtree, pdu->subtree), 0);
    EXPECT_EQ(back->upper_bound, pdu->upper_bound);
    EXPECT_EQ(back->non_repeaters, pdu->non_repeaters);
    EXPECT_EQ(back->max_repetitions, pdu->max_repetitions);
    EXPECT_EQ(back->sys_uptime, pdu->sys_uptime);
    EXPECT_EQ(back->error, pdu->error);
    EXPECT_EQ(back->index, pdu->index);
    ASSERT_EQ(back->range_count, pdu->range_count);
    for (int i = 0; i < pdu->range_count; ++i) {
      EXPECT_EQ(agentx_oid_cmp(back->ranges[i].start, pdu->ranges[i].start), 0);
      EXPECT_EQ(back->ranges[i].start.include, pdu->ranges[i].start.include);
      EXPECT_EQ(agentx_oid_cmp(back->ranges[i].end, pdu->ranges[i].end), 0);
    }
    ASSERT_EQ(back->binding_count, pdu->binding_count);
    for (int i = 0; i < pdu->binding_count; ++i) {
      EXPECT_EQ(agentx_oid_cmp(back->bindings[i].name, pdu->bindings[i].name), 0);
      EXPECT_EQ(back->bindings[i].value.type, pdu->bindings[i].value.type);
      EXPECT_EQ(back->bindings[i].value.counter64, pdu->bindings[i].value.counter64);
    }
    EXPECT_EQ(Encode(*back), b);
  }
}

TEST(AgentxCodec, EncodersRefuseWhatCannotGoOut) {
  static uint8_t out[kAgentxMaxPduSize + 64];
  const AgentxHeader h = Header(1, 2, 3);
  // Too small a buffer, at every length short of the whole PDU.
  const AgentxOid id = Oid("1.3.6.1.4.1.646.12.2");
  const std::size_t whole = agentx_encode_open(out, h, 0, id, "descr");
  ASSERT_GT(whole, 0u);
  for (std::size_t cap = 0; cap < whole; ++cap) {
    EXPECT_EQ(agentx_encode_open(std::span<uint8_t>(out, cap), h, 0, id, "descr"), 0u) << cap;
  }
  // A description past the string limit.
  const std::string longText(kAgentxMaxOctets + 1, 'x');
  EXPECT_EQ(agentx_encode_open(out, h, 0, id, longText), 0u);
  // More bindings than a PDU holds.
  static AgentxVarBind many[kAgentxMaxBindings + 1];
  EXPECT_EQ(agentx_encode_notify(out, h, many), 0u);
  EXPECT_GT(agentx_encode_notify(out, h, std::span<const AgentxVarBind>(many, kAgentxMaxBindings)), 0u);
  // A binding type that does not exist.
  AgentxVarBind bad;
  bad.value.type = 3;
  EXPECT_EQ(agentx_encode_response(out, h, 0, 0, 0, std::span<const AgentxVarBind>(&bad, 1)), 0u);
  // Over the PDU limit even where the buffer is larger.
  for (AgentxVarBind& vb : many) {
    vb.name.len = kAgentxMaxSubids;
    vb.value.type = kAgentxOctetString;
    vb.value.octets.len = kAgentxMaxOctets;
  }
  EXPECT_EQ(agentx_encode_notify(out, h, std::span<const AgentxVarBind>(many, kAgentxMaxBindings)), 0u);
}

// Every malformed input gives its error value; whatever comes after a
// sound header leaves that header decoded, so a request can be answered.
TEST(AgentxCodec, MalformedInputs) {
  const auto get = [](Wire w) { return w.header(kAgentxGet, 0, 1, 2, 3); };
  const Bytes goodGet = get(Wire{}).oid({1, 5, 0}, 2).oid({}).done();
  struct Case {
    const char* name;
    Bytes bytes;
    AgentxError error;
  } cases[] = {
      {"empty", {}, AgentxError::Truncated},
      {"header cut at 19 bytes", Bytes(goodGet.begin(), goodGet.begin() + 19), AgentxError::Truncated},
      {"version 2", Hex("02 0d 10 00  00000000 00000000 00000000 00000000"), AgentxError::BadVersion},
      {"payload length not a multiple of 4", Hex("01 0d 10 00  00000000 00000000 00000000 00000002  0000"),
       AgentxError::BadLength},
      {"payload length past the bytes", Bytes(goodGet.begin(), goodGet.end() - 4), AgentxError::BadLength},
      {"payload length over the limit", Hex("01 0d 10 00  00000000 00000000 00000000 00010000"),
       AgentxError::BadLength},
      {"payload length near 2^32", Hex("01 0d 10 00  00000000 00000000 00000000 fffffffc"),
       AgentxError::BadLength},
      {"type 0", Hex("01 00 10 00  00000000 00000000 00000000 00000000"), AgentxError::UnknownType},
      {"type 19", Hex("01 13 10 00  00000000 00000000 00000000 00000000"), AgentxError::UnknownType},
      {"type 255", Hex("01 ff 10 00  00000000 00000000 00000000 00000000"), AgentxError::UnknownType},
      {"Get with a context", Wire{}.header(kAgentxGet, kAgentxFlagNonDefaultContext, 1, 2, 3)
                                 .octets("ctx").oid({1, 5, 0}, 2).oid({}).done(),
       AgentxError::Context},
      {"TestSet with a context", Wire{}.header(kAgentxTestSet, kAgentxFlagNonDefaultContext, 1, 2, 3)
                                     .octets("ctx").done(),
       AgentxError::Context},
      {"identifier of 129 sub-ids", [&] {
         Wire w;
         w.header(kAgentxGet, 0, 1, 2, 3).u8(129).u8(0).u8(0).u8(0);
         for (int i = 0; i < 129; ++i) w.u32(1);
         return w.oid({}).done();
       }(),
       AgentxError::OidTooLong},
      {"prefix and 124 sub-ids", [&] {
         Wire w;
         w.header(kAgentxGet, 0, 1, 2, 3).u8(124).u8(4).u8(0).u8(0);
         for (int i = 0; i < 124; ++i) w.u32(1);
         return w.oid({}).done();
       }(),
       AgentxError::OidTooLong},
      {"identifier cut short", get(Wire{}).u8(3).u8(2).u8(0).u8(0).u32(1).done(), AgentxError::Truncated},
      {"include byte 2", get(Wire{}).oid({1, 5, 0}, 2, 2).oid({}).done(), AgentxError::BadOid},
      {"range without its end", get(Wire{}).oid({1, 5, 0}, 2).done(), AgentxError::Truncated},
      {"65 ranges", [&] {
         Wire w = get(Wire{});
         for (int i = 0; i <= kAgentxMaxBindings; ++i) w.oid({1}, 2).oid({});
         return w.done();
       }(),
       AgentxError::TooManyBindings},
      {"GetBulk non_repeaters beyond its ranges",
       Wire{}.header(kAgentxGetBulk, 0, 1, 2, 3).u16(2).u16(65535).oid({1}, 2).oid({}).done(),
       AgentxError::BadBulk},
      {"GetBulk cut in its counts", Wire{}.header(kAgentxGetBulk, 0, 1, 2, 3).u16(0).done(),
       AgentxError::BadLength},
      {"binding type 3", Wire{}.header(kAgentxTestSet, 0, 1, 2, 3).vbhead(3).oid({1}, 2).done(),
       AgentxError::BadValueType},
      {"string longer than we hold",
       Wire{}.header(kAgentxTestSet, 0, 1, 2, 3).vbhead(kAgentxOctetString).oid({1}, 2).u32(kAgentxMaxOctets + 1)
           .done(),
       AgentxError::OctetsTooLong},
      {"string length past the payload",
       Wire{}.header(kAgentxTestSet, 0, 1, 2, 3).vbhead(kAgentxOctetString).oid({1}, 2).u32(8).u32(0).done(),
       AgentxError::Truncated},
      {"string length near 2^32",
       Wire{}.header(kAgentxTestSet, 0, 1, 2, 3).vbhead(kAgentxOctetString).oid({1}, 2).u32(0xFFFFFFFF).done(),
       AgentxError::OctetsTooLong},
      {"Counter64 cut short",
       Wire{}.header(kAgentxTestSet, 0, 1, 2, 3).vbhead(kAgentxCounter64).oid({1}, 2).u32(1).done(),
       AgentxError::Truncated},
      {"CommitSet with a payload", Wire{}.header(kAgentxCommitSet, 0, 1, 2, 3).u32(0).done(),
       AgentxError::TrailingBytes},
      {"Close with bytes after the reason", Wire{}.header(kAgentxClose, 0, 1, 2, 3).u32(0x01000000).u32(0).done(),
       AgentxError::TrailingBytes},
      {"Response cut in its fields", Wire{}.header(kAgentxResponse, 0, 1, 2, 3).u32(0).done(),
       AgentxError::Truncated},
  };
  auto pdu = NewPdu();
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.bytes, pdu.get()), c.error) << c.name;
  }
  // After a sound header the request's ids are there to answer with.
  const Bytes context = Wire{}.header(kAgentxGet, kAgentxFlagNonDefaultContext, 1, 2, 3).octets("c").done();
  ASSERT_EQ(Decode(context, pdu.get()), AgentxError::Context);
  EXPECT_EQ(pdu->header.packet_id, 3u);
  EXPECT_EQ(pdu->header.type, kAgentxGet);
  // A context flag on a PDU that has no context field means nothing.
  const Bytes commit = Wire{}.header(kAgentxCommitSet, kAgentxFlagNonDefaultContext, 1, 2, 3).done();
  EXPECT_EQ(Decode(commit, pdu.get()), AgentxError::None);
  // The bytes past the PDU are not looked at.
  Bytes longer = goodGet;
  longer.insert(longer.end(), {0xde, 0xad});
  EXPECT_EQ(Decode(longer, pdu.get()), AgentxError::None);
  for (const Case& c : cases) EXPECT_STRNE(agentx_error_text(c.error), "?");
}

TEST(AgentxCodec, BulkRepetitionsAreBounded) {
  auto bulk = NewPdu();
  struct Case {
    int ranges, nonRepeaters, maxRepetitions, maxBindings, expected;
  } cases[] = {
      {3, 1, 10, 64, 10},      // 1 + 2 * 10 fit
      {3, 1, 65535, 64, 31},   // (64 - 1) / 2
      {1, 0, 65535, 64, 64},
      {2, 2, 100, 64, 0},      // nothing repeats
      {3, 1, 10, 1, 0},        // the non-repeaters fill the answer
      {0, 0, 10, 64, 0},
  };
  for (const Case& c : cases) {
    bulk->range_count = c.ranges;
    bulk->non_repeaters = static_cast<uint16_t>(c.nonRepeaters);
    bulk->max_repetitions = static_cast<uint16_t>(c.maxRepetitions);
    EXPECT_EQ(agentx_bulk_repetitions(*bulk, c.maxBindings), c.expected)
        << c.ranges << " " << c.nonRepeaters << " " << c.maxRepetitions;
  }
}

TEST(AgentxCodec, IdentifierText) {
  AgentxOid o;
  EXPECT_TRUE(agentx_oid_from_text(".1.3.6.1.4.1.646.12.2", &o));
  EXPECT_EQ(Text(o), "1.3.6.1.4.1.646.12.2");
  EXPECT_TRUE(agentx_oid_from_text("4294967295", &o));
  for (const char* bad : {"", ".", "1..2", "1.2.", "1.x", "4294967296", "-1"}) {
    EXPECT_FALSE(agentx_oid_from_text(bad, &o)) << bad;
  }
  std::string longest = "1";
  for (int i = 1; i < kAgentxMaxSubids; ++i) longest += ".1";
  EXPECT_TRUE(agentx_oid_from_text(longest, &o));
  EXPECT_FALSE(agentx_oid_from_text(longest + ".1", &o));
  // A short buffer cuts at a whole sub-identifier and stays terminated.
  agentx_oid_from_text("1.3.6.1.4.1.646", &o);
  char small[10];
  EXPECT_EQ(agentx_oid_to_text(o, small), 9u);
  EXPECT_STREQ(small, "1.3.6.1.4");
  EXPECT_LT(agentx_oid_cmp(Oid("1.3.6"), Oid("1.3.6.0")), 0);
  EXPECT_GT(agentx_oid_cmp(Oid("1.3.7"), Oid("1.3.6.9")), 0);
  EXPECT_TRUE(agentx_oid_is_prefix(Oid("1.3.6"), Oid("1.3.6.1")));
  EXPECT_FALSE(agentx_oid_is_prefix(Oid("1.3.6.1"), Oid("1.3.6")));
}

TEST(AgentxCodec, SearchRangeBounds) {
  struct Case {
    const char* start;
    bool include;
    const char* end;
    const char* name;
    bool inside;
  } cases[] = {
      {"1.3.6.1.4.1", false, "", "1.3.6.1.4.1", false},  // a GetNext starts after start
      {"1.3.6.1.4.1", true, "", "1.3.6.1.4.1", true},
      {"1.3.6.1.4.1", false, "", "1.3.6.1.4.1.0", true},
      {"1.3.6.1.4.1", false, "", "1.3.6.1.4", false},
      {"1.3.6.1.4.1", false, "1.3.6.1.4.2", "1.3.6.1.4.1.999", true},
      {"1.3.6.1.4.1", false, "1.3.6.1.4.2", "1.3.6.1.4.2", false},  // end is exclusive
      {"1.3.6.1.4.1", false, "1.3.6.1.4.2", "1.3.6.1.4.2.0", false},
  };
  for (const Case& c : cases) {
    const AgentxSearchRange range{Oid(c.start, c.include), Oid(c.end)};
    EXPECT_EQ(agentx_range_contains(range, Oid(c.name)), c.inside) << c.start << " " << c.name;
  }
}

// include means something at the start of a search range only: a binding's
// name goes out with 0 whatever it held.
TEST(AgentxCodec, IncludeOnlyAtRangeStarts) {
  AgentxVarBind vb;
  vb.name = Oid("1.2", true);
  vb.value.type = kAgentxObjectIdentifier;
  vb.value.oid = Oid("1.3", true);
  uint8_t buf[64];
  AgentxWriter w{buf, sizeof buf};
  agentx_write_varbind(w, vb);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(Bytes(buf, buf + w.len), Hex("0006 0000  02 00 00 00 00000001 00000002  02 00 00 00 00000001 00000003"));
}

}  // namespace
