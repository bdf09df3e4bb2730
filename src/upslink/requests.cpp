// The table of outstanding requests to the UPS service: posting, matching
// replies, time-outs and expiry, and the two waiting exchanges.
#include "upslink/requests.h"

#include <chrono>
#include <cstring>

#include "platform/pace.h"
#include "platform/wait.h"
#include "upslink/endpoints.h"
#include "upslink/message.h"
#include "upslink/tables.h"
#include "upslink/link_events.h"
#include "upslink/link_store.h"

namespace {

RequestSlot TheRequestTable[kRequestSlots];
int TheSlotCursor = kRequestSlots;
IPCMessage TheOutgoingMessage;

}  // namespace

const RequestSlot (&RequestTable)[kRequestSlots] = TheRequestTable;
const int& SlotCursor = TheSlotCursor;
const IPCMessage& OutgoingMessage = TheOutgoingMessage;

int& SlotCursorStore() { return TheSlotCursor; }
IPCMessage& OutgoingMessageStore() { return TheOutgoingMessage; }

RequestSlot (&RequestTableForTest())[kRequestSlots] { return TheRequestTable; }
int& SlotCursorForTest() { return TheSlotCursor; }
IPCMessage& OutgoingMessageForTest() { return TheOutgoingMessage; }

namespace {

time_t RealTimeNow() { return time(nullptr); }

struct Stash {
  bool full;
  IPCMessage message;
  LinkSender sender;
};
Stash LogonStash{};

void (*ServiceAnswerAction)() = nullptr;

bool ValidNode(int node) { return node >= 0 && node < kMaxNodes && Nodes[node] != nullptr; }

void NodeAddressText(int node, char* out, std::size_t size) {
  CopyField(ValidNode(node) ? Nodes[node] : nullptr, kNodeAddress, kNodeAddressSize, out, size);
}

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

int PostRequest(int node, uint8_t command, const uint8_t* data, int length, uint8_t* replyBuffer,
                LinkReplySink replySink, int replySize, int waitMilliseconds);
bool RequestData(int node, uint8_t command, uint8_t* replyBuffer, LinkReplySink replySink,
                 int replySize);

}  // namespace

time_t (*LinkRealClock)() = RealTimeNow;

void SetServiceAnswerAction(void (*action)()) { ServiceAnswerAction = action; }
void NoteServiceAnswered() {
  if (ServiceAnswerAction != nullptr) ServiceAnswerAction();
}

void ResetRequestTable() {
  for (auto& slot : TheRequestTable) slot = RequestSlot{};
  TheSlotCursor = kRequestSlots;
}

bool AnyRequestPending() {
  for (const auto& slot : RequestTable)
    if (slot.InUse && slot.Status == IPC_PENDING) return true;
  return false;
}

int FreeRequestSlots() {
  int free = 0;
  for (const auto& slot : RequestTable)
    if (!slot.InUse) ++free;
  return free;
}

int PostIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                   uint8_t* replyBuffer, int replySize, int waitMilliseconds) {
  return PostRequest(node, command, data, length, replyBuffer, nullptr, replySize, waitMilliseconds);
}

int PostLinkRequestTo(int node, uint8_t command, const uint8_t* data, int length,
                     LinkReplySink sink, int replySize, int waitMilliseconds) {
  return PostRequest(node, command, data, length, nullptr, sink, replySize, waitMilliseconds);
}

namespace {

int PostRequest(int node, uint8_t command, const uint8_t* data, int length, uint8_t* replyBuffer,
                LinkReplySink replySink, int replySize, int waitMilliseconds) {
  if (!LinkInitialised || !ValidNode(node)) return -1;
  int slot = -1;
  // From the slot after the one taken last, wrapping, back to that one.
  for (int step = 0; step < kRequestSlots; ++step) {
    int candidate = (SlotCursor + 1 + step) % kRequestSlots;
    if (!RequestTable[candidate].InUse) {
      slot = candidate;
      break;
    }
  }
  if (slot < 0) return -1;

  int64_t extra = RoundTrip[node] + waitMilliseconds / 1000 + kDeadlineMargin;
  int64_t deadline = static_cast<int64_t>(CycleStamp) + extra;
  TheSlotCursor = slot;
  RequestSlot& s = TheRequestTable[slot];
  s.InUse = true;
  s.Status = IPC_PENDING;
  s.Expiry = deadline + kExpiryDelay;
  s.Node = node;
  s.Command = command;
  s.ReplyBuffer = replyBuffer;
  s.ReplySink = replyBuffer != nullptr ? nullptr : replySink;
  s.ReplySize = replyBuffer != nullptr || replySink != nullptr ? Clamp(replySize, 0, kLinkPayloadSize) : 0;
  s.Deadline = deadline;
  s.RealDeadline = static_cast<int64_t>(LinkRealClock()) + extra;

  TheOutgoingMessage[kLinkMarker] = kLinkMarkerByte;
  TheOutgoingMessage[kLinkStatus] = 0;
  TheOutgoingMessage[kLinkCommand] = command;
  int bytes = Clamp(length, 0, kLinkPayloadSize);
  if (bytes > 0 && data != nullptr)
    std::memcpy(TheOutgoingMessage + kLinkPayload, data, static_cast<std::size_t>(bytes));
  ConvertIPCMessage(TheOutgoingMessage);
  char address[kNodeAddressSize + 1];
  NodeAddressText(node, address, sizeof address);
  if (!SendIPCMessage(RequestEndpoint, address, OutgoingMessage)) s.Status = IPC_SENDFAIL;
  return slot;
}

}  // namespace

int GetIPCRequestStatus(int slot) {
  if (slot < 0 || slot >= kRequestSlots || !RequestTable[slot].InUse) return IPC_TIMEOUT;
  int status = RequestTable[slot].Status;
  if (status != IPC_PENDING) TheRequestTable[slot].InUse = false;
  return status;
}

bool MatchLinkReply(const uint8_t* message, int length, const LinkSender& sender) {
  if (message == nullptr || length < kLinkPayload) return false;
  const uint8_t command = message[kLinkCommand];
  for (int i = 0; i < kRequestSlots; ++i) {
    RequestSlot& s = TheRequestTable[i];
    if (!s.InUse || s.Status != IPC_PENDING || s.Command != command) continue;
    char address[kNodeAddressSize + 1];
    NodeAddressText(s.Node, address, sizeof address);
    if (!SenderIs(sender, address)) continue;
    s.Status = message[kLinkStatus];
    NoteServiceAnswered();
    if (s.Status == IPC_PENDING) {
      if ((s.ReplyBuffer != nullptr || s.ReplySink != nullptr) && s.ReplySize > 0) {
        // Bytes past the datagram's end read as zero.
        uint8_t payload[kLinkPayloadSize];
        uint8_t* out = s.ReplyBuffer != nullptr ? s.ReplyBuffer : payload;
        int available = Clamp(length - kLinkPayload, 0, kLinkPayloadSize);
        int copied = s.ReplySize < available ? s.ReplySize : available;
        std::memcpy(out, message + kLinkPayload, static_cast<std::size_t>(copied));
        if (copied < s.ReplySize)
          std::memset(out + copied, 0, static_cast<std::size_t>(s.ReplySize - copied));
        if (s.ReplySink != nullptr) s.ReplySink(out, s.ReplySize);
      }
      s.Status = IPC_DONE;
    }
    return true;
  }
  return false;
}

void CollectIPCReplies() {
  if (!LinkInitialised) return;
  const int64_t now = static_cast<int64_t>(CycleStamp);

  // While a request is pending, the empty read that ends the collection
  // pauses (ending early when a datagram comes); the pauses of one collection
  // add up to one receive pause at most. With nothing pending it returns at once.
  using Clock = std::chrono::steady_clock;
  int64_t pauseLeft = LinkReceivePause;
  IPCMessage message;
  LinkSender sender{};
  for (int read = 0; read < kCollectMessageLimit; ++read) {
    int got;
    if (AnyRequestPending() && pauseLeft > 0) {
      auto start = Clock::now();
      got = ReceiveLinkMessageWithin(RequestEndpoint, message, &sender, pauseLeft);
      pauseLeft -= std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    } else {
      got = ReceiveLinkMessageNow(RequestEndpoint, message, &sender);
    }
    if (got == 0) break;
    ConvertIPCMessage(message);
    if (MatchLinkReply(message, kLinkMessageSize, sender)) continue;
    const uint8_t command = message[kLinkCommand];
    if (IPCTransport == LinkTransportKind::Unix &&
        (command == CMD_LOGON || command == CMD_GROUP_HOST)) {
      std::memcpy(LogonStash.message, message, sizeof message);
      LogonStash.sender = sender;
      LogonStash.full = true;
    } else {
      NoteDroppedDatagram(sender);
    }
  }
  NoteCollectionEnd();

  const bool startingUp = CycleStamp == 0;
  const int64_t realNow = startingUp ? static_cast<int64_t>(LinkRealClock()) : 0;
  for (auto& s : TheRequestTable) {
    if (!s.InUse) continue;
    if (s.Status == IPC_PENDING) {
      // Before the first poll cycle the table's clock stands still; start-up
      // exchanges end by their real-time deadline instead.
      if (s.Deadline < now || (startingUp && s.RealDeadline < realNow)) s.Status = IPC_TIMEOUT;
    } else if (s.Expiry < now) {
      s.InUse = false;
    }
  }
}

int TransactIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                       uint8_t* replyBuffer, int replySize, int waitMilliseconds) {
  int slot = PostIPCRequest(node, command, data, length, replyBuffer, replySize, waitMilliseconds);
  for (;;) {
    TickWait(0, PollTick);
    ServeSession();
    CollectIPCReplies();
    int status = GetIPCRequestStatus(slot);
    if (status != IPC_PENDING) return status;
  }
}

bool RequestIPCData(int node, uint8_t command, uint8_t* replyBuffer, int replySize) {
  return RequestData(node, command, replyBuffer, nullptr, replySize);
}

bool RequestLinkDataTo(int node, uint8_t command, LinkReplySink sink, int replySize) {
  return RequestData(node, command, nullptr, sink, replySize);
}

namespace {

bool RequestData(int node, uint8_t command, uint8_t* replyBuffer, LinkReplySink replySink,
                 int replySize) {
  if (!LinkInitialised || !ValidNode(node)) return false;
  int slot = PostRequest(node, command, nullptr, 0, replyBuffer, replySink, replySize, 0);
  // A full table frees itself only through time-outs; give up after as long
  // as a request would wait for its reply.
  const int64_t giveUp = static_cast<int64_t>(LinkRealClock()) + RoundTrip[node] + kDeadlineMargin;
  while (slot < 0) {
    TickWait(0, PollTick);
    CollectIPCReplies();
    ServeSession();
    if (!LinkInitialised || static_cast<int64_t>(LinkRealClock()) > giveUp) return false;
    slot = PostRequest(node, command, nullptr, 0, replyBuffer, replySink, replySize, 0);
  }
  for (;;) {
    TickWait(0, PollTick);
    CollectIPCReplies();
    ServeSession();
    int status = GetIPCRequestStatus(slot);
    if (status != IPC_PENDING) return status == IPC_DONE;
  }
}

}  // namespace

bool TakeLogonStash(uint8_t* message, LinkSender* sender) {
  if (!LogonStash.full) return false;
  std::memcpy(message, LogonStash.message, kLinkMessageSize);
  if (sender != nullptr) *sender = LogonStash.sender;
  LogonStash.full = false;
  return true;
}

void ClearLogonStash() { LogonStash.full = false; }
