// BER and PDU encoding and decoding, including the exact forms the master
// agent sends (long-form lengths, padded integers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smux/codec/ber.h"
#include "smux/codec/pdu.h"

namespace {

using Bytes = std::vector<uint8_t>;

Oid O(const char* text) { return make_obj_id_from_dot(text).value(); }

Bytes Encode(const Value& v) {
  uint8_t buf[2048];
  BerWriter w{buf, sizeof buf};
  ber_put_value(w, v);
  EXPECT_TRUE(w.ok);
  return Bytes(buf, buf + w.len);
}

bool DecodeValue(const Bytes& b, Value* v) {
  BerReader r{b.data(), b.size()};
  return ber_get_value(r, v) && r.at_end();
}

// tag 0x82 hh ll contents: the long form the master uses for sequences.
Bytes LongForm(uint8_t tag, const Bytes& contents) {
  Bytes out{tag, 0x82, static_cast<uint8_t>(contents.size() >> 8), static_cast<uint8_t>(contents.size())};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Value Int(int64_t i, uint8_t tag = kTagInteger) {
  Value v;
  v.tag = tag;
  v.integer = i;
  return v;
}

TEST(SmuxLibBer, MinimalEncodingsAndRoundTrips) {
  struct Case {
    Value value;
    Bytes bytes;
  } cases[] = {
      {Int(0), {0x02, 0x01, 0x00}},
      {Int(127), {0x02, 0x01, 0x7F}},
      {Int(128), {0x02, 0x02, 0x00, 0x80}},
      {Int(-1), {0x02, 0x01, 0xFF}},
      {Int(-128), {0x02, 0x01, 0x80}},
      {Int(-129), {0x02, 0x02, 0xFF, 0x7F}},
      {Int(INT32_MIN), {0x02, 0x04, 0x80, 0x00, 0x00, 0x00}},
      {Int(INT64_MIN), {0x02, 0x08, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {Int(INT64_MAX), {0x02, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Int(0xFFFFFFFF, kTagTimeTicks), {0x43, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {Int(5, kTagCounter), {0x41, 0x01, 0x05}},
      {Int(0x80, kTagGauge), {0x42, 0x02, 0x00, 0x80}},
      {Value{}, {0x05, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.value), c.bytes) << c.value.integer;
    Value back;
    ASSERT_TRUE(DecodeValue(c.bytes, &back)) << c.value.integer;
    EXPECT_EQ(back.tag, c.value.tag);
    EXPECT_EQ(back.integer, c.value.integer);
  }

  Value oid;
  oid.tag = kTagOid;
  oid.oid = O("1.3.6.1.4.1.646.12.2");
  EXPECT_EQ(Encode(oid), (Bytes{0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x85, 0x06, 0x0C, 0x02}));
  for (const char* text : {"1.3.6.1.4.1.646.4294967295.0", "2.999.3", "0.39", "1.3"}) {
    oid.oid = O(text);
    Value back;
    ASSERT_TRUE(DecodeValue(Encode(oid), &back)) << text;
    EXPECT_EQ(oid_cmp(back.oid, oid.oid), 0) << text;
  }
  oid.oid = O("1.40");  // first two arcs that cannot share one sub-identifier
  uint8_t buf[64];
  BerWriter w{buf, sizeof buf};
  ber_put_value(w, oid);
  EXPECT_FALSE(w.ok);

  for (uint8_t tag : {kTagOctetString, kTagIpAddress}) {
    Value s;
    s.tag = tag;
    s.octets.len = tag == kTagIpAddress ? 4 : kMaxOctets;
    for (int i = 0; i < s.octets.len; ++i) s.octets.bytes[i] = static_cast<uint8_t>(i * 7);
    Bytes b = Encode(s);
    if (tag == kTagOctetString) {
      EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x04, 0x82, 0x04, 0x00}));
    }
    Value back;
    ASSERT_TRUE(DecodeValue(b, &back));
    EXPECT_EQ(back.tag, tag);
    ASSERT_EQ(back.octets.len, s.octets.len);
    EXPECT_EQ(back.octets.bytes, s.octets.bytes);
  }
}

TEST(SmuxLibBer, LenientFormsAccepted) {
  struct Case {
    Bytes bytes;
    int64_t integer;
  } cases[] = {
      {{0x02, 0x04, 0x00, 0x00, 0x00, 0x00}, 0},
      {{0x02, 0x81, 0x01, 0x05}, 5},
      {{0x02, 0x82, 0x00, 0x01, 0x05}, 5},
      {{0x02, 0x84, 0x00, 0x00, 0x00, 0x01, 0x07}, 7},
      {{0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {{0x43, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},  // unsigned without its zero byte
      {{0x41, 0x08, 0, 0, 0, 0, 0, 0, 0, 9}, 9},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_TRUE(DecodeValue(c.bytes, &v));
    EXPECT_EQ(v.integer, c.integer);
  }
  Value v;
  ASSERT_TRUE(DecodeValue({0x06, 0x03, 0x2B, 0x80, 0x06}, &v));  // padded sub-identifier
  EXPECT_EQ(oid_cmp(v.oid, O("1.3.6")), 0);
  ASSERT_TRUE(DecodeValue({0x80, 0x00}, &v));  // unknown primitive: kept for the syntax check
  EXPECT_EQ(v.tag, 0x80);
}

TEST(SmuxLibBer, MalformedEncodingsRefused) {
  Bytes tooLong = {0x04, 0x82, 0x04, 0x01};
  tooLong.resize(tooLong.size() + kMaxOctets + 1, 'x');
  Bytes tooManyArcs = {0x06, 0x81, kMaxOidArcs};
  tooManyArcs.resize(tooManyArcs.size() + kMaxOidArcs, 0x01);  // 129 arcs
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"indefinite length", {0x02, 0x80, 0x01, 0x00, 0x00}},
      {"length past the buffer", {0x02, 0x05, 0x01, 0x02}},
      {"long length past the buffer", {0x04, 0x82, 0xFF, 0xFF, 0x00}},
      {"length of five bytes", {0x02, 0x85, 0, 0, 0, 0, 1, 0}},
      {"header cut", {0x06, 0x81}},
      {"no length", {0x02}},
      {"empty", {}},
      {"integer of nine bytes", {0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"empty integer", {0x02, 0x00}},
      {"unsigned over 32 bits", {0x43, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"truncated oid", {0x06, 0x02, 0x2B, 0x86}},
      {"oid arc over 32 bits", {0x06, 0x06, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}},
      {"oid with too many arcs", tooManyArcs},
      {"multi-byte tag", {0x1F, 0x01, 0x00}},
      {"constructed value", {0x30, 0x00}},
      {"octet string over the limit", tooLong},
  };
  for (const Case& c : cases) {
    Value v;
    EXPECT_FALSE(DecodeValue(c.bytes, &v)) << c.what;
  }
}

TEST(SmuxLibPdu, MasterFormsDecode) {
  struct Case {
    Bytes bytes;
    uint8_t tag;
    int64_t integer;
  } cases[] = {
      {{0x43, 0x04, 0x00, 0x00, 0x00, 0x00}, kPduRRsp, 0},  // register response as the master sends it
      {{0x43, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, kPduRRsp, -1},
      {{0x43, 0x01, 0x07}, kPduRRsp, 7},
      {{0x41, 0x01, 0x00}, kPduClose, 0},
      {{0x44, 0x01, 0x01}, kPduSOut, 1},
      {{0x60, 0x00}, kPduOpen, 0},  // unexpected but well formed: handed out by tag
      {{0xA4, 0x00}, kPduTrap, 0},
  };
  for (const Case& c : cases) {
    SmuxPdu pdu;
    ASSERT_TRUE(decode_smux_pdu(c.bytes.data(), c.bytes.size(), &pdu)) << int(c.tag);
    EXPECT_EQ(pdu.tag, c.tag);
    EXPECT_EQ(pdu.integer, c.integer);
  }

  // A get-next with long-form lengths on every sequence and a padded request-id.
  Bytes binding = LongForm(0x30, Cat({{0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x85, 0x06, 0x0C, 0x02, 0x02},
                                      {0x05, 0x00}}));
  Bytes get = LongForm(0xA1, Cat({{0x02, 0x04, 0x00, 0x00, 0x04, 0xD2}, {0x02, 0x01, 0x00},
                                  {0x02, 0x01, 0x00}, LongForm(0x30, binding)}));
  SmuxPdu pdu;
  ASSERT_TRUE(decode_smux_pdu(get.data(), get.size(), &pdu));
  EXPECT_EQ(pdu.tag, kPduGetNext);
  EXPECT_EQ(pdu.snmp.type, kPduGetNext);
  EXPECT_EQ(pdu.snmp.request_id, 1234);
  ASSERT_EQ(pdu.snmp.count, 1);
  EXPECT_EQ(oid_cmp(pdu.snmp.bindings[0].name, O("1.3.6.1.4.1.646.12.2.2")), 0);
  EXPECT_EQ(pdu.snmp.bindings[0].value.tag, kTagNull);

  // A request-id the master may count up past 2^31 is still echoed.
  Bytes big = LongForm(0xA0, Cat({{0x02, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFE}, {0x02, 0x01, 0x00},
                                  {0x02, 0x01, 0x00}, {0x30, 0x00}}));
  ASSERT_TRUE(decode_smux_pdu(big.data(), big.size(), &pdu));
  EXPECT_EQ(static_cast<uint32_t>(pdu.snmp.request_id), 0xFFFFFFFEu);
  EXPECT_EQ(pdu.snmp.count, 0);

  Bytes trailing = get;
  trailing.push_back(0x00);
  EXPECT_FALSE(decode_smux_pdu(trailing.data(), trailing.size(), &pdu));
  Bytes cut(get.begin(), get.end() - 1);
  EXPECT_FALSE(decode_smux_pdu(cut.data(), cut.size(), &pdu));
  Bytes many;
  for (int i = 0; i <= kMaxBindings; ++i) many = Cat({many, {0x30, 0x05, 0x06, 0x01, 0x2B, 0x05, 0x00}});
  Bytes tooMany = LongForm(0xA3, Cat({{0x02, 0x01, 0x01}, {0x02, 0x01, 0x00}, {0x02, 0x01, 0x00},
                                      LongForm(0x30, many)}));
  EXPECT_FALSE(decode_smux_pdu(tooMany.data(), tooMany.size(), &pdu));
  Bytes badStatus = {0xA0, 0x0B, 0x02, 0x01, 0x01, 0x04, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00};
  EXPECT_FALSE(decode_smux_pdu(badStatus.data(), badStatus.size(), &pdu));
  Bytes closeNoValue = {0x41, 0x00};
  EXPECT_FALSE(decode_smux_pdu(closeNoValue.data(), closeNoValue.size(), &pdu));
}

TEST(SmuxLibPdu, PeerPdusEncode) {
  uint8_t buf[kSmuxMaxPduSize];
  std::size_t n = encode_close(buf, sizeof buf, 3);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x41, 0x01, 0x03}));

  n = encode_register(buf, sizeof buf, O("1.3.6.1.4.1.646.12.2"), -1, 2);
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0x62, 0x11, 0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x85, 0x06, 0x0C,
                                        0x02, 0x02, 0x01, 0xFF, 0x02, 0x01, 0x02}));
  RegisterPdu reg;
  ASSERT_TRUE(decode_register(buf, n, &reg));
  EXPECT_EQ(reg.priority, -1);

  const std::string description = "Power Management SMUX Peer daemon";
  const std::string password = "se cret";
  n = encode_open(buf, sizeof buf, O("1.3.6.1.4.1.646.12.2"),
                  reinterpret_cast<const uint8_t*>(description.data()), description.size(),
                  reinterpret_cast<const uint8_t*>(password.data()), password.size());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[0], kPduOpen);
  OpenPdu open;
  ASSERT_TRUE(decode_open(buf, n, &open));
  EXPECT_EQ(open.version, 0);
  EXPECT_EQ(oid_cmp(open.identity, O("1.3.6.1.4.1.646.12.2")), 0);
  EXPECT_EQ(std::string(open.description.bytes.begin(), open.description.bytes.begin() + open.description.len),
            description);
  EXPECT_EQ(std::string(open.password.bytes.begin(), open.password.bytes.begin() + open.password.len), password);
  std::string longDescription(kSmuxMaxDescription + 1, 'd');
  EXPECT_EQ(encode_open(buf, sizeof buf, open.identity, reinterpret_cast<const uint8_t*>(longDescription.data()),
                        longDescription.size(), nullptr, 0),
            0u);

  // Get-response: same request-id, status, index and bindings; a PDU that
  // would pass the size limit is not produced at all.
  SnmpPdu rsp;
  rsp.type = kPduResponse;
  rsp.request_id = -7;
  rsp.error_status = 2;
  rsp.error_index = 1;
  rsp.count = 2;
  rsp.bindings[0].name = O("1.3.6.1.4.1.646.12.2.2.2.0");
  rsp.bindings[0].value.tag = kTagOctetString;
  rsp.bindings[0].value.octets.len = 300;
  rsp.bindings[1].name = O("1.3.6.1.4.1.646.12.2.2.3.0");
  rsp.bindings[1].value = Int(-1);
  n = encode_snmp_pdu(buf, sizeof buf, rsp);
  ASSERT_GT(n, 0u);
  SmuxPdu back;
  ASSERT_TRUE(decode_smux_pdu(buf, n, &back));
  EXPECT_EQ(back.tag, kPduResponse);
  EXPECT_EQ(back.snmp.request_id, -7);
  EXPECT_EQ(back.snmp.error_status, 2);
  EXPECT_EQ(back.snmp.error_index, 1);
  ASSERT_EQ(back.snmp.count, 2);
  EXPECT_EQ(back.snmp.bindings[0].value.octets.len, 300);
  EXPECT_EQ(back.snmp.bindings[1].value.integer, -1);
  rsp.bindings[0].value.octets.len = kMaxOctets;
  rsp.bindings[1].value = rsp.bindings[0].value;
  EXPECT_EQ(encode_snmp_pdu(buf, sizeof buf, rsp), 0u);
}

TEST(SmuxLibPdu, TrapCarriesTaggedAddressAndTimeStamp) {
  TrapPdu trap;
  trap.enterprise = O("1.3.6.1.4.1.646.12.2");
  trap.agent_addr = {192, 0, 2, 7};
  trap.generic = 6;
  trap.specific = 13;
  trap.time_stamp = 0x80000000u;
  VarBind second;
  second.name = O("1.3.6.1.4.1.646.12.2.2.6.0");
  second.value.tag = kTagOctetString;
  second.value.octets.len = 383;
  VarBind first;
  first.name = O("1.3.6.1.2.1.1.5.0");
  first.value = Int(3);
  first.next = &second;
  uint8_t buf[kSmuxMaxPduSize];
  std::size_t n = encode_trap(buf, sizeof buf, trap, &first);
  ASSERT_GT(n, 0u);
  // enterprise OID, then agent-addr as IpAddress of 4 octets.
  Bytes head(buf, buf + 21);
  EXPECT_EQ(head[0], kPduTrap);
  EXPECT_EQ(head[1], 0x82);
  EXPECT_EQ(Bytes(head.begin() + 4, head.begin() + 21),
            (Bytes{0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x85, 0x06, 0x0C, 0x02, 0x40, 0x04, 192, 0, 2, 7}));
  TrapPdu back;
  ASSERT_TRUE(decode_trap(buf, n, &back));
  EXPECT_EQ(back.generic, 6);
  EXPECT_EQ(back.specific, 13);
  EXPECT_EQ(back.time_stamp, 0x80000000u);
  ASSERT_EQ(back.count, 2);
  EXPECT_EQ(back.bindings[1].value.octets.len, 383);

  // A list that loops back on itself is refused, not followed for ever.
  second.next = &first;
  EXPECT_EQ(encode_trap(buf, sizeof buf, trap, &first), 0u);
}

}  // namespace
