// The AgentX session's answers to whatever a master may send: any PDU that
// decodes is answered by one Response that decodes again, carries the
// request's ids and no more bindings than a PDU holds, or by nothing
// (CleanupSet, a Response). The vxlUps objects are loaded once. Commits and
// undos are left out: they would write the settings record and post
// requests to the UPS service.
#include <cstddef>
#include <cstdint>

#include "agent/agent.h"
#include "agentx/codec.h"
#include "agentxsession/session.h"
#include "fuzz_support.h"

namespace {

AgentxPdu gPdu;
AgentxPdu gAnswer;
uint8_t gOut[kAgentxMaxPduSize];

bool Loaded() {
  static const bool loaded = [] {
    const char* missing = "";
    return StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing) == AgentStart::Started;
  }();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(Loaded());
  if (agentx_decode_pdu({data, size}, &gPdu) != AgentxError::None) return 0;
  if (gPdu.header.type == kAgentxCommitSet || gPdu.header.type == kAgentxUndoSet) return 0;
  const size_t n = AnswerAgentxRequest(gPdu, gOut);
  if (n == 0) {
    Check(gPdu.header.type == kAgentxCleanupSet || gPdu.header.type == kAgentxResponse);
    return 0;
  }
  Check(agentx_decode_pdu({gOut, n}, &gAnswer) == AgentxError::None);
  Check(gAnswer.header.type == kAgentxResponse);
  Check(gAnswer.header.packet_id == gPdu.header.packet_id &&
        gAnswer.header.transaction_id == gPdu.header.transaction_id &&
        gAnswer.header.session_id == gPdu.header.session_id);
  Check(gAnswer.binding_count <= kAgentxMaxBindings);
  if (gAnswer.error == kAgentxNoError &&
      (gPdu.header.type == kAgentxGet || gPdu.header.type == kAgentxGetNext))
    Check(gAnswer.binding_count == gPdu.range_count);
  return 0;
}
