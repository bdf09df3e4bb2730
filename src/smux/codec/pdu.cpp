// SMUX (open, close, register request/response, commit-or-rollback) and
// SNMPv1 (get, get-next, get-response, set, trap) PDUs.
#include "smux/codec/pdu.h"

#include "smux/codec/ber.h"

namespace {

std::size_t Finish(const BerWriter& w) { return w.ok ? w.len : 0; }

void PutBindings(BerWriter& w, const VarBind* bindings, int count) {
  std::size_t list = ber_begin(w, kBerSequence);
  for (int i = 0; i < count; ++i) {
    std::size_t one = ber_begin(w, kBerSequence);
    ber_put_oid(w, bindings[i].name);
    ber_put_value(w, bindings[i].value);
    ber_end(w, one);
  }
  ber_end(w, list);
}

// The single element that must fill all n bytes.
bool WholeElement(const uint8_t* bytes, std::size_t n, uint8_t* tag, BerReader* contents) {
  BerReader r{bytes, n};
  return bytes != nullptr && ber_get_tlv(r, tag, contents) && r.at_end();
}

bool GetSequence(BerReader& r, BerReader* contents) {
  uint8_t tag = 0;
  return ber_get_tlv(r, &tag, contents) && tag == kBerSequence;
}

bool GetBindings(BerReader& r, std::array<VarBind, kMaxBindings>& bindings, int* count) {
  BerReader list{};
  if (!GetSequence(r, &list)) return false;
  int n = 0;
  while (!list.at_end()) {
    if (n >= kMaxBindings) return false;
    BerReader one{};
    VarBind& b = bindings[n];
    b.next = nullptr;
    if (!GetSequence(list, &one) || !ber_get_oid(one, &b.name) || !ber_get_value(one, &b.value))
      return false;
    ++n;
  }
  *count = n;
  return true;
}

// Request-ids are echoed, never interpreted: take any 32-bit form, signed or not.
bool GetRequestId(BerReader& r, int32_t* out) {
  int64_t v = 0;
  if (!ber_get_integer(r, kTagInteger, &v) || v < INT32_MIN || v > int64_t{UINT32_MAX}) return false;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));
  return true;
}

bool DecodeSnmp(BerReader& c, SnmpPdu* out) {
  return GetRequestId(c, &out->request_id) && ber_get_int32(c, &out->error_status) &&
         ber_get_int32(c, &out->error_index) && GetBindings(c, out->bindings, &out->count);
}

}  // namespace

std::size_t encode_open(uint8_t* buf, std::size_t cap, const Oid& identity, const uint8_t* description,
                        std::size_t descriptionLen, const uint8_t* password, std::size_t passwordLen) {
  if (descriptionLen > kSmuxMaxDescription || passwordLen > kMaxOctets) return 0;
  BerWriter w{buf, cap};
  std::size_t pdu = ber_begin(w, kPduOpen);
  ber_put_integer(w, kTagInteger, 0);  // version-1
  ber_put_oid(w, identity);
  ber_put_octets(w, kTagOctetString, description, descriptionLen);
  ber_put_octets(w, kTagOctetString, password, passwordLen);
  ber_end(w, pdu);
  return Finish(w);
}

std::size_t encode_close(uint8_t* buf, std::size_t cap, int64_t reason) {
  return encode_integer_pdu(buf, cap, kPduClose, reason);
}

std::size_t encode_register(uint8_t* buf, std::size_t cap, const Oid& subtree, int64_t priority,
                            int64_t operation) {
  BerWriter w{buf, cap};
  std::size_t pdu = ber_begin(w, kPduRReq);
  ber_put_oid(w, subtree);
  ber_put_integer(w, kTagInteger, priority);
  ber_put_integer(w, kTagInteger, operation);
  ber_end(w, pdu);
  return Finish(w);
}

std::size_t encode_integer_pdu(uint8_t* buf, std::size_t cap, uint8_t tag, int64_t value) {
  BerWriter w{buf, cap};
  ber_put_integer(w, tag, value);
  return Finish(w);
}

std::size_t encode_snmp_pdu(uint8_t* buf, std::size_t cap, const SnmpPdu& pdu) {
  if (pdu.type < kPduGet || pdu.type > kPduSet || pdu.count < 0 || pdu.count > kMaxBindings) return 0;
  BerWriter w{buf, cap};
  std::size_t mark = ber_begin(w, pdu.type);
  ber_put_integer(w, kTagInteger, pdu.request_id);
  ber_put_integer(w, kTagInteger, pdu.error_status);
  ber_put_integer(w, kTagInteger, pdu.error_index);
  PutBindings(w, pdu.bindings.data(), pdu.count);
  ber_end(w, mark);
  return Finish(w);
}

std::size_t encode_trap(uint8_t* buf, std::size_t cap, const TrapPdu& trap, const VarBind* list) {
  BerWriter w{buf, cap};
  std::size_t mark = ber_begin(w, kPduTrap);
  ber_put_oid(w, trap.enterprise);
  ber_put_octets(w, kTagIpAddress, trap.agent_addr.data(), trap.agent_addr.size());
  ber_put_integer(w, kTagInteger, trap.generic);
  ber_put_integer(w, kTagInteger, trap.specific);
  ber_put_unsigned(w, kTagTimeTicks, trap.time_stamp);
  std::size_t bindings = ber_begin(w, kBerSequence);
  int n = 0;
  for (const VarBind* v = list; v != nullptr; v = v->next) {
    if (++n > kMaxBindings) return 0;  // longer than any list we build: a loop
    std::size_t one = ber_begin(w, kBerSequence);
    ber_put_oid(w, v->name);
    ber_put_value(w, v->value);
    ber_end(w, one);
  }
  ber_end(w, bindings);
  ber_end(w, mark);
  return Finish(w);
}

bool decode_smux_pdu(const uint8_t* bytes, std::size_t n, SmuxPdu* out) {
  uint8_t tag = 0;
  BerReader c{};
  // Tag 0 is the end-of-contents marker, never an element of its own.
  if (!WholeElement(bytes, n, &tag, &c) || tag == 0) return false;
  out->tag = tag;
  out->integer = 0;
  out->snmp.count = 0;
  switch (tag) {
    case kPduClose:
    case kPduRRsp:
    case kPduSOut:
      return ber_decode_integer(c, &out->integer);
    case kPduGet:
    case kPduGetNext:
    case kPduResponse:
    case kPduSet:
      out->snmp.type = tag;
      return DecodeSnmp(c, &out->snmp);
    default:
      return true;
  }
}

bool decode_open(const uint8_t* bytes, std::size_t n, OpenPdu* out) {
  uint8_t tag = 0;
  BerReader c{};
  return WholeElement(bytes, n, &tag, &c) && tag == kPduOpen &&
         ber_get_integer(c, kTagInteger, &out->version) && ber_get_oid(c, &out->identity) &&
         ber_get_octets(c, kTagOctetString, &out->description) &&
         ber_get_octets(c, kTagOctetString, &out->password);
}

bool decode_register(const uint8_t* bytes, std::size_t n, RegisterPdu* out) {
  uint8_t tag = 0;
  BerReader c{};
  return WholeElement(bytes, n, &tag, &c) && tag == kPduRReq && ber_get_oid(c, &out->subtree) &&
         ber_get_integer(c, kTagInteger, &out->priority) &&
         ber_get_integer(c, kTagInteger, &out->operation);
}

bool decode_trap(const uint8_t* bytes, std::size_t n, TrapPdu* out) {
  uint8_t tag = 0;
  BerReader c{};
  Octets addr;
  if (!WholeElement(bytes, n, &tag, &c) || tag != kPduTrap || !ber_get_oid(c, &out->enterprise) ||
      !ber_get_octets(c, kTagIpAddress, &addr) || addr.len != kIpAddressOctets || !ber_get_int32(c, &out->generic) ||
      !ber_get_int32(c, &out->specific))
    return false;
  uint8_t t = 0;
  BerReader ticks{};
  if (!ber_get_tlv(c, &t, &ticks) || t != kTagTimeTicks || !ber_decode_unsigned(ticks, &out->time_stamp))
    return false;
  for (std::size_t i = 0; i < kIpAddressOctets; ++i) out->agent_addr[i] = addr.bytes[i];
  return GetBindings(c, out->bindings, &out->count);
}
