// A minimal AgentX subagent built from src/agentx, to check the codec
// against a real master:
//   agentx_probe ADDRESS SUBTREE VALUE
// Open, Register SUBTREE, Ping, Notify (SUBTREE.0.1 with SUBTREE.2.0 = 42),
// print "registered", answer Gets under SUBTREE with
// the OctetString VALUE (noSuchObject elsewhere) until one was answered,
// then Unregister and Close. Exit status 0 when every step got its answer.
#include <poll.h>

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

  bool served = false;
  while (!served) {
    if (!Next()) return Fail("no Get came");
    if (gPdu.header.type != kAgentxGet) {
      std::fprintf(stderr, "agentx_probe: PDU type %u passed over\n", gPdu.header.type);
      continue;
    }
    for (int i = 0; i < gPdu.range_count; ++i) {
      AgentxVarBind& vb = gAnswer[i];
      vb.name = gPdu.ranges[i].start;
      vb.name.include = false;
      if (agentx_oid_is_prefix(subtree, vb.name) && vb.name.len > subtree.len) {
        vb.value.type = kAgentxOctetString;
        std::memcpy(vb.value.octets.bytes.data(), value.data(), value.size());
        vb.value.octets.len = static_cast<uint16_t>(value.size());
      } else {
        vb.value.type = kAgentxNoSuchObject;
      }
    }
    const std::size_t n = agentx_encode_response(
        gOut, agentx_response_header(gPdu.header), 0, kAgentxNoError, 0,
        std::span<const AgentxVarBind>(gAnswer, static_cast<std::size_t>(gPdu.range_count)));
    if (!Send(n)) return Fail("send Response");
    served = true;
  }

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
