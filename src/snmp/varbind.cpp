// Octet strings from text, and the fixed pool of binding records that trap
// binding lists are built from.
#include <array>
#include <cstring>

#include "snmp/snmp.h"

namespace {

std::array<VarBind, kVarBindPool> gPool;
std::array<bool, kVarBindPool> gInUse{};

int PoolIndex(const VarBind* v) {
  for (int i = 0; i < kVarBindPool; ++i) {
    if (v == &gPool[i]) return i;
  }
  return -1;
}

}  // namespace

bool make_octet_from_text(const char* text, Octets* out) {
  if (text == nullptr || out == nullptr) return false;
  std::size_t n = std::strlen(text);
  if (n > kMaxOctets) return false;
  out->len = static_cast<uint16_t>(n);
  std::memcpy(out->bytes.data(), text, n);
  return true;
}

VarBind* make_varbind(const Oid& name, int syntax, uint32_t unsignedValue, int32_t signedValue,
                      const Octets* octets, const Oid* oidValue) {
  Value value;
  switch (syntax) {
    case kTagInteger:
      value.integer = signedValue;
      break;
    case kTagCounter:
    case kTagGauge:
    case kTagTimeTicks:
      value.integer = unsignedValue;
      break;
    case kTagOctetString:
    case kTagIpAddress:
      if (octets == nullptr || octets->len > kMaxOctets) return nullptr;
      if (syntax == kTagIpAddress && octets->len != 4) return nullptr;
      value.octets = *octets;
      break;
    case kTagOid:
      if (oidValue == nullptr) return nullptr;
      value.oid = *oidValue;
      break;
    case kTagNull:
      break;
    default:
      return nullptr;
  }
  value.tag = static_cast<uint8_t>(syntax);
  for (int i = 0; i < kVarBindPool; ++i) {
    if (gInUse[i]) continue;
    gInUse[i] = true;
    gPool[i].name = name;
    gPool[i].value = value;
    gPool[i].next = nullptr;
    return &gPool[i];
  }
  return nullptr;
}

void free_varbind_list(VarBind* list) {
  // At most one pass over the pool: a list can hold each record once, so a
  // longer chain is a loop and the walk stops.
  for (int steps = 0; list != nullptr && steps < kVarBindPool; ++steps) {
    VarBind* next = list->next;
    int i = PoolIndex(list);
    if (i < 0 || !gInUse[i]) return;  // not ours, or already released
    gInUse[i] = false;
    gPool[i].next = nullptr;
    list = next;
  }
}

int varbind_pool_in_use() {
  int n = 0;
  for (bool b : gInUse) n += b ? 1 : 0;
  return n;
}
