// The request table and the waiting exchanges.
#pragma once
#include <cstdint>

inline constexpr int kRequestSlots = 30;
inline constexpr int kDeadlineMargin = 10;

struct RequestSlot {
  bool InUse;
  int Status;
  int64_t Deadline;
  int64_t Expiry;
  int Node;
  uint8_t Command;
  uint8_t* ReplyBuffer;
  int ReplySize;
  int64_t RealDeadline;   // start-up exchanges: real time limit
};
extern RequestSlot RequestTable[kRequestSlots];
extern int SlotCursor;
extern uint8_t OutgoingMessage[512];  // shared with the logon

void ResetRequestTable();   // all free, cursor 30
int PostIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                   uint8_t* replyBuffer, int replySize, int waitMilliseconds);
int GetIPCRequestStatus(int slot);
void CollectIPCReplies();
int TransactIPCRequest(int node, uint8_t command, const uint8_t* data, int length,
                       uint8_t* replyBuffer, int replySize, int waitMilliseconds);
bool RequestIPCData(int node, uint8_t command, uint8_t* replyBuffer, int replySize);
// Drops a datagram into the table's matching (used by the collector; exposed for tests).
void MatchIPCReply(const uint8_t* message, int length, const struct IPCSender& sender);
