// Field access for the AgentX codec: integers in either byte order at
// explicit offsets, and a reader and a writer whose failures are sticky, so a
// whole PDU can be read or built and checked once at the end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "agentx/codec.h"
#include "agentx/protocol.h"

uint16_t agentx_get16(const uint8_t* p, bool network);
uint32_t agentx_get32(const uint8_t* p, bool network);
uint64_t agentx_get64(const uint8_t* p, bool network);
// Always network byte order: the only order we send.
void agentx_put16(uint8_t* p, uint16_t v);
void agentx_put32(uint8_t* p, uint32_t v);
void agentx_put64(uint8_t* p, uint64_t v);

// Bytes padded to a multiple of 4.
constexpr std::size_t agentx_padded(std::size_t n) { return (n + 3) & ~static_cast<std::size_t>(3); }

struct AgentxReader {
  const uint8_t* buf;
  std::size_t len;
  bool network;
  std::size_t pos = 0;
  AgentxError error = AgentxError::None;

  bool ok() const { return error == AgentxError::None; }
  std::size_t left() const { return len - pos; }
  bool at_end() const { return pos >= len; }
  // The first failure stays; later reads return zeroes.
  void fail(AgentxError e) {
    if (error == AgentxError::None) error = e;
  }
  // Pointer to the next n bytes and advances, or null (Truncated).
  const uint8_t* take(std::size_t n);
};
uint8_t agentx_read8(AgentxReader& r);
uint16_t agentx_read16(AgentxReader& r);
uint32_t agentx_read32(AgentxReader& r);
uint64_t agentx_read64(AgentxReader& r);
// An identifier; the include byte is kept (it means something only at the
// start of a search range) and must be 0 or 1.
void agentx_read_oid(AgentxReader& r, AgentxOid* out);
void agentx_read_octets(AgentxReader& r, AgentxOctets* out);
void agentx_read_varbind(AgentxReader& r, AgentxVarBind* out);

struct AgentxWriter {
  uint8_t* buf;
  std::size_t cap;
  std::size_t len = 0;
  bool ok = true;
  // Pointer to n more bytes (zeroed) and advances, or null once full.
  uint8_t* take(std::size_t n);
};
void agentx_write8(AgentxWriter& w, uint8_t v);
void agentx_write16(AgentxWriter& w, uint16_t v);
void agentx_write32(AgentxWriter& w, uint32_t v);
void agentx_write64(AgentxWriter& w, uint64_t v);
// Uses the 1.3.6.1.<prefix> form where it applies. The include byte is
// written as given: it means something only at the start of a search range,
// so everything else is written with include false.
void agentx_write_oid(AgentxWriter& w, const AgentxOid& oid, bool include = false);
void agentx_write_octets(AgentxWriter& w, const uint8_t* bytes, std::size_t n);
// The name and an identifier value go out with include 0.
void agentx_write_varbind(AgentxWriter& w, const AgentxVarBind& v);
