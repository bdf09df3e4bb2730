// The PDU decoder on arbitrary bytes. Whatever decodes as an SNMP request
// must encode again (as our answer would) and decode back to the same PDU.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_support.h"
#include "smux/codec/pdu.h"

namespace {
SmuxPdu gPdu;
SmuxPdu gBack;
OpenPdu gOpen;
RegisterPdu gRegister;
TrapPdu gTrap;
uint8_t gOut[65536];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_open(data, size, &gOpen);
  decode_register(data, size, &gRegister);
  decode_trap(data, size, &gTrap);
  if (!decode_smux_pdu(data, size, &gPdu)) return 0;
  if (gPdu.tag < kPduGet || gPdu.tag > kPduSet) return 0;
  Check(gPdu.snmp.count >= 0 && gPdu.snmp.count <= kMaxBindings);
  // Re-encoding is minimal, so it can be a little longer only where the
  // input left out the zero byte of an unsigned value.
  size_t n = encode_snmp_pdu(gOut, sizeof gOut, gPdu.snmp);
  Check(n != 0);
  Check(decode_smux_pdu(gOut, n, &gBack));
  Check(gBack.tag == gPdu.tag && gBack.snmp.request_id == gPdu.snmp.request_id &&
        gBack.snmp.error_status == gPdu.snmp.error_status &&
        gBack.snmp.error_index == gPdu.snmp.error_index && gBack.snmp.count == gPdu.snmp.count);
  for (int i = 0; i < gPdu.snmp.count; ++i) {
    const VarBind& a = gPdu.snmp.bindings[i];
    const VarBind& b = gBack.snmp.bindings[i];
    Check(oid_cmp(a.name, b.name) == 0 && a.value.tag == b.value.tag && a.value.integer == b.value.integer &&
          a.value.octets.len == b.value.octets.len && oid_cmp(a.value.oid, b.value.oid) == 0);
  }
  return 0;
}
