// The request table and the waiting exchanges.
#pragma once
#include <cstdint>
#include <ctime>

#include "upslink/message.h"

inline constexpr int kRequestSlots = 30;
inline constexpr int kDeadlineMargin = 10;
inline constexpr int kExpiryDelay = 60;
// At most this many datagrams are read by one collection; the rest wait for
// the next one, so a flood cannot hold the daemon inside the collector.
inline constexpr int kCollectMessageLimit = 256;

// Where a matched reply's payload goes when its requester owns the record it
// fills (the monitor's UPS data): the requester's own routine, called as soon
// as the reply is matched with exactly `size` bytes (past the datagram's end
// they read as zero).
using LinkReplySink = void (*)(const uint8_t* payload, int size);

struct RequestSlot {
  bool InUse;
  int Status;
  int64_t Deadline;
  int64_t Expiry;
  int Node;
  uint8_t Command;
  uint8_t* ReplyBuffer;    // the link's own callers: the bytes are copied here
  LinkReplySink ReplySink;  // or handed to the requester
  int ReplySize;
  int64_t RealDeadline;   // start-up exchanges: real time limit
};
extern const RequestSlot (&RequestTable)[kRequestSlots];
extern const int& SlotCursor;
extern const IPCMessage& OutgoingMessage;  // shared with the logon

// The real-time clock of start-up deadlines and of the logon waits, whole
// seconds (tests install their own).
extern time_t (*LinkRealClock)();

// Called at every reply of the service to one of our requests, whatever its
// status, and at every logon the service accepts (the contact watch
// installs it).
void SetServiceAnswerAction(void (*action)());
// Tells the installed answer action that the service answered.
void NoteServiceAnswered();

void ResetRequestTable();   // all free, cursor 30
int PostIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                   uint8_t* replyBuffer, int replySize, int waitMilliseconds);
// The same with the reply handed to a sink instead of copied into a buffer.
int PostLinkRequestTo(int node, uint8_t command, const uint8_t* data, int length,
                     LinkReplySink sink, int replySize, int waitMilliseconds);
int GetIPCRequestStatus(int slot);
void CollectIPCReplies();
int TransactIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                       uint8_t* replyBuffer, int replySize, int waitMilliseconds);
bool RequestIPCData(int node, uint8_t command, uint8_t* replyBuffer, int replySize);
bool RequestLinkDataTo(int node, uint8_t command, LinkReplySink sink, int replySize);
// Matches one converted datagram against the table (used by the collector and
// by the logon waits, which share the socket in the UNIX transport). True when
// a slot took it.
bool MatchLinkReply(const uint8_t* message, int length, const struct LinkSender& sender);
bool AnyRequestPending();
// Slots not in use: how many requests can still be posted.
int FreeRequestSlots();

// In the UNIX transport the table and the logon share one socket: a logon or
// group-host answer the collector reads is kept here (the latest one) for the
// logon wait.
bool TakeLogonStash(uint8_t* message, struct LinkSender* sender);
void ClearLogonStash();
