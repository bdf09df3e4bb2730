// A minimal AgentX subagent built from src/agentx, to check the codec
// against a real master:
//   agentx_probe ADDRESS SUBTREE VALUE
// Opens a session, registers SUBTREE, pings, sends a notification
// (snmpTrapOID.0 = SUBTREE.0.1, SUBTREE.2.0 = 42) and prints "registered".
// Then it serves one writable OctetString, SUBTREE.1.0 = VALUE, through Get,
// GetNext, GetBulk and the four SET phases (other names: noSuchObject,
// notWritable), writing "served KIND ORDER" to stderr for each request, until its
// standard input ends; then it unregisters and closes. Exit status 0 when
// every step got its answer.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "agentx/codec.h"
#include "agentx/connection.h"

namespace {

constexpr int kStepMilliseconds = 10000;
constexpr const char* kSnmpTrapOid = "1.3.6.1.6.3.1.1.4.1.0";

AgentxConnection gConn;
AgentxPdu gPdu;
uint8_t gOut[kAgentxMaxPduSize];
AgentxVarBind gAnswer[kAgentxMaxBindings];
uint32_t gSession = 0;
uint32_t gPacket = 0;

int Fail(const char* what) {
  std::fprintf(stderr, "agentx_probe: %s\n", what);
  return 1;
}

// The next PDU from the master, decoded into gPdu; false after the step's time.
bool Next() {
  for (int waited = 0; waited < kStepMilliseconds; waited += 100) {
    std::span<const uint8_t> pdu;
    const AgentxIo r = agentx_receive(gConn, &pdu);
    if (r == AgentxIo::Ok) {
      const AgentxError e = agentx_decode_pdu(pdu, &gPdu);
      if (e != AgentxError::None) {
        std::fprintf(stderr, "agentx_probe: undecodable PDU: %s\n", agentx_error_text(e));
        return false;
      }
      return true;
    }
    if (r != AgentxIo::WouldBlock) return false;
    pollfd p{agentx_descriptor(gConn), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return false;
}

bool Send(std::size_t n) { return n != 0 && agentx_send(gConn, {gOut, n}) == AgentxIo::Ok; }

AgentxHeader Ours() {
  AgentxHeader h;
  h.session_id = gSession;
  h.packet_id = ++gPacket;
  return h;
}

// The master's Response to our last PDU, with no error.
bool Answered(const char* what) {
  if (!Next()) return Fail(what), false;
  if (gPdu.header.type != kAgentxResponse || gPdu.header.packet_id != gPacket) {
    return Fail(what), false;
  }
  if (gPdu.error != kAgentxNoError) {
    std::fprintf(stderr, "agentx_probe: %s: error %u\n", what, gPdu.error);
    return false;
  }
  return true;
}


const char* KindOf(uint8_t type) {
  switch (type) {
    case kAgentxGet: return "get";
    case kAgentxGetNext: return "getnext";
    case kAgentxGetBulk: return "getbulk";
    case kAgentxTestSet: return "testset";
    case kAgentxCommitSet: return "commitset";
    case kAgentxUndoSet: return "undoset";
    case kAgentxCleanupSet: return "cleanupset";
    default: return "other";
  }
}

// The one object: its name, value and the value a SET in progress offers.
AgentxOid gObject;
AgentxOctets gValue;
AgentxOctets gOffered;
AgentxOctets gBefore;

void Answer(AgentxVarBind& vb, const AgentxOid& name, uint16_t exception) {
  vb.name = name;
  vb.value = AgentxValue{};
  if (exception != 0) {
    vb.value.type = exception;
    return;
  }
  vb.value.type = kAgentxOctetString;
  vb.value.octets = gValue;
}

// The first object in the range (ours is the only one): true when found.
bool FirstIn(const AgentxSearchRange& range, AgentxVarBind& vb) {
  if (!agentx_range_contains(range, gObject)) {
    Answer(vb, range.start, kAgentxEndOfMibView);
    return false;
  }
  Answer(vb, gObject, 0);
  return true;
}

bool Respond(uint16_t error, uint16_t index, int count) {
  return Send(agentx_encode_response(gOut, agentx_response_header(gPdu.header), 0, error, index,
                                     std::span<const AgentxVarBind>(gAnswer, static_cast<std::size_t>(count))));
}

bool ServeOne() {
  const AgentxPdu& q = gPdu;
  int count = 0;
  switch (q.header.type) {
    case kAgentxGet:
      for (int i = 0; i < q.range_count; ++i) {
        Answer(gAnswer[count++], q.ranges[i].start,
               agentx_oid_cmp(q.ranges[i].start, gObject) == 0 ? 0 : kAgentxNoSuchObject);
      }
      return Respond(kAgentxNoError, 0, count);
    case kAgentxGetNext:
      for (int i = 0; i < q.range_count; ++i) FirstIn(q.ranges[i], gAnswer[count++]);
      return Respond(kAgentxNoError, 0, count);
    case kAgentxGetBulk: {
      for (int i = 0; i < q.non_repeaters; ++i) FirstIn(q.ranges[i], gAnswer[count++]);
      const int reps = agentx_bulk_repetitions(q, kAgentxMaxBindings);
      // One object: a repetition after the first finds nothing more.
      for (int r = 0; r < reps; ++r) {
        for (int i = q.non_repeaters; i < q.range_count; ++i) {
          AgentxSearchRange range = q.ranges[i];
          if (r > 0) {  // on from the column's last answer
            range.start = gAnswer[count - (q.range_count - q.non_repeaters)].name;
            range.start.include = false;
          }
          FirstIn(range, gAnswer[count++]);
        }
      }
      return Respond(kAgentxNoError, 0, count);
    }
    case kAgentxTestSet:
      for (int i = 0; i < q.binding_count; ++i) {
        const AgentxVarBind& vb = q.bindings[i];
        if (agentx_oid_cmp(vb.name, gObject) != 0) return Respond(kAgentxNotWritable, i + 1, 0);
        if (vb.value.type != kAgentxOctetString) return Respond(kAgentxWrongType, i + 1, 0);
        gOffered = vb.value.octets;
      }
      return Respond(kAgentxNoError, 0, 0);
    case kAgentxCommitSet:
      gBefore = gValue;
      gValue = gOffered;
      return Respond(kAgentxNoError, 0, 0);
    case kAgentxUndoSet:
      gValue = gBefore;
      return Respond(kAgentxNoError, 0, 0);
    case kAgentxCleanupSet:
      return true;  // no answer to a CleanupSet
    default:
      return true;
  }
}

// Serves the master until standard input ends.
bool Serve(const AgentxOid& subtree, std::string_view value) {
  gObject = subtree;
  gObject.subids[gObject.len++] = 1;
  gObject.subids[gObject.len++] = 0;
  std::memcpy(gValue.bytes.data(), value.data(), value.size());
  gValue.len = static_cast<uint16_t>(value.size());
  for (int idle = 0; idle < 600; ++idle) {  // at most a minute without a request
    std::span<const uint8_t> pdu;
    const AgentxIo r = agentx_receive(gConn, &pdu);
    if (r == AgentxIo::Ok) {
      const AgentxError e = agentx_decode_pdu(pdu, &gPdu);
      if (e != AgentxError::None) {
        std::fprintf(stderr, "agentx_probe: undecodable PDU: %s\n", agentx_error_text(e));
        return false;
      }
      std::fprintf(stderr, "served %s %s\n", KindOf(gPdu.header.type),
                   (gPdu.header.flags & kAgentxFlagNetworkByteOrder) != 0 ? "network-order" : "little-endian");
      if (!ServeOne()) return Fail("send Response"), false;
      idle = 0;
      continue;
    }
    if (r != AgentxIo::WouldBlock) return Fail("the master went away"), false;
    pollfd p[2] = {{agentx_descriptor(gConn), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(p, 2, 100);
    if ((p[1].revents & (POLLIN | POLLHUP)) != 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) return true;
    }
  }
  return Fail("no request for a minute"), false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: agentx_probe ADDRESS SUBTREE VALUE");
  AgentxAddress address;
  AgentxOid subtree;
  if (!agentx_parse_address(argv[1], &address)) return Fail("bad address");
  if (!agentx_oid_from_text(argv[2], &subtree) || subtree.len + 2 > kAgentxMaxSubids) {
    return Fail("bad subtree");
  }
  const std::string_view value = argv[3];
  if (value.size() > kAgentxMaxOctets) return Fail("value too long");

  AgentxIo r = agentx_connect(gConn, address);
  if (r == AgentxIo::WouldBlock) {
    pollfd p{agentx_descriptor(gConn), POLLOUT, 0};
    poll(&p, 1, kStepMilliseconds);
    r = agentx_finish_connect(gConn);
  }
  if (r != AgentxIo::Ok) return Fail("connect");

  if (!Send(agentx_encode_open(gOut, Ours(), 5, subtree, "zelagent AgentX probe"))) return Fail("send Open");
  if (!Answered("Open")) return 1;
  gSession = gPdu.header.session_id;

  AgentxRegistration reg;
  reg.subtree = subtree;
  if (!Send(agentx_encode_register(gOut, Ours(), reg))) return Fail("send Register");
  if (!Answered("Register")) return 1;
  AgentxHeader ping = Ours();
  ping.type = kAgentxPing;
  if (!Send(agentx_encode_empty(gOut, ping))) return Fail("send Ping");
  if (!Answered("Ping")) return 1;
  // A notification: snmpTrapOID.0 = SUBTREE.0.1, then SUBTREE.2.0 = 42.
  AgentxVarBind trap[2];
  agentx_oid_from_text(kSnmpTrapOid, &trap[0].name);
  trap[0].value.type = kAgentxObjectIdentifier;
  trap[0].value.oid = subtree;
  trap[1].name = subtree;
  trap[1].value.type = kAgentxInteger;
  trap[1].value.integer = 42;
  trap[0].value.oid.subids[trap[0].value.oid.len++] = 0;
  trap[0].value.oid.subids[trap[0].value.oid.len++] = 1;
  trap[1].name.subids[trap[1].name.len++] = 2;
  trap[1].name.subids[trap[1].name.len++] = 0;
  if (!Send(agentx_encode_notify(gOut, Ours(), trap))) return Fail("send Notify");
  if (!Answered("Notify")) return 1;
  std::printf("registered session %u\n", gSession);
  std::fflush(stdout);

  if (!Serve(subtree, value)) return 1;

  reg.type = kAgentxUnregister;
  if (!Send(agentx_encode_register(gOut, Ours(), reg))) return Fail("send Unregister");
  if (!Answered("Unregister")) return 1;
  if (!Send(agentx_encode_close(gOut, Ours(), kAgentxReasonShutdown))) return Fail("send Close");
  // The master answers a Close, or simply ends the session.
  if (Next() && (gPdu.header.type != kAgentxResponse || gPdu.error != kAgentxNoError)) {
    return Fail("Close refused");
  }
  std::printf("closed\n");
  agentx_disconnect(gConn);
  return 0;
}
