// The payloads of the eighteen PDU types, both ways.
#include <algorithm>

#include "agentx/codec.h"
#include "agentx/wire.h"

namespace {

// The reserved bytes that fill a one-byte field out to its 4-byte word: after
// an Open's timeout and a Close's reason (three), after a Register's range_subid (one).
constexpr std::size_t kReservedAfterByte = 3;
constexpr std::size_t kRegisterReserved = 1;

// The PDU types that carry an optional context after the header.
bool CarriesContext(uint8_t type) {
  switch (type) {
    case kAgentxRegister: case kAgentxUnregister: case kAgentxGet: case kAgentxGetNext:
    case kAgentxGetBulk: case kAgentxTestSet: case kAgentxNotify: case kAgentxPing:
    case kAgentxIndexAllocate: case kAgentxIndexDeallocate: case kAgentxAddAgentCaps:
    case kAgentxRemoveAgentCaps:
      return true;
    default:
      return false;
  }
}

void ReadRanges(AgentxReader& r, AgentxPdu* out) {
  while (r.ok() && !r.at_end()) {
    if (out->range_count == kAgentxMaxBindings) return r.fail(AgentxError::TooManyBindings);
    AgentxSearchRange& range = out->ranges[out->range_count];
    agentx_read_oid(r, &range.start);
    agentx_read_oid(r, &range.end);
    if (r.ok()) ++out->range_count;
  }
}

void ReadBindings(AgentxReader& r, AgentxPdu* out) {
  while (r.ok() && !r.at_end()) {
    if (out->binding_count == kAgentxMaxBindings) return r.fail(AgentxError::TooManyBindings);
    agentx_read_varbind(r, &out->bindings[out->binding_count]);
    if (r.ok()) ++out->binding_count;
  }
}

void ReadPayload(AgentxReader& r, AgentxPdu* out) {
  switch (out->header.type) {
    case kAgentxOpen:
      out->timeout = agentx_read8(r);
      r.take(kReservedAfterByte);
      agentx_read_oid(r, &out->id);
      agentx_read_octets(r, &out->descr);
      break;
    case kAgentxClose:
      out->reason = agentx_read8(r);
      r.take(kReservedAfterByte);
      break;
    case kAgentxRegister: case kAgentxUnregister: {
      const uint8_t timeout = agentx_read8(r);  // reserved in an Unregister
      if (out->header.type == kAgentxRegister) out->timeout = timeout;
      out->priority = agentx_read8(r);
      out->range_subid = agentx_read8(r);
      r.take(kRegisterReserved);
      agentx_read_oid(r, &out->subtree);
      if (out->range_subid != 0) out->upper_bound = agentx_read32(r);
      break;
    }
    case kAgentxGetBulk:
      out->non_repeaters = agentx_read16(r);
      out->max_repetitions = agentx_read16(r);
      ReadRanges(r, out);
      if (r.ok() && out->non_repeaters > out->range_count) r.fail(AgentxError::BadBulk);
      break;
    case kAgentxGet: case kAgentxGetNext:
      ReadRanges(r, out);
      break;
    case kAgentxResponse:
      out->sys_uptime = agentx_read32(r);
      out->error = agentx_read16(r);
      out->index = agentx_read16(r);
      ReadBindings(r, out);
      break;
    case kAgentxTestSet: case kAgentxNotify: case kAgentxIndexAllocate:
    case kAgentxIndexDeallocate:
      ReadBindings(r, out);
      break;
    case kAgentxAddAgentCaps:
      agentx_read_oid(r, &out->id);
      agentx_read_octets(r, &out->descr);
      break;
    case kAgentxRemoveAgentCaps:
      agentx_read_oid(r, &out->id);
      break;
    default:  // CommitSet, UndoSet, CleanupSet, Ping: the header alone
      break;
  }
}

void ClearFields(AgentxPdu* out) {
  out->timeout = 0;
  out->id = AgentxOid{};
  out->descr.len = 0;
  out->reason = 0;
  out->priority = 0;
  out->range_subid = 0;
  out->subtree = AgentxOid{};
  out->upper_bound = 0;
  out->non_repeaters = 0;
  out->max_repetitions = 0;
  out->sys_uptime = 0;
  out->error = 0;
  out->index = 0;
  out->range_count = 0;
  out->binding_count = 0;
}

// ---- encoding ---------------------------------------------------------------------

// Writes the header with a zero payload length; Finish fills it in.
AgentxWriter Begin(std::span<uint8_t> out, const AgentxHeader& h, uint8_t type) {
  AgentxWriter w{out.data(), out.size()};
  uint8_t* p = w.take(kAgentxHeaderSize);
  if (p == nullptr) return w;
  p[kAgentxOffVersion] = kAgentxVersion;
  p[kAgentxOffType] = type;
  p[kAgentxOffFlags] = static_cast<uint8_t>((h.flags & ~kAgentxFlagNonDefaultContext) |
                                            kAgentxFlagNetworkByteOrder);
  agentx_put32(p + kAgentxOffSessionId, h.session_id);
  agentx_put32(p + kAgentxOffTransactionId, h.transaction_id);
  agentx_put32(p + kAgentxOffPacketId, h.packet_id);
  return w;
}

std::size_t Finish(AgentxWriter& w) {
  if (!w.ok || w.len > kAgentxMaxPduSize) return 0;
  agentx_put32(w.buf + kAgentxOffPayloadLength, static_cast<uint32_t>(w.len - kAgentxHeaderSize));
  return w.len;
}

void WriteBindings(AgentxWriter& w, std::span<const AgentxVarBind> bindings) {
  if (bindings.size() > static_cast<std::size_t>(kAgentxMaxBindings)) {
    w.ok = false;
    return;
  }
  for (const AgentxVarBind& b : bindings) agentx_write_varbind(w, b);
}

void WriteRanges(AgentxWriter& w, std::span<const AgentxSearchRange> ranges) {
  for (const AgentxSearchRange& range : ranges) {
    agentx_write_oid(w, range.start, range.start.include);
    agentx_write_oid(w, range.end);
  }
}

void WriteRegistration(AgentxWriter& w, const AgentxRegistration& r) {
  agentx_write8(w, r.type == kAgentxRegister ? r.timeout : 0);
  agentx_write8(w, r.priority);
  agentx_write8(w, r.range_subid);
  agentx_write8(w, 0);  // reserved
  agentx_write_oid(w, r.subtree);
  if (r.range_subid != 0) agentx_write32(w, r.upper_bound);
}

bool CountOk(int count) { return count >= 0 && count <= kAgentxMaxBindings; }

}  // namespace

const char* agentx_error_text(AgentxError e) {
  switch (e) {
    case AgentxError::None: return "no error";
    case AgentxError::Truncated: return "truncated";
    case AgentxError::BadVersion: return "not AgentX version 1";
    case AgentxError::BadLength: return "bad payload length";
    case AgentxError::UnknownType: return "unknown PDU type";
    case AgentxError::Context: return "non-default context";
    case AgentxError::OidTooLong: return "identifier over 128 sub-identifiers";
    case AgentxError::BadOid: return "bad identifier";
    case AgentxError::OctetsTooLong: return "string too long";
    case AgentxError::TooManyBindings: return "too many bindings";
    case AgentxError::BadValueType: return "unknown value type";
    case AgentxError::BadBulk: return "non-repeaters beyond the ranges";
    case AgentxError::TrailingBytes: return "bytes after the last field";
  }
  return "?";
}

namespace {

// The header decoded and checked, and a reader over the payload.
AgentxError BeginDecode(std::span<const uint8_t> bytes, AgentxPdu* out, AgentxReader* r) {
  ClearFields(out);
  const AgentxError e = agentx_decode_header(bytes, &out->header);
  if (e != AgentxError::None) return e;
  const AgentxHeader& h = out->header;
  if (h.payload_length > bytes.size() - kAgentxHeaderSize) return AgentxError::BadLength;
  if ((h.flags & kAgentxFlagNonDefaultContext) != 0 && CarriesContext(h.type)) {
    return AgentxError::Context;
  }
  *r = AgentxReader{bytes.data() + kAgentxHeaderSize, h.payload_length,
                    (h.flags & kAgentxFlagNetworkByteOrder) != 0};
  return AgentxError::None;
}

}  // namespace

AgentxError agentx_decode_pdu(std::span<const uint8_t> bytes, AgentxPdu* out) {
  AgentxReader r{nullptr, 0, true};
  if (const AgentxError e = BeginDecode(bytes, out, &r); e != AgentxError::None) return e;
  ReadPayload(r, out);
  if (!r.ok()) return r.error;
  if (!r.at_end()) return AgentxError::TrailingBytes;
  return AgentxError::None;
}

AgentxError agentx_decode_ranges_from(std::span<const uint8_t> bytes, int first, AgentxPdu* out,
                                      bool* more) {
  *more = false;
  AgentxReader r{nullptr, 0, true};
  if (const AgentxError e = BeginDecode(bytes, out, &r); e != AgentxError::None) return e;
  if (out->header.type != kAgentxGet && out->header.type != kAgentxGetNext) {
    ReadPayload(r, out);
    if (!r.ok()) return r.error;
    return r.at_end() ? AgentxError::None : AgentxError::TrailingBytes;
  }
  AgentxSearchRange skipped;
  for (int i = 0; i < first && r.ok() && !r.at_end(); ++i) {
    agentx_read_oid(r, &skipped.start);
    agentx_read_oid(r, &skipped.end);
  }
  while (r.ok() && !r.at_end()) {
    if (out->range_count == kAgentxMaxBindings) {
      *more = true;
      return AgentxError::None;
    }
    AgentxSearchRange& range = out->ranges[out->range_count];
    agentx_read_oid(r, &range.start);
    agentx_read_oid(r, &range.end);
    if (r.ok()) ++out->range_count;
  }
  return r.error;
}

std::size_t agentx_encode_open(std::span<uint8_t> out, const AgentxHeader& h, uint8_t timeout,
                               const AgentxOid& id, std::string_view descr) {
  AgentxWriter w = Begin(out, h, kAgentxOpen);
  agentx_write8(w, timeout);
  w.take(kReservedAfterByte);
  agentx_write_oid(w, id);
  if (descr.size() > kAgentxMaxOctets) w.ok = false;
  agentx_write_octets(w, reinterpret_cast<const uint8_t*>(descr.data()), descr.size());
  return Finish(w);
}

std::size_t agentx_encode_close(std::span<uint8_t> out, const AgentxHeader& h, uint8_t reason) {
  AgentxWriter w = Begin(out, h, kAgentxClose);
  agentx_write8(w, reason);
  w.take(kReservedAfterByte);
  return Finish(w);
}

std::size_t agentx_encode_register(std::span<uint8_t> out, const AgentxHeader& h,
                                   const AgentxRegistration& r) {
  AgentxWriter w = Begin(out, h, r.type == kAgentxRegister ? kAgentxRegister : kAgentxUnregister);
  WriteRegistration(w, r);
  return Finish(w);
}

std::size_t agentx_encode_empty(std::span<uint8_t> out, const AgentxHeader& h) {
  switch (h.type) {
    case kAgentxPing: case kAgentxCommitSet: case kAgentxUndoSet: case kAgentxCleanupSet:
      break;
    default:
      return 0;
  }
  AgentxWriter w = Begin(out, h, h.type);
  return Finish(w);
}

std::size_t agentx_encode_notify(std::span<uint8_t> out, const AgentxHeader& h,
                                 std::span<const AgentxVarBind> bindings) {
  AgentxWriter w = Begin(out, h, kAgentxNotify);
  WriteBindings(w, bindings);
  return Finish(w);
}

std::size_t agentx_encode_response(std::span<uint8_t> out, const AgentxHeader& h,
                                   uint32_t sys_uptime, uint16_t error, uint16_t index,
                                   std::span<const AgentxVarBind> bindings) {
  AgentxWriter w = Begin(out, h, kAgentxResponse);
  agentx_write32(w, sys_uptime);
  agentx_write16(w, error);
  agentx_write16(w, index);
  WriteBindings(w, bindings);
  return Finish(w);
}

std::size_t agentx_append_response_bindings(std::span<uint8_t> out, std::size_t length,
                                            std::span<const AgentxVarBind> bindings) {
  if (length < kAgentxHeaderSize || length > out.size()) return 0;
  AgentxWriter w{out.data(), out.size(), length};
  WriteBindings(w, bindings);
  return Finish(w);
}

std::size_t agentx_encode_pdu(std::span<uint8_t> out, const AgentxPdu& pdu) {
  const AgentxHeader& h = pdu.header;
  if (!CountOk(pdu.binding_count) || !CountOk(pdu.range_count)) return 0;
  const std::span<const AgentxVarBind> bindings(pdu.bindings.data(),
                                                static_cast<std::size_t>(pdu.binding_count));
  const std::span<const AgentxSearchRange> ranges(pdu.ranges.data(),
                                                  static_cast<std::size_t>(pdu.range_count));
  switch (h.type) {
    case kAgentxOpen: {
      const std::string_view descr(reinterpret_cast<const char*>(pdu.descr.bytes.data()),
                                   std::min<std::size_t>(pdu.descr.len, kAgentxMaxOctets));
      return agentx_encode_open(out, h, pdu.timeout, pdu.id, descr);
    }
    case kAgentxClose:
      return agentx_encode_close(out, h, pdu.reason);
    case kAgentxRegister: case kAgentxUnregister: {
      AgentxRegistration r;
      r.type = h.type;
      r.timeout = pdu.timeout;
      r.priority = pdu.priority;
      r.range_subid = pdu.range_subid;
      r.subtree = pdu.subtree;
      r.upper_bound = pdu.upper_bound;
      return agentx_encode_register(out, h, r);
    }
    case kAgentxPing: case kAgentxCommitSet: case kAgentxUndoSet: case kAgentxCleanupSet:
      return agentx_encode_empty(out, h);
    case kAgentxNotify:
      return agentx_encode_notify(out, h, bindings);
    case kAgentxResponse:
      return agentx_encode_response(out, h, pdu.sys_uptime, pdu.error, pdu.index, bindings);
    default:
      break;
  }
  AgentxWriter w = Begin(out, h, h.type);
  switch (h.type) {
    case kAgentxGetBulk:
      agentx_write16(w, pdu.non_repeaters);
      agentx_write16(w, pdu.max_repetitions);
      WriteRanges(w, ranges);
      break;
    case kAgentxGet: case kAgentxGetNext:
      WriteRanges(w, ranges);
      break;
    case kAgentxTestSet: case kAgentxIndexAllocate: case kAgentxIndexDeallocate:
      WriteBindings(w, bindings);
      break;
    case kAgentxAddAgentCaps:
      agentx_write_oid(w, pdu.id);
      agentx_write_octets(w, pdu.descr.bytes.data(), std::min<std::size_t>(pdu.descr.len, kAgentxMaxOctets));
      break;
    case kAgentxRemoveAgentCaps:
      agentx_write_oid(w, pdu.id);
      break;
    default:
      return 0;  // no such type
  }
  return Finish(w);
}

int agentx_bulk_repetitions(const AgentxPdu& bulk, int max_bindings) {
  const int ranges = std::clamp(bulk.range_count, 0, kAgentxMaxBindings);
  const int fixed = std::min<int>(bulk.non_repeaters, ranges);
  const int repeating = ranges - fixed;
  if (repeating == 0 || max_bindings <= fixed) return 0;
  return std::min<int>(bulk.max_repetitions, (max_bindings - fixed) / repeating);
}
