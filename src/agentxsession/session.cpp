// The AgentX subagent session: the transport's verbs (connection, open,
// registration, ping, close), reading requests and sending what requests.cpp
// answers, and the output queue; the session's life is the driver's.
#include "agentxsession/session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "agent/agent.h"
#include "agentxsession/requests.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "snmp/oids.h"

namespace {

AgentxSessionState TheAgentxSession;
AgentxConnection TheAgentxLink;

}  // namespace

const AgentxSessionState& AgentxSession = TheAgentxSession;
const AgentxConnection& AgentxLink = TheAgentxLink;

AgentxSessionState& AgentxSessionForTest() { return TheAgentxSession; }
AgentxConnection& AgentxLinkForTest() { return TheAgentxLink; }

namespace {

// The decoded request and the answers are large: kept here, never on a stack.
AgentxPdu Request;
std::array<uint8_t, kAgentxMaxPduSize> OutBuffer;

// ---- the connection ------------------------------------------------------------

AgentxHeader OurHeader() {
  AgentxHeader h;
  h.session_id = AgentxSession.session_id;
  h.packet_id = ++TheAgentxSession.packet_id;
  if (h.packet_id == 0) h.packet_id = ++TheAgentxSession.packet_id;
  return h;
}

// The socket failed: the driver gives the session up at once.
void Drop() {
  agentx_disconnect(TheAgentxLink);
  DriverConnectionLost();
}

// A PDU sent or queued behind the ones the master has not read yet; false
// when the queue has no room for it (the session goes on) or the socket failed.
bool SendOut(std::size_t n) {
  if (n == 0) return false;
  switch (agentx_send(TheAgentxLink, std::span<const uint8_t>(OutBuffer.data(), n))) {
    case AgentxIo::Ok: return true;
    case AgentxIo::WouldBlock: return false;
    default: Drop(); return false;
  }
}

// What the master has not taken yet goes out as its socket drains; a master
// that takes nothing for as long as it may leave a request unanswered is
// taken for dead. true when nothing is left queued.
bool Drain() {
  if (agentx_queued(AgentxLink) == 0) {
    TheAgentxSession.stalled_since = 0;
    return true;
  }
  const uint64_t before = AgentxLink.sent;
  switch (agentx_flush(TheAgentxLink)) {
    case AgentxIo::Ok: TheAgentxSession.stalled_since = 0; return true;
    case AgentxIo::WouldBlock: break;
    default: Drop(); return false;
  }
  const double now = SessionClock();
  if (AgentxSession.stalled_since == 0 || AgentxLink.sent != before)
    TheAgentxSession.stalled_since = now;
  else if (now - AgentxSession.stalled_since >= kAgentxAnswerSeconds)
    Drop();
  return false;
}

bool SendRequest(std::size_t n, uint32_t packetId) {
  if (!SendOut(n)) return false;
  TheAgentxSession.awaited_packet = packetId;
  return true;
}

// Sent as they come, whatever the queue holds: the hang-up does not wait.
void SendAtHangup(std::size_t n) {
  if (n != 0) (void)agentx_send(TheAgentxLink, std::span<const uint8_t>(OutBuffer.data(), n));
}

// Whether the master has given us a session to speak in.
bool InSession() {
  return agentx_descriptor(AgentxLink) >= 0 && SessionDriver.phase != SessionPhase::Connecting &&
         AgentxSession.session_id != 0;
}

TransportStep StepOf(AgentxIo io) {
  switch (io) {
    case AgentxIo::Ok: return TransportStep::Done;
    case AgentxIo::WouldBlock: return TransportStep::Pending;
    default: return TransportStep::Failed;
  }
}

TransportStep Connect() { return StepOf(agentx_connect(TheAgentxLink, TheAgentxSession.address)); }
TransportStep FinishConnect() { return StepOf(agentx_finish_connect(TheAgentxLink)); }

TransportStep SendOpen() {
  const AgentxHeader h = OurHeader();
  const std::size_t n = agentx_encode_open(OutBuffer, h, kAgentxTimeoutSeconds,
                                           ToAgentxOid(AgentViewRoot(0)), kAgentxDescription);
  return SendRequest(n, h.packet_id) ? TransportStep::Done : TransportStep::Failed;
}

AgentxRegistration RegistrationOf(int view, uint8_t type) {
  AgentxRegistration r;
  r.type = type;
  r.subtree = ToAgentxOid(AgentViewRoot(view));
  return r;
}

bool SendRegister(int view) {
  const AgentxHeader h = OurHeader();
  return SendRequest(agentx_encode_register(OutBuffer, h, RegistrationOf(view, kAgentxRegister)),
                     h.packet_id);
}

void SendDeregister(int view) {
  if (InSession())
    SendAtHangup(agentx_encode_register(OutBuffer, OurHeader(), RegistrationOf(view, kAgentxUnregister)));
}

void SendClose() {
  if (InSession()) SendAtHangup(agentx_encode_close(OutBuffer, OurHeader(), kAgentxReasonShutdown));
}

bool SendPing() {
  AgentxHeader h = OurHeader();
  h.type = kAgentxPing;
  return SendRequest(agentx_encode_empty(OutBuffer, h), h.packet_id);
}

bool SendColdStart() {
  return SendAgentxTrap(AgentNotificationOf(AgentTrap{nullptr, kGenericColdStart, 0, nullptr})) == 0;
}

// The answer to our request: the open's names the session; every later one
// must carry it.
void TakeResponse(const AgentxPdu& r) {
  if (AgentxSession.awaited_packet == 0 || r.header.packet_id != AgentxSession.awaited_packet) return;
  const bool opening = SessionDriver.phase == SessionPhase::Opening;
  if (!opening && r.header.session_id != AgentxSession.session_id) return;
  TheAgentxSession.awaited_packet = 0;
  const bool refused = r.error != kAgentxNoError;
  if (opening && !refused) TheAgentxSession.session_id = r.header.session_id;
  DriverAnswered(refused);
}

// A PDU that could not be decoded but has a sound header: a request gets
// its error, anything else is dropped.
bool Answerable(uint8_t type) {
  switch (type) {
    case kAgentxGet: case kAgentxGetNext: case kAgentxGetBulk: case kAgentxTestSet:
    case kAgentxCommitSet: case kAgentxUndoSet:
      return true;
    default:
      return false;
  }
}

void TakePdu(std::span<const uint8_t> bytes) {
  DriverHeard();
  const AgentxError e = agentx_decode_pdu(bytes, &Request);
  const bool longGet = e == AgentxError::TooManyBindings &&
                       (Request.header.type == kAgentxGet || Request.header.type == kAgentxGetNext);
  if (e != AgentxError::None && !longGet) {
    // A sound header with a short payload (a GetBulk of none) is answered too.
    AgentxHeader header;
    const bool soundHeader = agentx_decode_header(bytes, &header) == AgentxError::None;
    if (!soundHeader || !Answerable(Request.header.type)) return;
    // More bindings than we hold: an answer as large would not fit either.
    const uint16_t error = e == AgentxError::Context           ? kAgentxUnsupportedContext
                           : e == AgentxError::TooManyBindings ? kAgentxTooBig
                                                               : kAgentxParseError;
    SendOut(RespondAgentxCode(OutBuffer, Request.header, error, 0));
    return;
  }
  switch (Request.header.type) {
    case kAgentxResponse:
      return TakeResponse(Request);
    case kAgentxClose:
      return DriverClosedByMaster();
    default:
      break;
  }
  if (SessionDriver.phase != SessionPhase::Open) return;
  if (Request.header.session_id != AgentxSession.session_id) {
    // Not our session: nothing of it is done.
    if (Answerable(Request.header.type)) SendOut(RespondAgentxCode(OutBuffer, Request.header, kAgentxNotOpen, 0));
    return;
  }
  const std::size_t n = longGet ? AnswerLongAgentxGet(bytes, Request, OutBuffer) : AnswerAgentxRequest(Request, OutBuffer);
  if (n != 0) SendOut(n);
}

// Requests are taken only while nothing waits to go out: a master that
// reads its answers late gets the next ones once it has taken these.
void ReadPdus() {
  for (;;) {
    if (!Drain()) return;
    std::span<const uint8_t> pdu;
    switch (agentx_receive(TheAgentxLink, &pdu)) {
      case AgentxIo::Ok:
        TakePdu(pdu);
        if (SessionDriver.phase == SessionPhase::Down) return;
        // Everything read is answered and the socket had no more: no read
        // that can only find nothing.
        if (!agentx_receive_pending(TheAgentxLink)) return;
        continue;
      case AgentxIo::WouldBlock:
        return;
      default:
        return Drop();
    }
  }
}

void DrainQueue() { (void)Drain(); }

// Between waits: a socket the last read drained is left for the next wait
// to report, so an idle tick costs no read that can only find nothing.
bool InputMayWait() { return !TheAgentxLink.drained || agentx_stream_whole(TheAgentxLink.stream); }

int Descriptor() { return agentx_descriptor(AgentxLink); }

SessionInterest Interest() {
  return AgentxLink.connecting || agentx_queued(AgentxLink) > 0 ? SessionInterest::Write
                                                                 : SessionInterest::Read;
}

// Moves whenever a serve read or sent something.
uint64_t BytesMoved() { return AgentxLink.received + AgentxLink.sent; }

// The connection given up: the SET in progress settled, the session's ids forgotten.
void Release() {
  agentx_disconnect(TheAgentxLink);
  TheAgentxSession.awaited_packet = 0;
  TheAgentxSession.session_id = 0;
  SettleAgentxSet();
}

void Disconnect() { agentx_disconnect(TheAgentxLink); }

void AddressText(char* out, std::size_t size) {
  const AgentxAddress& a = AgentxSession.address;
  if (a.tcp) std::snprintf(out, size, "tcp:%s:%u", a.host, a.port);
  else std::snprintf(out, size, "%s", a.path);
}

const SessionTransport kAgentxTransport{
    "AgentX",
    AddressText,
    /*refusal_is_final=*/false,
    /*open_answered=*/true,
    /*plain_session_lines=*/false,
    kAgentxIdleSeconds,
    kAgentxAnswerSeconds,
    "host agent turned the AgentX session away during the open",
    Connect,
    FinishConnect,
    SendOpen,
    SendRegister,
    SendDeregister,
    SendClose,
    SendPing,
    SendColdStart,
    ReadPdus,
    DrainQueue,
    InputMayWait,
    Descriptor,
    Interest,
    BytesMoved,
    Release,
    Disconnect,
    SendAgentxTrap,
};

// "tcp:NAME:PORT" with the name looked up once, here: the numeric address
// is kept, so a reconnection never waits on a resolver.
void ResolveOnce(AgentxAddress* address) {
  if (!address->tcp) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = std::strchr(address->host, ':') != nullptr ? AF_INET6 : AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(address->host, nullptr, &hints, &list) == 0) {
    freeaddrinfo(list);
    return;  // already numeric
  }
  hints.ai_flags = 0;
  hints.ai_family = AF_INET;
  int rc = getaddrinfo(address->host, nullptr, &hints, &list);
  if (rc != 0 || list == nullptr)
    FatalExit("cannot resolve the AgentX master's host %s: %s", address->host, gai_strerror(rc));
  char numeric[NI_MAXHOST] = {};
  rc = getnameinfo(list->ai_addr, list->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                   NI_NUMERICHOST);
  freeaddrinfo(list);
  if (rc != 0 || std::strlen(numeric) > kAgentxMaxHost)
    FatalExit("cannot resolve the AgentX master's host %s", address->host);
  std::memcpy(address->host, numeric, std::strlen(numeric) + 1);
}

}  // namespace

const SessionTransport& AgentxSessionTransport() { return kAgentxTransport; }

int SendAgentxTrap(const AgentNotification& n) {
  if (SessionDriver.phase != SessionPhase::Open || SessionDriver.transport != &kAgentxTransport)
    return -1;
  return SendOut(EncodeAgentxNotify(n, OurHeader(), OutBuffer)) ? 0 : -1;
}

void KeepAgentxAddress(const AgentxAddress& address) { TheAgentxSession.address = address; }

void AttachAgentxSession(const AgentxAddress& address) {
  KeepAgentxAddress(address);
  StartSessionDriver(kAgentxTransport);
}

AgentxAddress AgentxAddressOf(const char* socketText) {
  AgentxAddress address;
  if (!agentx_parse_address(socketText, &address))
    FatalExit("agentx_socket %s is neither a socket path nor tcp:HOST:PORT", socketText);
  ResolveOnce(&address);
  return address;
}

void StartAgentxSession(const AgentxAddress& address) {
  // From here on a hang-up closes whatever has been set up.
  PrepareSessionDriver();
  StartSessionAgentCore(DefsPath);
  AttachAgentxSession(address);
}

void ServeAgentxSession() { ServeSessionDriver(); }

void ResetAgentxSession() {
  agentx_disconnect(TheAgentxLink);
  TheAgentxSession = AgentxSessionState{};
  ResetAgentxRequests();
  ResetSessionDriver();
}
