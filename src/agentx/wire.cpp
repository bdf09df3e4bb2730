// Integers, identifiers, strings and bindings at their byte offsets.
#include "agentx/wire.h"

#include <cstring>

namespace {

// The 1.3.6.1.<prefix> form: prefix is one byte and not 0.
constexpr std::size_t kInternetLen = sizeof kAgentxInternet / sizeof kAgentxInternet[0];
constexpr uint32_t kMaxPrefix = 255;

// o.n_subid, prefix, include, reserved; then the sub-identifiers.
constexpr std::size_t kOidHeaderSize = 4;
constexpr std::size_t kOidOffCount = 0, kOidOffPrefix = 1, kOidOffInclude = 2;
constexpr std::size_t kSubidSize = 4;
// An octet string: its 32-bit length, then the octets padded to 4.
constexpr std::size_t kOctetsLengthSize = 4;
// v.type, reserved.
constexpr std::size_t kVarBindHeaderSize = 4;

bool HasInternetPrefix(const AgentxOid& oid) {
  if (oid.len <= kInternetLen) return false;
  for (std::size_t i = 0; i < kInternetLen; ++i) {
    if (oid.subids[i] != kAgentxInternet[i]) return false;
  }
  return oid.subids[kInternetLen] != 0 && oid.subids[kInternetLen] <= kMaxPrefix;
}

bool IsKnownType(uint16_t type) {
  switch (type) {
    case kAgentxInteger: case kAgentxOctetString: case kAgentxNull: case kAgentxObjectIdentifier:
    case kAgentxIpAddress: case kAgentxCounter32: case kAgentxGauge32: case kAgentxTimeTicks:
    case kAgentxOpaque: case kAgentxCounter64:
    case kAgentxNoSuchObject: case kAgentxNoSuchInstance: case kAgentxEndOfMibView:
      return true;
    default:
      return false;
  }
}

}  // namespace

uint16_t agentx_get16(const uint8_t* p, bool network) {
  return network ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t agentx_get32(const uint8_t* p, bool network) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[network ? i : 3 - i];
  return v;
}

uint64_t agentx_get64(const uint8_t* p, bool network) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[network ? i : 7 - i];
  return v;
}

void agentx_put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void agentx_put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void agentx_put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// ---- reading -------------------------------------------------------------------

const uint8_t* AgentxReader::take(std::size_t n) {
  if (!ok()) return nullptr;
  if (n > left()) {
    fail(AgentxError::Truncated);
    return nullptr;
  }
  const uint8_t* p = buf + pos;
  pos += n;
  return p;
}

uint8_t agentx_read8(AgentxReader& r) {
  const uint8_t* p = r.take(1);
  return p != nullptr ? p[0] : 0;
}

uint16_t agentx_read16(AgentxReader& r) {
  const uint8_t* p = r.take(2);
  return p != nullptr ? agentx_get16(p, r.network) : 0;
}

uint32_t agentx_read32(AgentxReader& r) {
  const uint8_t* p = r.take(4);
  return p != nullptr ? agentx_get32(p, r.network) : 0;
}

uint64_t agentx_read64(AgentxReader& r) {
  const uint8_t* p = r.take(8);
  return p != nullptr ? agentx_get64(p, r.network) : 0;
}

void agentx_read_oid(AgentxReader& r, AgentxOid* out) {
  *out = AgentxOid{};
  const uint8_t* h = r.take(kOidHeaderSize);
  if (h == nullptr) return;
  const std::size_t count = h[kOidOffCount];
  const uint8_t prefix = h[kOidOffPrefix];
  const uint8_t include = h[kOidOffInclude];
  if (include > 1) return r.fail(AgentxError::BadOid);
  const std::size_t lead = prefix != 0 ? kInternetLen + 1 : 0;
  if (lead + count > kAgentxMaxSubids) return r.fail(AgentxError::OidTooLong);
  const uint8_t* p = r.take(kSubidSize * count);
  if (p == nullptr) return;
  std::size_t n = 0;
  if (prefix != 0) {
    for (uint32_t s : kAgentxInternet) out->subids[n++] = s;
    out->subids[n++] = prefix;
  }
  for (std::size_t i = 0; i < count; ++i) out->subids[n++] = agentx_get32(p + kSubidSize * i, r.network);
  out->len = static_cast<uint8_t>(n);
  out->include = include == 1;
}

void agentx_read_octets(AgentxReader& r, AgentxOctets* out) {
  out->len = 0;
  const uint32_t n = agentx_read32(r);
  if (!r.ok()) return;
  if (n > kAgentxMaxOctets) return r.fail(AgentxError::OctetsTooLong);
  const uint8_t* p = r.take(agentx_padded(n));
  if (p == nullptr) return;
  std::memcpy(out->bytes.data(), p, n);
  out->len = static_cast<uint16_t>(n);
}

void agentx_read_varbind(AgentxReader& r, AgentxVarBind* out) {
  const uint8_t* h = r.take(kVarBindHeaderSize);
  if (h == nullptr) return;
  AgentxValue& v = out->value;
  v.type = agentx_get16(h, r.network);
  v.integer = 0;
  v.counter64 = 0;
  v.octets.len = 0;
  v.oid = AgentxOid{};
  if (!IsKnownType(v.type)) return r.fail(AgentxError::BadValueType);
  agentx_read_oid(r, &out->name);
  switch (v.type) {
    case kAgentxInteger:
      v.integer = static_cast<int32_t>(agentx_read32(r));
      break;
    case kAgentxCounter32: case kAgentxGauge32: case kAgentxTimeTicks:
      v.integer = agentx_read32(r);
      break;
    case kAgentxCounter64:
      v.counter64 = agentx_read64(r);
      break;
    case kAgentxOctetString: case kAgentxOpaque: case kAgentxIpAddress:
      agentx_read_octets(r, &v.octets);
      break;
    case kAgentxObjectIdentifier:
      agentx_read_oid(r, &v.oid);
      break;
    default:  // Null and the three exceptions carry no data
      break;
  }
}

// ---- writing -------------------------------------------------------------------

uint8_t* AgentxWriter::take(std::size_t n) {
  if (!ok) return nullptr;
  if (n > cap - len) {
    ok = false;
    return nullptr;
  }
  uint8_t* p = buf + len;
  std::memset(p, 0, n);
  len += n;
  return p;
}

void agentx_write8(AgentxWriter& w, uint8_t v) {
  if (uint8_t* p = w.take(1)) p[0] = v;
}

void agentx_write16(AgentxWriter& w, uint16_t v) {
  if (uint8_t* p = w.take(2)) agentx_put16(p, v);
}

void agentx_write32(AgentxWriter& w, uint32_t v) {
  if (uint8_t* p = w.take(4)) agentx_put32(p, v);
}

void agentx_write64(AgentxWriter& w, uint64_t v) {
  if (uint8_t* p = w.take(8)) agentx_put64(p, v);
}

void agentx_write_oid(AgentxWriter& w, const AgentxOid& oid, bool include) {
  if (oid.len > kAgentxMaxSubids) {
    w.ok = false;
    return;
  }
  const bool prefixed = HasInternetPrefix(oid);
  const std::size_t skip = prefixed ? kInternetLen + 1 : 0;
  const std::size_t count = oid.len - skip;
  uint8_t* h = w.take(kOidHeaderSize + kSubidSize * count);
  if (h == nullptr) return;
  h[kOidOffCount] = static_cast<uint8_t>(count);
  h[kOidOffPrefix] = prefixed ? static_cast<uint8_t>(oid.subids[kInternetLen]) : 0;
  h[kOidOffInclude] = include ? 1 : 0;
  for (std::size_t i = 0; i < count; ++i)
    agentx_put32(h + kOidHeaderSize + kSubidSize * i, oid.subids[skip + i]);
}

void agentx_write_octets(AgentxWriter& w, const uint8_t* bytes, std::size_t n) {
  if (n > UINT32_MAX) {
    w.ok = false;
    return;
  }
  uint8_t* p = w.take(kOctetsLengthSize + agentx_padded(n));
  if (p == nullptr) return;
  agentx_put32(p, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(p + kOctetsLengthSize, bytes, n);
}

void agentx_write_varbind(AgentxWriter& w, const AgentxVarBind& vb) {
  const AgentxValue& v = vb.value;
  if (!IsKnownType(v.type)) {
    w.ok = false;
    return;
  }
  agentx_write16(w, v.type);
  agentx_write16(w, 0);
  agentx_write_oid(w, vb.name);
  switch (v.type) {
    case kAgentxInteger: case kAgentxCounter32: case kAgentxGauge32: case kAgentxTimeTicks:
      agentx_write32(w, static_cast<uint32_t>(v.integer));
      break;
    case kAgentxCounter64:
      agentx_write64(w, v.counter64);
      break;
    case kAgentxOctetString: case kAgentxOpaque: case kAgentxIpAddress:
      if (v.octets.len > kAgentxMaxOctets) {
        w.ok = false;
        return;
      }
      agentx_write_octets(w, v.octets.bytes.data(), v.octets.len);
      break;
    case kAgentxObjectIdentifier:
      agentx_write_oid(w, v.oid);
      break;
    default:
      break;
  }
}
