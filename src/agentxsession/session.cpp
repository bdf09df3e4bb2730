// The AgentX subagent session: connection and open, registration of every
// view, reading requests and sending what requests.cpp answers, the output
// queue, pings, reconnection and the orderly close at hang-up.
#include "agentxsession/session.h"

#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "agent/agent.h"
#include "agentxsession/requests.h"
#include "agentxsession/session_events.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/wait.h"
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

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void ServeAgentxTick();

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

// The connection given up. A master that drops a session it granted (it
// restarted, or timed us out) gets a new one at once; one that turned the
// open or a registration away is tried again later, twice as late each time.
void LoseSession() {
  agentx_disconnect(TheAgentxLink);
  const bool wasGranted = AgentxSession.granted;
  const bool tried = AgentxSession.phase == AgentxPhase::Opening ||
                     AgentxSession.phase == AgentxPhase::Registering;
  if (tried && !wasGranted) {
    TheAgentxSession.retry_delay = NextSessionRetryDelay(TheAgentxSession.retry_delay);
    TheAgentxSession.retry_not_before = AgentxClock() + TheAgentxSession.retry_delay;
  }
  if (wasGranted || tried) NoteAgentxSessionLost(wasGranted, AgentxSession.retry_delay);
  TheAgentxSession.phase = AgentxPhase::Down;
  TheAgentxSession.granted = false;
  TheAgentxSession.awaiting = 0;
  TheAgentxSession.session_id = 0;
  TheAgentxSession.views = ViewRegistrations{};
  SettleAgentxSet();
}

// A PDU sent or queued behind the ones the master has not read yet; false
// when the queue has no room for it (the session goes on) or the socket failed.
bool SendOut(std::size_t n) {
  if (n == 0) return false;
  switch (agentx_send(TheAgentxLink, std::span<const uint8_t>(OutBuffer.data(), n))) {
    case AgentxIo::Ok: return true;
    case AgentxIo::WouldBlock: return false;
    default: LoseSession(); return false;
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
    default: LoseSession(); return false;
  }
  const double now = AgentxClock();
  if (AgentxSession.stalled_since == 0 || AgentxLink.sent != before)
    TheAgentxSession.stalled_since = now;
  else if (now - AgentxSession.stalled_since >= kAgentxAnswerSeconds)
    LoseSession();
  return false;
}

bool SendRequest(std::size_t n, uint32_t packetId) {
  if (!SendOut(n)) return false;
  TheAgentxSession.awaiting = packetId;
  TheAgentxSession.awaiting_since = AgentxClock();
  return true;
}

void SendOpen() {
  const AgentxHeader h = OurHeader();
  const std::size_t n = agentx_encode_open(OutBuffer, h, kAgentxTimeoutSeconds,
                                           ToAgentxOid(AgentViewRoot(0)), kAgentxDescription);
  if (SendRequest(n, h.packet_id)) TheAgentxSession.phase = AgentxPhase::Opening;
}

void SendRegistration(int view) {
  const AgentxHeader h = OurHeader();
  AgentxRegistration r;
  r.subtree = ToAgentxOid(AgentViewRoot(view));
  if (!SendRequest(agentx_encode_register(OutBuffer, h, r), h.packet_id)) return;
  TheAgentxSession.views.asked = view + 1;
  if (view == 0) TheAgentxSession.phase = AgentxPhase::Registering;
}

// The views after vxlUps, one at a time once it is granted.
void RegisterNextView() {
  if (AgentxSession.views.answered < AgentViewCount()) SendRegistration(AgentxSession.views.answered);
}

void SessionGranted() {
  TheAgentxSession.phase = AgentxPhase::Open;
  TheAgentxSession.granted = true;
  TheAgentxSession.retry_delay = 0;
  NoteAgentxSessionUp();
  // A new session announces itself, as the SMUX peer does: once vxlUps is
  // granted, not waiting for the other views.
  SendAgentxTrap(AgentNotificationOf(AgentTrap{nullptr, kGenericColdStart, 0, nullptr}));
  if (AgentxSession.phase == AgentxPhase::Open) RegisterNextView();
}

void TakeResponse(const AgentxPdu& r) {
  if (AgentxSession.awaiting == 0 || r.header.packet_id != AgentxSession.awaiting) return;
  // The open's answer names the session; every later one must carry it.
  if (AgentxSession.phase != AgentxPhase::Opening && r.header.session_id != AgentxSession.session_id)
    return;
  TheAgentxSession.awaiting = 0;
  switch (AgentxSession.phase) {
    case AgentxPhase::Opening:
      if (r.error != kAgentxNoError) return LoseSession();
      TheAgentxSession.session_id = r.header.session_id;
      TheAgentxSession.views = ViewRegistrations{};
      if (AgentViewCount() == 0) return SessionGranted();
      return SendRegistration(0);
    case AgentxPhase::Registering:  // vxlUps: refused, the session is turned away
      if (r.error != kAgentxNoError) return LoseSession();
      TakeViewAnswer(TheAgentxSession.views, false);
      return SessionGranted();
    default:
      // A ping's answer: the master is alive.
      if (AgentxSession.views.asked == AgentxSession.views.answered) return;
      TakeViewAnswer(TheAgentxSession.views, r.error != kAgentxNoError);
      return RegisterNextView();
  }
}

void Connected() {
  TheAgentxSession.last_heard = AgentxClock();
  SendOpen();
}

void TryConnect() {
  if (AgentxClock() < AgentxSession.retry_not_before) return;
  TheAgentxSession.phase = AgentxPhase::Down;
  switch (agentx_connect(TheAgentxLink, TheAgentxSession.address)) {
    case AgentxIo::Ok: return Connected();
    case AgentxIo::WouldBlock: TheAgentxSession.phase = AgentxPhase::Connecting; return;
    default: NoteAgentxConnectFailed(); return;  // no master now: tried again at the next serve
  }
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
  TheAgentxSession.last_heard = AgentxClock();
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
      return LoseSession();
    default:
      break;
  }
  if (AgentxSession.phase != AgentxPhase::Open) return;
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
        if (AgentxSession.phase == AgentxPhase::Down) return;
        // Everything read is answered and the socket had no more: no read
        // that can only find nothing.
        if (!agentx_receive_pending(TheAgentxLink)) return;
        continue;
      case AgentxIo::WouldBlock:
        return;
      default:
        return LoseSession();
    }
  }
}

// A master silent for long gets a ping; one that leaves our request
// unanswered too long is taken for dead.
void KeepAlive() {
  const double now = AgentxClock();
  if (AgentxSession.awaiting != 0) {
    if (now - AgentxSession.awaiting_since >= kAgentxAnswerSeconds) LoseSession();
    return;
  }
  if (AgentxSession.phase != AgentxPhase::Open || now - AgentxSession.last_heard < kAgentxIdleSeconds)
    return;
  AgentxHeader h = OurHeader();
  h.type = kAgentxPing;
  SendRequest(agentx_encode_empty(OutBuffer, h), h.packet_id);
}

int WatchedDescriptor() { return agentx_descriptor(AgentxLink); }
// Moves whenever a serve read or sent something.
uint64_t BytesMoved() { return AgentxLink.received + AgentxLink.sent; }

SessionInterest WatchedInterest() {
  if (agentx_descriptor(AgentxLink) < 0) return SessionInterest::None;
  return AgentxLink.connecting || agentx_queued(AgentxLink) > 0 ? SessionInterest::Write
                                                                 : SessionInterest::Read;
}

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

double (*AgentxClock)() = MonotonicSeconds;

int SendAgentxTrap(const AgentNotification& n) {
  if (AgentxSession.phase != AgentxPhase::Open) return -1;
  return SendOut(EncodeAgentxNotify(n, OurHeader(), OutBuffer)) ? 0 : -1;
}

void AttachAgentxSession(const AgentxAddress& address) {
  TheAgentxSession.address = address;
  SetHangupAction(AgentxHangupAction);
  SetAgentTrapSender(SendAgentxTrap);
  SetWaitSessionHooks(
      WaitSessionHooks{WatchedDescriptor, WatchedInterest, ServeAgentxSession, BytesMoved,
                                 ServeAgentxTick});
  TryConnect();
}

AgentxAddress AgentxAddressOf(const char* socketText) {
  AgentxAddress address;
  if (!agentx_parse_address(socketText, &address))
    FatalExit("agentx_socket %s is neither a socket path nor tcp:HOST:PORT", socketText);
  ResolveOnce(&address);
  return address;
}

void StartAgentxSession(const char* socketText) {
  const AgentxAddress address = AgentxAddressOf(socketText);
  // From here on a hang-up closes whatever has been set up.
  SetHangupAction(AgentxHangupAction);
  StartSessionAgentCore(DefsPath);
  AttachAgentxSession(address);
}

bool AgentxSessionDown() { return AgentxSession.phase == AgentxPhase::Down; }

namespace {

// `reading`: the socket may hold something (the wait saw it readable, or
// the last read filled its room).
void Serve(bool reading) {
  switch (AgentxSession.phase) {
    case AgentxPhase::Down:
      TryConnect();
      break;
    case AgentxPhase::Connecting:
      switch (agentx_finish_connect(TheAgentxLink)) {
        case AgentxIo::Ok: Connected(); break;
        case AgentxIo::WouldBlock: break;
        default: TheAgentxSession.phase = AgentxPhase::Down; NoteAgentxConnectFailed(); break;
      }
      break;
    default:
      if (reading) ReadPdus();
      else Drain();
      break;
  }
  if (AgentxSession.phase != AgentxPhase::Down && AgentxSession.phase != AgentxPhase::Connecting)
    KeepAlive();
}

// Between waits: a socket the last read drained is left for the next wait
// to report, so an idle tick costs no read that can only find nothing.
void ServeAgentxTick() { Serve(!TheAgentxLink.drained || agentx_stream_whole(TheAgentxLink.stream)); }

}  // namespace

void ServeAgentxSession() { Serve(true); }

void AgentxHangupAction() {
  if (agentx_descriptor(AgentxLink) >= 0 && AgentxSession.phase != AgentxPhase::Connecting &&
      AgentxSession.session_id != 0) {
    // Every view asked for (the one still awaiting its answer too) and
    // not refused.
    for (int view = 0; view < AgentViewCount(); ++view) {
      if (!ViewToDeregister(AgentxSession.views, view)) continue;
      AgentxRegistration r;
      r.type = kAgentxUnregister;
      r.subtree = ToAgentxOid(AgentViewRoot(view));
      const std::size_t n = agentx_encode_register(OutBuffer, OurHeader(), r);
      if (n != 0) (void)agentx_send(TheAgentxLink, std::span<const uint8_t>(OutBuffer.data(), n));
    }
    const std::size_t n = agentx_encode_close(OutBuffer, OurHeader(), kAgentxReasonShutdown);
    if (n != 0) (void)agentx_send(TheAgentxLink, std::span<const uint8_t>(OutBuffer.data(), n));
  }
  agentx_disconnect(TheAgentxLink);
}

void ResetAgentxSession() {
  agentx_disconnect(TheAgentxLink);
  TheAgentxSession = AgentxSessionState{};
  ResetAgentxRequests();
  ResetAgentxSessionEvents();
  AgentxClock = MonotonicSeconds;
}
