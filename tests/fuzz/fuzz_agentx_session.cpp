// The AgentX session's answers to whatever a master may send, one PDU after
// another as they come on the stream: any PDU that decodes is answered by one
// Response that decodes again, carries the request's ids and no more
// bindings than a PDU holds, or by nothing (CleanupSet, a Response). SET
// transactions run through TestSet, CommitSet, UndoSet and CleanupSet; the
// core never holds an undo once a transaction is settled, and an UndoSet
// puts back exactly what its own commit found. The poll count is written
// to a file of the run's own; delay requests go nowhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.h"
#include "agent/set.h"
#include "agentx/codec.h"
#include "agentxsession/session.h"
#include "fuzz_support.h"
#include "monitor/ups_state.h"
#include "platform/pace.h"
#include "platform/paths.h"
#include "upslink/tables.h"
#include "platform/platform_test_seam.h"
#include "upslink/link_test_seam.h"

namespace {

AgentxPdu gPdu;
AgentxPdu gAnswer;
uint8_t gOut[kAgentxMaxPduSize];
std::array<uint8_t, kNodeRecordSize> gServer{};

int NoPost(int, uint8_t, const uint8_t*, int, uint8_t*, int, int) { return 0; }

// The run's own directory for the poll count file, gone at the end of the
// run (a crash leaves it).
char gCfgDir[32] = "";
void RemoveCfgDir() {
  unlink(AgentCfgPathForTest());
  rmdir(gCfgDir);
}

bool Loaded() {
  static const bool loaded = [] {
    const char* missing = "";
    if (StartAgentCore(ZEL_SOURCE_DIR "/dist/vxlups.defs", &missing) != AgentStart::Started)
      return false;
    char dir[] = "/dev/shm/zelfuzzXXXXXX";
    char fallback[] = "/tmp/zelfuzzXXXXXX";
    const char* made = mkdtemp(dir);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) return false;
    std::snprintf(gCfgDir, sizeof gCfgDir, "%s", made);
    std::snprintf(AgentCfgPathForTest(), sizeof AgentCfgPathForTest(), "%s/zelagent.cfg", made);
    std::atexit(RemoveCfgDir);
    // A server that takes delays, so the delay's SET runs its whole course.
    gServer[kNodeCanSetShutdownDelay] = 1;
    NodesForTest()[0] = gServer.data();
    NodeCountForTest() = 1;
    CurrentServerForTest() = 0;
    post_shutdown_delay_request = NoPost;
    return true;
  }();
  return loaded;
}

// What the objects held before the commit of the transaction in progress.
struct Before {
  uint32_t transaction = 0;
  bool committed = false;
  int32_t pollCount = 0;
  int32_t delay = 0;
};

void CheckAnswer(const AgentxPdu& q, size_t n, int pendingBefore, Before* before) {
  const uint8_t type = q.header.type;
  if (n == 0) {
    Check(type == kAgentxCleanupSet || type == kAgentxResponse);
    if (type == kAgentxCleanupSet) {
      Check(AgentPendingChanges() == 0);
      *before = Before{};
    }
    return;
  }
  Check(agentx_decode_pdu({gOut, n}, &gAnswer) == AgentxError::None);
  Check(gAnswer.header.type == kAgentxResponse);
  Check(gAnswer.header.packet_id == q.header.packet_id &&
        gAnswer.header.transaction_id == q.header.transaction_id &&
        gAnswer.header.session_id == q.header.session_id);
  Check(gAnswer.binding_count <= kAgentxMaxBindings);
  if (gAnswer.error == kAgentxNoError && (type == kAgentxGet || type == kAgentxGetNext))
    Check(gAnswer.binding_count == q.range_count);
  const bool ours = before->transaction == q.header.transaction_id;
  switch (type) {
    case kAgentxTestSet:
      // Nothing is applied before the commit; a commit left open before it
      // was kept (a later UndoSet is the new transaction's, even under the
      // same transaction id).
      Check(AgentPendingChanges() == 0);
      before->committed = false;
      break;
    case kAgentxCommitSet:
      // A failed apply is undone at once; a commit refused touches nothing.
      if (gAnswer.error != kAgentxNoError) Check(AgentPendingChanges() == pendingBefore);
      else if (ours) before->committed = true;
      break;
    case kAgentxUndoSet:
      if (gAnswer.error != kAgentxNoError) break;
      Check(AgentPendingChanges() == 0);
      if (ours && before->committed) {
        Check(PollCount == before->pollCount);
        Check(UpsState.AutoShutdownDelay == before->delay);
        before->committed = false;
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(Loaded());
  ResetAgentxSession();
  PollCountForTest() = 10;
  SetAutoShutdownDelay(5);
  Before before;
  // The input is a stream of PDUs, each as long as its header says.
  size_t at = 0;
  while (size - at >= kAgentxHeaderSize) {
    AgentxHeader h;
    if (agentx_decode_header({data + at, size - at}, &h) != AgentxError::None) break;
    const size_t length = kAgentxHeaderSize + h.payload_length;
    if (length > size - at) break;
    const std::span<const uint8_t> pdu(data + at, length);
    at += length;
    if (agentx_decode_pdu(pdu, &gPdu) != AgentxError::None) continue;
    if (gPdu.header.type == kAgentxCommitSet) {
      before.transaction = gPdu.header.transaction_id;
      before.committed = false;
      before.pollCount = PollCount;
      before.delay = UpsState.AutoShutdownDelay;
    }
    const int pendingBefore = AgentPendingChanges();
    CheckAnswer(gPdu, AnswerAgentxRequest(gPdu, gOut), pendingBefore, &before);
  }
  // Whatever the master left open ends with its cleanup: nothing pending.
  // One PDU made once (clearing a PDU's stores per input costs more than
  // most inputs).
  static AgentxPdu cleanup;
  cleanup.header.type = kAgentxCleanupSet;
  Check(AnswerAgentxRequest(cleanup, gOut) == 0);
  Check(AgentPendingChanges() == 0);
  return 0;
}
