// Test-side AgentX bytes: hex fixtures and a small field-by-field builder in
// either byte order, written apart from the codec so it can check it.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agentx/codec.h"

namespace agentx_test {

using Bytes = std::vector<uint8_t>;

// "01 0d 10 00 ..." (spaces and line breaks ignored).
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int half = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<uint8_t>(half << 4 | v));
      half = -1;
    }
  }
  return out;
}

inline AgentxOid Oid(std::string_view text, bool include = false) {
  AgentxOid o;
  if (!text.empty() && !agentx_oid_from_text(text, &o)) std::abort();
  o.include = include;
  return o;
}

inline std::string Text(const AgentxOid& o) {
  char buf[1600];
  agentx_oid_to_text(o, buf);
  return buf;
}

// Fields appended in the chosen order; header() starts a PDU and done()
// fills in its payload length.
struct Wire {
  explicit Wire(bool networkOrder = true) : network(networkOrder) {}
  bool network;
  Bytes b;

  Wire& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wire& u16(uint16_t v) {
    return network ? u8(v >> 8).u8(v & 0xFF) : u8(v & 0xFF).u8(v >> 8);
  }
  Wire& u32(uint32_t v) {
    return network ? u16(v >> 16).u16(v & 0xFFFF) : u16(v & 0xFFFF).u16(v >> 16);
  }
  Wire& u64(uint64_t v) {
    return network ? u32(v >> 32).u32(v & 0xFFFFFFFF) : u32(v & 0xFFFFFFFF).u32(v >> 32);
  }
  Wire& header(uint8_t type, uint8_t flags = 0, uint32_t session = 0, uint32_t transaction = 0,
               uint32_t packet = 0) {
    if (network) flags |= kAgentxFlagNetworkByteOrder;
    u8(1).u8(type).u8(flags).u8(0).u32(session).u32(transaction).u32(packet).u32(0);
    return *this;
  }
  // prefix: 0, or the byte standing for 1.3.6.1.<prefix>; subids follow it.
  Wire& oid(std::initializer_list<uint32_t> subids, uint8_t prefix = 0, uint8_t include = 0) {
    u8(static_cast<uint8_t>(subids.size())).u8(prefix).u8(include).u8(0);
    for (uint32_t s : subids) u32(s);
    return *this;
  }
  Wire& octets(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char c : s) u8(static_cast<uint8_t>(c));
    while (b.size() % 4 != 0) u8(0);
    return *this;
  }
  Wire& vbhead(uint16_t type) { return u16(type).u16(0); }
  Bytes done() {
    Bytes out = b;
    const uint32_t n = static_cast<uint32_t>(out.size() - kAgentxHeaderSize);
    for (int i = 0; i < 4; ++i) {
      out[16 + i] = static_cast<uint8_t>(network ? n >> (24 - 8 * i) : n >> (8 * i));
    }
    return out;
  }
};

}  // namespace agentx_test
