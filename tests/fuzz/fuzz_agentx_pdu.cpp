// The AgentX decoder on arbitrary bytes. Whatever decodes must encode again
// (network byte order, the prefix form where it applies), decode back to
// the same fields, and encode to the same bytes a second time.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agentx/codec.h"
#include "fuzz_support.h"

namespace {

AgentxPdu gPdu;
AgentxPdu gBack;
uint8_t gOut[kAgentxMaxPduSize];
uint8_t gAgain[kAgentxMaxPduSize];

// include goes out only where it means something: range starts.
bool SameOid(const AgentxOid& a, const AgentxOid& b) { return agentx_oid_cmp(a, b) == 0; }

bool SameValue(const AgentxValue& a, const AgentxValue& b) {
  return a.type == b.type && a.integer == b.integer && a.counter64 == b.counter64 &&
         a.octets.len == b.octets.len &&
         std::memcmp(a.octets.bytes.data(), b.octets.bytes.data(), a.octets.len) == 0 &&
         SameOid(a.oid, b.oid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const AgentxError e = agentx_decode_pdu({data, size}, &gPdu);
  Check(agentx_error_text(e) != nullptr);
  if (e != AgentxError::None) return 0;
  const AgentxPdu& a = gPdu;
  Check(a.range_count >= 0 && a.range_count <= kAgentxMaxBindings);
  Check(a.binding_count >= 0 && a.binding_count <= kAgentxMaxBindings);
  if (a.header.type == kAgentxGetBulk) {
    Check(a.non_repeaters <= a.range_count);
    const int reps = agentx_bulk_repetitions(a, kAgentxMaxBindings);
    Check(reps >= 0 && reps <= a.max_repetitions);
    Check(a.non_repeaters + reps * (a.range_count - a.non_repeaters) <= kAgentxMaxBindings);
  }

  const size_t n = agentx_encode_pdu(gOut, a);
  Check(n != 0 && n <= 20 + a.header.payload_length);
  Check(agentx_decode_pdu({gOut, n}, &gBack) == AgentxError::None);
  const AgentxPdu& b = gBack;
  Check(b.header.type == a.header.type && b.header.session_id == a.header.session_id &&
        b.header.transaction_id == a.header.transaction_id && b.header.packet_id == a.header.packet_id &&
        b.header.flags == ((a.header.flags & ~kAgentxFlagNonDefaultContext) | kAgentxFlagNetworkByteOrder));
  Check(b.timeout == a.timeout && SameOid(b.id, a.id) && b.descr.len == a.descr.len &&
        b.reason == a.reason && b.priority == a.priority && b.range_subid == a.range_subid &&
        SameOid(b.subtree, a.subtree) && b.upper_bound == a.upper_bound &&
        b.non_repeaters == a.non_repeaters && b.max_repetitions == a.max_repetitions &&
        b.sys_uptime == a.sys_uptime && b.error == a.error && b.index == a.index);
  Check(b.range_count == a.range_count && b.binding_count == a.binding_count);
  for (int i = 0; i < a.range_count; ++i) {
    Check(SameOid(a.ranges[i].start, b.ranges[i].start) && SameOid(a.ranges[i].end, b.ranges[i].end) &&
          a.ranges[i].start.include == b.ranges[i].start.include);
  }
  for (int i = 0; i < a.binding_count; ++i) {
    Check(SameOid(a.bindings[i].name, b.bindings[i].name) && SameValue(a.bindings[i].value, b.bindings[i].value));
  }
  const size_t again = agentx_encode_pdu(gAgain, b);
  Check(again == n && std::memcmp(gOut, gAgain, n) == 0);
  return 0;
}
